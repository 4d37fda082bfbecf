/*
 * Writes a JSON value as canonical bytes in one depth-first pass. Append adds to a single output
 * string and stops at the first value it refuses, and CanonicalJson starts it at depth 0 and
 * prefixes any error with "canonical JSON". On an error the partly written output is dropped,
 * because only the error is returned.
 */
#include "tuf/canonical_json.h"

namespace orvix::tuf {
namespace {

// Only '"' and '\' get a backslash: a"b becomes "a\"b". Newlines, control bytes and UTF-8 are
// copied as they are.
void AppendString(const std::string& s, std::string& out) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// Deeper documents are refused rather than risking the stack on hostile input; real
// metadata nests a few levels only.
constexpr int kMaxDepth = 64;

// `depth` counts the containers above `v`, and the top value is at 0. With kMaxDepth 64, a value
// inside 65 nested arrays sits at depth 65 and is refused.
base::Status Append(const nlohmann::json& v, std::string& out, int depth) {
  if (depth > kMaxDepth) return base::Error("nested too deeply");
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      return base::OkStatus();
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return base::OkStatus();
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return base::OkStatus();
    // Unsigned integers get their own case so that values above the int64 range, such as
    // 18446744073709551615, print in full.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return base::OkStatus();
    case nlohmann::json::value_t::string:
      AppendString(v.get_ref<const std::string&>(), out);
      return base::OkStatus();
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        ORVIX_RETURN_IF_ERROR(Append(item, out, depth + 1));
      }
      out += ']';
      return base::OkStatus();
    }
    case nlohmann::json::value_t::object: {
      // The object is a std::map: its keys come in byte order, as canonical JSON wants.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        AppendString(key, out);
        out += ':';
        ORVIX_RETURN_IF_ERROR(Append(item, out, depth + 1));
      }
      out += '}';
      return base::OkStatus();
    }
    // Any number that was parsed as floating point is refused, even one with no fractional part.
    case nlohmann::json::value_t::number_float:
      return base::Error("floating-point numbers are not allowed");
    // Covers the remaining value types, such as binary and discarded values.
    default:
      return base::Error("value type not allowed");
  }
}

}  // namespace

base::Result<std::string> CanonicalJson(const nlohmann::json& value) {
  std::string out;
  if (auto s = Append(value, out, 0); !s) return s.error().Wrap("canonical JSON");
  return out;
}

}  // namespace orvix::tuf
