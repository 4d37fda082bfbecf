/*
 * Converts UUIDs between 16-byte arrays and text and makes random ones. ParseUUID picks the form
 * by length alone, strips braces or the urn prefix down to the 36-character dashed form, drops the
 * four dashes and reads 32 hex digits pairwise into bytes. UUIDString is the reverse, and
 * NewRandomUUID fills the bytes from getrandom, then sets the version and variant bits.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "base/strings.h"

namespace orvix::base {
Result<UUID> ParseUUID(std::string_view text) {
  std::string_view s = text;
  switch (s.size()) {
    case 36:
      break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return Error("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 45:
      // The prefix must be all lower or all upper case.
      if (s.substr(0, 9) != "urn:uuid:" && s.substr(0, 9) != "URN:UUID:") {
        return Errorf("invalid urn prefix: %q", s.substr(0, 9));
      }
      s = s.substr(9);
      break;
    case 32:
      break;
    default:
      return Errorf("invalid UUID length: %d", text.size());
  }
  std::string hex;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
      return Error("invalid UUID format");
    }
    for (size_t i = 0; i < s.size(); ++i) {
      // Dashes at 8, 13, 18 and 23 leave exactly 32 hex digits.
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
    }
  } else {
    hex = std::string(s);
  }
  UUID id{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid UUID format");
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string UUIDString(const UUID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 0xf];
  }
  return out;
}

Result<UUID> NewRandomUUID() {
  UUID id;
  size_t got = 0;
  while (got < id.size()) {
    ssize_t n = getrandom(id.data() + got, id.size() - got, 0);
    if (n < 0) {
      // EINTR retries, and a short read continues at offset got.
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read random");
    }
    got += static_cast<size_t>(n);
  }
  id[6] = (id[6] & 0x0f) | 0x40;  // version 4
  id[8] = (id[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return id;
}

}  // namespace orvix::base
