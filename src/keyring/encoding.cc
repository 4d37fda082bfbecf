/*
 * Maps keyring keys to file names and back by percent-encoding only '%' and '/', so each key
 * becomes one path element. Decoding undoes just those two escapes and copies every other byte
 * unchanged.
 */
#include "keyring/encoding.h"

#include <array>
#include <cstdint>

#include "base/strings.h"

namespace orvix::keyring {

std::string EncodeFileName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '%') {
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string DecodeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // An escape needs two more characters, so a '%' among the last two bytes is copied as is: "%"
    // decodes to "%".
    if (name[i] == '%' && i + 2 < name.size()) {
      int hi = base::HexValue(name[i + 1]);
      int lo = base::HexValue(name[i + 2]);
      int v = hi * 16 + lo;
      if (hi >= 0 && lo >= 0 && (v == '%' || v == '/')) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += name[i];
  }
  return out;
}

}  // namespace orvix::keyring
