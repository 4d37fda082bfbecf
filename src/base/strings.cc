/*
 * Implements the text helpers: durations to and from text, splitting and joining, UTF-8 checking
 * and repair, Go-style quoting, and the argument texts and pattern expansion behind Sprintf.
 * FormatDuration and ParseDuration share the unit ladder ns, µs, ms, s, m, h. The formatter writes
 * every fraction digit without rounding, so its output parses back to the same nanosecond count.
 * ToValidUTF8 walks the text with DecodeUTF8, which returns 0 at any byte that cannot start a
 * valid sequence. Quote serves both the %q verb in FormatImpl and the error texts of
 * ParseDuration.
 */
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace orvix::base {
namespace {

// Writes v / unit with the fraction's trailing zeros removed ("1.5", "2").
void AppendFraction(std::string& out, uint64_t v, uint64_t unit) {
  // Every caller passes a power of ten as unit, so the digit loop below writes exactly as many
  // fraction digits as the unit has zeros and keeps leading zeros (1005 over 1000 gives "1.005").
  out += std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac == 0) return;
  std::string digits;
  // Worked case: v=1500, unit=1000 gives "1", frac 500, digits "500", then after trimming "5", so
  // the text is "1.5".
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + (frac / u) % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  bool neg = n < 0;
  // Negating INT64_MIN would overflow, so the magnitude is computed as -(n+1) plus 1 in unsigned
  // arithmetic: n=-5 gives 4+1=5, and INT64_MIN maps to 2^63.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (neg) out += '-';
  constexpr uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;
  // Below one second a single unit with a fraction is used: 1500ns gives "1.5µs" and 250000000ns
  // gives "250ms".
  if (u < kS) {
    if (u < kUs) return out + std::to_string(u) + "ns";
    if (u < kMs) {
      AppendFraction(out, u, kUs);
      return out + "µs";
    }
    AppendFraction(out, u, kMs);
    return out + "ms";
  }
  // From one second up, hours and minutes are split off and seconds keep the fraction: 5400s is 1
  // hour, 30 minutes and 0 left, giving "1h30m0s".
  uint64_t hours = u / (3600 * kS);
  u -= hours * 3600 * kS;
  uint64_t minutes = u / (60 * kS);
  u -= minutes * 60 * kS;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes are written whenever hours are, so 3600s reads "1h0m0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  AppendFraction(out, u, kS);
  return out + "s";
}

// Accepts an optional sign, then one or more number-unit pairs; the terms are summed in long
// double nanoseconds and rounded once at the end.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", also with a sign, is the only text accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    // A unit with no number before it, as in "s", fails here.
    if (i == 0) return invalid();
    std::string number(s.substr(0, i));
    // A lone "." or more than one dot, as in "1..5s", fails; "1." and ".5" pass and strtold reads
    // them.
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return invalid();
    long double value = std::strtold(number.c_str(), nullptr);
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !std::isdigit(static_cast<unsigned char>(s[j])) && s[j] != '.') ++j;
    // The unit runs up to the next digit or dot, so "1h30m" yields "h", then "30" with "m".
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double scale;
    // "us" and both micro sign spellings are accepted; "µs" is the spelling FormatDuration writes.
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else if (unit.empty())
      return Error("time: missing unit in duration " + Quote(orig));
    else
      return Error("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    total += value * scale;
    // Checked after each term, so "99999999999h" (about 3.6e23 ns) fails as invalid before any
    // rounding.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  // Rounds to the nearest nanosecond and applies the sign last: "1.5h" is 1.5 × 3600e9 = 5.4e12
  // ns.
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts, so one part yields that part alone and no parts yield
    // "".
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Only ASCII hex digits count, in either case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> SplitString(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    // A separator at the very end leaves an empty last piece ("/usr/bin:" gives "/usr/bin" and
    // ""); empty text finds nothing and yields one empty piece.
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// The lead byte's high bits give the length and keep its payload bits; each continuation byte must
// match 10xxxxxx and adds 6 bits.
size_t DecodeUTF8(std::string_view text, size_t i, uint32_t* cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  size_t len = 0;
  uint32_t v = 0;
  if (c < 0x80) {
    len = 1;
    v = c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    v = c & 0x07;
  }
  // Lead bytes of the form 10xxxxxx or 11111xxx leave len at 0, and a sequence running past the
  // end of text fails as well.
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Indexed by length, the minimum rejects overlong forms: C0 AF decodes to 0x2F, below 0x80, so
  // it gives 0.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

std::string ToValidUTF8(std::string_view text, bool* replaced) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  // Reserving the input size covers the valid case; each bad byte grows the output by three bytes.
  out.reserve(text.size());
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    // On failure only one byte is skipped, so a rejected three-byte surrogate turns into three
    // replacements.
    if (const size_t len = DecodeUTF8(text, i, &cp); len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // One replacement per offending byte keeps every valid character that follows.
      out.append(kReplacement);
      any = true;
      ++i;
    }
  }
  // The flag is written only when a pointer is given.
  if (replaced != nullptr) *replaced = any;
  return out;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Bytes are read as unsigned char, so bytes from 0x80 up pass through unchanged and UTF-8 such
  // as "héllo" stays readable.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Five bytes hold a backslash, "x", two hex digits and the terminator.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// NaN and the infinities get fixed texts. Otherwise precisions 1 to 17 are tried, and the first
// that strtod reads back as v wins: 1.5 prints "2" at precision 1, which fails, then "1.5" at
// precision 2.
std::string ToText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  // Shortest form that reads back the same value.
  for (int precision = 1; precision <= 17; ++precision) {
    char shortest[64];
    std::snprintf(shortest, sizeof shortest, "%.*g", precision, v);
    if (std::strtod(shortest, nullptr) == v) return shortest;
  }
  return buf;
}

namespace internal {

// Ordinary characters are copied; at "%" an optional "+" and then a verb are read. "%%" gives one
// "%", unknown verbs are copied verbatim, and each known verb takes the next argument in order.
std::string FormatImpl(std::string_view pattern, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A "%" that ends the pattern is copied as is, so "100%" stays "100%".
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    bool plus = false;
    if (pattern[j] == '+') {
      plus = true;
      ++j;
    }
    // A pattern ending in "%+" keeps that tail verbatim.
    if (j >= pattern.size()) {
      out += pattern.substr(i);
      break;
    }
    char verb = pattern[j];
    if (verb == '%') {
      out += '%';
      i = j;
      continue;
    }
    // An unknown verb such as %x is copied with its "+", if any, and uses no argument.
    if (std::string_view("sdvqwf").find(verb) == std::string_view::npos) {
      out += pattern.substr(i, j - i + 1);
      i = j;
      continue;
    }
    (void)plus;
    // The text names the verb: "%!s(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else if (verb == 'q') {
      out += Quote(args[next++]);
    } else if (verb == 'f') {
      const std::string& a = args[next++];
      char buf[64];
      // The argument's text is read back as a number; text with no number reads as 0 and prints
      // "0.000000".
      std::snprintf(buf, sizeof buf, "%f", std::strtod(a.c_str(), nullptr));
      out += buf;
    } else {
      out += args[next++];
    }
    // The loop's increment then resumes right after the verb.
    i = j;
  }
  return out;
}

}  // namespace internal
}  // namespace orvix::base
