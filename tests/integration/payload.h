// Test payloads: bytes of every value (with line feeds among them, so nothing in a payload may
// be taken for the end of a header block) and their SHA-256, to compare what arrived.
#ifndef ORVIX_TESTS_INTEGRATION_PAYLOAD_H_
#define ORVIX_TESTS_INTEGRATION_PAYLOAD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/files.h"

namespace orvix::testing {

using core::Sha256;
using core::Sha256Hex;

// Bytes of every value, with line feeds and empty lines among them, so that nothing in a payload
// may be taken for the end of a header block.
inline std::string Bytes(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = (i % 97 < 2) ? '\n' : static_cast<char>(x >> 24);
  }
  return out;
}

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_PAYLOAD_H_
