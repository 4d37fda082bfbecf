#include "vellum/vellum.h"

#include <algorithm>
#include <cctype>

namespace orvix::vellum {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const base::Error& ErrValuesEmpty() {
  static const base::Error err("header values empty");
  return err;
}

}  // namespace

VellumHeader::VellumHeader(std::string_view name, std::vector<std::string> values)
    : name_(Lower(name)), values_(std::move(values)) {}

void VellumHeader::SetHeaderName(std::string_view name) { name_ = Lower(name); }

void VellumHeader::AppendValue(std::string value) {
  values_.insert(values_.begin(), std::move(value));
}

base::Result<std::string> VellumHeader::GetValue() const {
  if (values_.empty()) return ErrValuesEmpty();
  if (values_.size() > 1) return base::Error("header has multiple values");
  return values_.front();
}

base::Result<std::string> VellumHeader::GetWinningValue() const {
  if (values_.empty()) return ErrValuesEmpty();
  return values_.front();
}

void VellumHeaders::Append(VellumHeader header) {
  for (auto& h : headers_) {
    if (h->name_ == header.name_) {
      h->values_.insert(h->values_.begin(), std::make_move_iterator(header.values_.begin()),
                        std::make_move_iterator(header.values_.end()));
      return;
    }
  }
  headers_.insert(headers_.begin(), std::make_shared<VellumHeader>(std::move(header)));
}

void VellumHeaders::AppendValue(std::string_view name, std::string value) {
  Append(VellumHeader(name, {std::move(value)}));
}

void VellumHeaders::AppendValues(std::string_view name, std::vector<std::string> values) {
  Append(VellumHeader(name, std::move(values)));
}

void VellumHeaders::Set(VellumHeader header) {
  Delete(header.GetHeaderName());
  Append(std::move(header));
}

void VellumHeaders::Delete(std::string_view name) {
  auto it = std::find_if(headers_.begin(), headers_.end(),
                         [&](const auto& h) { return h->name_ == name; });
  if (it != headers_.end()) headers_.erase(it);
}

base::Result<std::shared_ptr<VellumHeader>> VellumHeaders::Get(std::string_view name) const {
  for (const auto& h : headers_) {
    if (EqualFold(h->name_, name)) return h;
  }
  return base::Error("can't get header value: " + std::string(name));
}

base::Result<std::string> VellumHeaders::GetValue(std::string_view name) const {
  ORVIX_ASSIGN_OR_RETURN(auto header, Get(name));
  return header->GetValue();
}

std::map<std::string, std::vector<std::string>> VellumHeaders::GetAllHeadersAsMap() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& h : headers_) out[h->name_] = h->values_;
  return out;
}

base::Result<VellumHeaders> VellumHeaders::GetSubTree(std::string_view prefix) const {
  VellumHeaders sub;
  for (const auto& h : headers_) {
    std::string_view name = h->name_;
    if (name == prefix ||
        (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '-')) {
      sub.headers_.insert(sub.headers_.begin(), h);
    }
  }
  if (sub.headers_.empty()) {
    return base::Error("subtree not found for prefix: " + std::string(prefix));
  }
  return sub;
}

std::string Serialize(const VellumMessage& message) {
  size_t size = 1 + message.Message.size();
  for (const auto& h : message.Headers.GetAllHeaders()) {
    for (const auto& v : h->GetHeaderValues()) size += h->GetHeaderName().size() + v.size() + 2;
  }
  std::string out;
  out.reserve(size);
  for (const auto& h : message.Headers.GetAllHeaders()) {
    for (const auto& v : h->GetHeaderValues()) {
      out.append(h->GetHeaderName()).append(1, ':').append(v).append(1, '\n');
    }
  }
  out.append(1, '\n');
  out.append(message.Message.view());
  return out;
}

base::Result<VellumMessage> Parse(std::shared_ptr<const std::string> bytes) {
  const std::string_view text = bytes ? std::string_view(*bytes) : std::string_view();
  size_t block_end;  // the header block is text[0, block_end)
  if (!text.empty() && text[0] == '\n') {
    block_end = 1;
  } else {
    size_t pos = text.find("\n\n");
    if (pos == std::string_view::npos) return base::Error("can't find end of the header");
    block_end = pos + 2;
  }
  VellumMessage msg;
  msg.Message = Payload(bytes, text.substr(block_end));

  // The lines are applied from the last to the first, each through Append: a new name goes to
  // the front of the list and a new value in front of the name's values. Building the same
  // result with push_back and reversing once at the end keeps parsing linear.
  auto& headers = msg.Headers.headers_;
  std::string_view block = text.substr(0, block_end);
  size_t end = block.size();
  while (end > 0) {
    size_t start = block.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = block.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    if (start == 0 && line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value(Trim(line.substr(colon + 1)));
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h->name_ == name; });
    if (it == headers.end()) {
      headers.push_back(std::make_shared<VellumHeader>());
      headers.back()->name_ = std::move(name);
      headers.back()->values_.push_back(std::move(value));
    } else {
      (*it)->values_.push_back(std::move(value));
    }
  }
  std::reverse(headers.begin(), headers.end());
  for (auto& h : headers) std::reverse(h->values_.begin(), h->values_.end());
  return msg;
}

base::Result<VellumMessage> Parse(std::string bytes) {
  return Parse(std::make_shared<const std::string>(std::move(bytes)));
}

}  // namespace orvix::vellum
