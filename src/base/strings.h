// Text helpers shared by logging and error messages: printf-style formatting with the verbs the
// messages use (%s %d %v %q %f %w and %%), Go-style quoting, and duration texts such as "1h30m0s".
#ifndef ORVIX_BASE_STRINGS_H_
#define ORVIX_BASE_STRINGS_H_

#include <chrono>
#include <concepts>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"

namespace orvix::base {

// The text of a duration: "0s", "250ms", "1.5s", "1h30m0s", "1.5µs".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses "90s", "15m", "1h30m", "1.5h", "300ms", "-2s"; units ns us µs ms s m h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The pieces of the text between separators; "" gives one empty piece, as "a::b" gives "a", "",
// "b". The views point into `text`.
std::vector<std::string_view> SplitString(std::string_view text, char sep);

// The parts with `sep` between them ("" for none).
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// The value of a hexadecimal digit, -1 for any other character.
int HexValue(char c);

// Decodes the UTF-8 sequence at `text[i]` into `*cp` and returns its length in bytes; 0 when the
// bytes there are not valid UTF-8 (stray or overlong bytes, surrogates, code points above
// U+10FFFF, a cut-off sequence).
size_t DecodeUTF8(std::string_view text, size_t i, uint32_t* cp);

// The text with every byte sequence that is not valid UTF-8 (stray or overlong bytes, surrogates,
// code points above U+10FFFF, cut-off sequences) replaced by U+FFFD; `replaced` tells whether
// anything was.
std::string ToValidUTF8(std::string_view text, bool* replaced = nullptr);

// A double-quoted text with escapes for quotes, backslashes and control characters.
std::string Quote(std::string_view text);

// The text of one formatting argument.
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return s; }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(const Error& e) { return e.Text(); }
inline std::string ToText(const Status& s) { return StatusText(s); }
std::string ToText(double v);
template <std::integral T>
requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::string ToText(T v) {
  return std::to_string(v);
}
inline std::string ToText(char c) { return std::string(1, c); }
template <typename Rep, typename Period>
std::string ToText(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <typename T>
std::string ToText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += ToText(items[i]);
  }
  return out + "]";
}
// Anything printable with operator<<.
template <typename T>
requires requires(std::ostream& os, const T& v) {
  os << v;
} &&(!std::is_arithmetic_v<T>)&&(!std::is_convertible_v<T, std::string_view>)std::string
    ToText(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

namespace internal {
std::string FormatImpl(std::string_view pattern, const std::vector<std::string>& args);
}  // namespace internal

// Formats the pattern. Each verb takes the next argument's text; %q quotes it and %f prints a
// number with six decimals. Missing arguments render as "%!v(MISSING)".
template <typename... Args>
std::string Sprintf(std::string_view pattern, const Args&... args) {
  return internal::FormatImpl(pattern, std::vector<std::string>{ToText(args)...});
}

// Builds an error from a formatted text; a %w argument that is an Error becomes its cause.
template <typename... Args>
Error Errorf(std::string_view pattern, const Args&... args) {
  std::string text = Sprintf(pattern, args...);
  const Error* cause = nullptr;
  ((cause = [&]() -> const Error* {
     if constexpr (std::is_same_v<std::decay_t<Args>, Error>) return &args;
     return cause;
   }()),
   ...);
  if (cause != nullptr && pattern.find("%w") != std::string_view::npos) {
    return cause->WrapAs(std::move(text));
  }
  return Error(std::move(text));
}

}  // namespace orvix::base

#endif  // ORVIX_BASE_STRINGS_H_
