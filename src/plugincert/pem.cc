#include "plugincert/pem.h"

#include "base/base64.h"

namespace orvix::plugincert {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The line at the start of `text` without its line break; `text` moves past it.
std::string_view TakeLine(std::string_view& text) {
  size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  return TrimRight(line);
}

// Tries the block whose BEGIN line starts at text[begin]; the text after it on success.
std::optional<PemBlock> DecodeAt(std::string_view text, size_t begin, std::string_view* rest) {
  std::string_view tail = text.substr(begin + kBegin.size());
  std::string_view type_line = TakeLine(tail);
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  PemBlock block;
  block.type = std::string(type_line.substr(0, type_line.size() - kDashes.size()));

  // Optional "Key: value" headers, ended by a blank line.
  std::string_view body = tail;
  for (std::string_view probe = tail;;) {
    std::string_view line = TakeLine(probe);
    if (line.find(':') == std::string_view::npos) break;
    block.has_headers = true;
    body = probe;
  }
  if (block.has_headers) {
    std::string_view probe = body;
    if (TakeLine(probe).empty()) body = probe;
  }

  const std::string end_line = "-----END " + block.type + kDashes.data();
  size_t end;
  if (body.starts_with(end_line)) {
    end = 0;
  } else {
    end = body.find("\n" + end_line);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  }
  std::string b64;
  for (char c : body.substr(0, end)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
  }
  std::optional<std::string> bytes = base::Base64Decode(b64);
  if (!bytes) return std::nullopt;
  block.bytes = std::move(*bytes);

  std::string_view after = body.substr(end + end_line.size());
  if (!TrimRight(after.substr(0, after.find('\n'))).empty()) return std::nullopt;
  TakeLine(after);
  if (rest != nullptr) *rest = after;
  return block;
}

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest) {
  size_t from = 0;
  while (true) {
    size_t begin = text.find(kBegin, from);
    while (begin != std::string_view::npos && begin != 0 && text[begin - 1] != '\n') {
      begin = text.find(kBegin, begin + 1);
    }
    if (begin == std::string_view::npos) {
      if (rest != nullptr) *rest = std::string_view();
      return std::nullopt;
    }
    if (auto block = DecodeAt(text, begin, rest)) return block;
    from = begin + kBegin.size();
  }
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  const std::string b64 = base::Base64Encode(bytes);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

}  // namespace orvix::plugincert
