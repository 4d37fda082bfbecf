/*
 * Implements the Vellum header collection, its text form, and the check that the text form carries
 * headers unchanged. VellumHeaders keeps rev_, the header list reversed so that a new front header
 * is a push_back, and index_, a map from each header's own name to that same shared header; every
 * insertion goes through PushFront, which keeps both in step. Parse fills the collection by name
 * in the order repeated Append calls would give, and shares its input buffer with the payload.
 * Serialize writes headers in list order, so Parse(Serialize(m)) returns m whenever CheckHeaders
 * accepts m's headers.
 */
#include "vellum/vellum.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace orvix::vellum {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char
  // may hold as negative values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  // Strips every byte isspace accepts from both ends. Parsed values go through it, which is why
  // CheckHeaders refuses values that begin or end with such bytes.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

const base::Error& ErrValuesEmpty() {
  // One error object, built once and returned by reference from both value getters.
  static const base::Error err("header values empty");
  return err;
}

}  // namespace

VellumHeader::VellumHeader(std::string_view name, std::vector<std::string> values)
    : name_(Lower(name)), values_(std::move(values)) {}

void VellumHeader::SetHeaderName(std::string_view name) { name_ = Lower(name); }

void VellumHeader::AppendValue(std::string value) {
  // Inserting at the front makes the newest value the winning one: values {"1"} after
  // AppendValue("2") become {"2", "1"}.
  values_.insert(values_.begin(), std::move(value));
}

base::Result<std::string> VellumHeader::GetValue() const {
  if (values_.empty()) return ErrValuesEmpty();
  // Two or more values are an error here even when equal; GetWinningValue takes the first instead.
  if (values_.size() > 1) return base::Error("header has multiple values");
  return values_.front();
}

base::Result<std::string> VellumHeader::GetWinningValue() const {
  if (values_.empty()) return ErrValuesEmpty();
  return values_.front();
}

VellumHeaders::VellumHeaders(const VellumHeaders& other) {
  rev_.reserve(other.rev_.size());
  // other.rev_ is walked from its start, which is the list's last header, so each PushFront
  // rebuilds rev_ in the same order. make_shared gives each header a fresh copy, so the new index_
  // keys view names the copy owns and no header is shared with other.
  for (const auto& h : other.rev_) PushFront(std::make_shared<VellumHeader>(*h));
}

VellumHeaders& VellumHeaders::operator=(const VellumHeaders& other) {
  // Builds a deep copy and move-assigns it; assigning a collection to itself skips the work.
  if (this != &other) *this = VellumHeaders(other);
  return *this;
}

// Exact match: callers must pass an already lower-cased name. The raw pointer stays valid only
// while the collection holds that header.
VellumHeader* VellumHeaders::Find(std::string_view lower_name) const {
  auto it = index_.find(lower_name);
  return it == index_.end() ? nullptr : it->second.get();
}

void VellumHeaders::PushFront(std::shared_ptr<VellumHeader> header) {
  // The index entry is made before the pointer is moved into rev_, because moving first would
  // leave header empty. emplace never replaces an existing key, so callers check Find first to
  // keep each name once.
  index_.emplace(header->name_, header);
  rev_.push_back(std::move(header));
}

void VellumHeaders::Append(VellumHeader header) {
  if (VellumHeader* h = Find(header.name_)) {
    // The new values go before the existing ones, in their own order: existing {"1"} plus {"a",
    // "b"} gives {"a", "b", "1"}. The header keeps its place in the list.
    h->values_.insert(h->values_.begin(), std::make_move_iterator(header.values_.begin()),
                      std::make_move_iterator(header.values_.end()));
    return;
  }
  // A name not yet present becomes the front of the list.
  PushFront(std::make_shared<VellumHeader>(std::move(header)));
}

void VellumHeaders::AppendValue(std::string_view name, std::string value) {
  Append(VellumHeader(name, {std::move(value)}));
}

void VellumHeaders::AppendValues(std::string_view name, std::vector<std::string> values) {
  Append(VellumHeader(name, std::move(values)));
}

void VellumHeaders::Set(VellumHeader header) {
  // Delete then Append moves the header to the front instead of replacing it in place.
  Delete(header.GetHeaderName());
  Append(std::move(header));
}

void VellumHeaders::Delete(std::string_view name) {
  // Looks up `name` as given, without lower-casing, so a name holding upper-case letters never
  // matches.
  auto it = index_.find(name);
  if (it == index_.end()) return;
  // The pointer is taken before the index entry is erased; rev_ still holds a shared_ptr, so the
  // header stays alive for the search, which is linear in the header count.
  const VellumHeader* h = it->second.get();
  index_.erase(it);
  rev_.erase(std::find_if(rev_.begin(), rev_.end(), [h](const auto& p) { return p.get() == h; }));
}

base::Result<std::shared_ptr<const VellumHeader>> VellumHeaders::Get(std::string_view name) const {
  // Names are stored in lower case, so a case-blind match is a lookup of the lower-cased name.
  auto it = index_.find(Lower(name));
  if (it == index_.end()) return base::Error("can't get header value: " + std::string(name));
  // The result shares the stored header: values later appended to that name show through it, while
  // Set or Delete detach it from the collection.
  return std::shared_ptr<const VellumHeader>(it->second);
}

base::Result<std::string> VellumHeaders::GetValue(std::string_view name) const {
  ORVIX_ASSIGN_OR_RETURN(auto header, Get(name));
  return header->GetValue();
}

std::map<std::string, std::vector<std::string>> VellumHeaders::GetAllHeadersAsMap() const {
  std::map<std::string, std::vector<std::string>> out;
  // The map sorts by name and drops list order; each header's values are copied in their order.
  for (const auto& h : rev_) out[h->name_] = h->values_;
  return out;
}

base::Result<VellumHeaders> VellumHeaders::GetSubTree(std::string_view prefix) const {
  VellumHeaders sub;
  // In list order, each match going to the front of the sub-tree.
  for (auto it = rev_.rbegin(); it != rev_.rend(); ++it) {
    std::string_view name = (*it)->name_;
    // Whole-word match: prefix "qv-vellum" takes "qv-vellum" and "qv-vellum-content-type" but not
    // "qv-vellumx", whose next character is not '-'.
    if (name == prefix ||
        (name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '-')) {
      // The same shared_ptr goes in. Values appended to these headers through the sub-tree change
      // the source, while headers newly added to the sub-tree do not.
      sub.PushFront(*it);
    }
  }
  if (sub.empty()) return base::Error("subtree not found for prefix: " + std::string(prefix));
  return sub;
}

bool operator==(const VellumHeaders& a, const VellumHeaders& b) {
  // Compares headers pairwise in list order by name and values; a different size, or the same
  // headers in another order, is unequal.
  return std::equal(a.rev_.begin(), a.rev_.end(), b.rev_.begin(), b.rev_.end(),
                    [](const auto& x, const auto& y) { return *x == *y; });
}

base::Status CheckHeaders(const VellumHeaders& headers) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // Headers are checked in list order, and the first failure is returned.
  for (const VellumHeader& h : headers.GetAllHeaders()) {
    const std::string& name = h.GetHeaderName();
    if (name.find(':') != std::string::npos) {
      return base::Error(base::Sprintf("invalid header name %q: it holds a colon", name));
    }
    if (name.find('\n') != std::string::npos) {
      return base::Error(base::Sprintf("invalid header name %q: it holds a line feed", name));
    }
    // A header without values would serialize to no line at all and vanish from the parsed
    // message.
    if (h.GetHeaderValues().empty()) {
      return base::Error(base::Sprintf("header %q has no value", name));
    }
    for (const std::string& v : h.GetHeaderValues()) {
      if (v.find('\n') != std::string::npos) {
        return base::Error(base::Sprintf("invalid value of header %q: it holds a line feed", name));
      }
      // An empty value passes: it serializes to "name:" and parses back as the empty string. Tabs
      // or CR inside a value are allowed, since Trim only touches the ends.
      if (!v.empty() && (space(v.front()) || space(v.back()))) {
        return base::Error(
            base::Sprintf("invalid value of header %q: white space at its start or end", name));
      }
    }
  }
  return {};
}

std::string Serialize(const VellumMessage& message) {
  // Sizes the output exactly: one byte for the blank line, plus the payload, plus for each value
  // its name, its value, a colon and a line feed. Header a with values 1 and 2 and payload xy
  // needs 2 × (1 + 1 + 2) + 1 + 2 = 11 bytes.
  size_t size = 1 + message.Message.size();
  for (const auto& h : message.Headers.GetAllHeaders()) {
    for (const auto& v : h.GetHeaderValues()) size += h.GetHeaderName().size() + v.size() + 2;
  }
  std::string out;
  out.reserve(size);
  for (const auto& h : message.Headers.GetAllHeaders()) {
    for (const auto& v : h.GetHeaderValues()) {
      out.append(h.GetHeaderName()).append(1, ':').append(v).append(1, '\n');
    }
  }
  // The blank line ends the header block even with no headers, so an empty message serializes to
  // "\n".
  out.append(1, '\n');
  out.append(message.Message.view());
  return out;
}

base::Result<VellumMessage> Parse(std::shared_ptr<const std::string> bytes) {
  // A null buffer reads as empty text, which has no header end and is refused.
  const std::string_view text = bytes ? std::string_view(*bytes) : std::string_view();
  size_t block_end;  // the header block is text[0, block_end)
  // A leading line feed means no headers: the block is that one byte, so "\nrest\n\n" keeps
  // "rest\n\n" as its payload.
  if (!text.empty() && text[0] == '\n') {
    block_end = 1;
  } else {
    size_t pos = text.find("\n\n");
    if (pos == std::string_view::npos) return base::Error("can't find end of the header");
    // The block keeps both line feeds, and only the first "\n\n" counts, so later blank lines
    // belong to the payload. For "a:1\n\nxyz", pos is 3, block_end is 5, and the payload is "xyz".
    // "\r\n\r\n" is not a header end.
    block_end = pos + 2;
  }
  VellumMessage msg;
  // The payload views the bytes after the block and holds a reference to the buffer, keeping it
  // alive after the caller drops its pointer.
  msg.Message = Payload(bytes, text.substr(block_end));

  // The lines are applied from the last to the first, each as by Append: a new name goes to
  // the front of the list and a new value in front of the name's values. Values are collected
  // in text order from the back and turned round once at the end, keeping parsing linear.
  VellumHeaders& headers = msg.Headers;
  std::string_view block = text.substr(0, block_end);
  size_t end = block.size();
  while (end > 0) {
    // Lines are taken from the end of the block. The trailing "\n\n" first yields empty lines,
    // which hold no colon and are skipped. For "a:1\na:2\n\n" the order is two empty lines, then
    // "a:2", then "a:1".
    size_t start = block.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = block.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    if (start == 0 && line.empty()) break;
    // Only the first colon splits, so "k:v:w" gives name "k" and value "v:w"; a line with no colon
    // is ignored.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name is lower-cased but not trimmed, so " n:v" gives the name " n"; only the value is
    // trimmed.
    std::string name = Lower(line.substr(0, colon));
    std::string value(Trim(line.substr(colon + 1)));
    if (VellumHeader* h = headers.Find(name)) {
      // Values are pushed at the back while walking backwards, so they pile up in reverse text
      // order and are turned round once below, instead of being inserted at the front each time.
      h->values_.push_back(std::move(value));
    } else {
      auto added = std::make_shared<VellumHeader>();
      added->name_ = std::move(name);
      added->values_.push_back(std::move(value));
      // A name is created at its last line in the text, and names from earlier lines land further
      // toward the front. So "a:1\nb:2\na:3" gives list b, a, with a's values 1, 3.
      headers.PushFront(std::move(added));
    }
  }
  // Restores each header's values to text order, making the first line's value the winning one.
  for (auto& h : headers.rev_) std::reverse(h->values_.begin(), h->values_.end());
  return msg;
}

base::Result<VellumMessage> Parse(std::string bytes) {
  // The string is moved into a shared buffer that the payload keeps.
  return Parse(std::make_shared<const std::string>(std::move(bytes)));
}

}  // namespace orvix::vellum
