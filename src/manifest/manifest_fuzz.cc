// Fuzz target for the manifest reader: any bytes give a manifest or a clean error, and whatever
// is read must write out, read back equal, and write out the same text again.
#include <cstdint>
#include <string_view>

#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = orvix::manifest::Parse(text);
  if (!m) {
    if (m.error().Text().empty()) __builtin_trap();
    return 0;
  }
  auto out = orvix::manifest::Marshal(*m);
  if (!out) __builtin_trap();
  auto back = orvix::manifest::Parse(*out);
  if (!back || !(*back == *m)) __builtin_trap();
  auto again = orvix::manifest::Marshal(*back);
  if (!again || *again != *out) __builtin_trap();
  return 0;
}
