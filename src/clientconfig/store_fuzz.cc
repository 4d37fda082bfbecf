// Fuzz target for the reader of the persisted configuration: any bytes in the file must give a
// configuration or a clean error, and whatever is read must write and read back unchanged.
#include <cstdint>
#include <string_view>

#include "clientconfig/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = orvix::clientconfig::ParseStoredConfiguration(text);
  if (!c) {
    if (c.error().Text().empty()) __builtin_trap();
    return 0;
  }
  auto again = orvix::clientconfig::EncodeStoredConfiguration(*c);
  if (!again) __builtin_trap();
  auto back = orvix::clientconfig::ParseStoredConfiguration(*again);
  if (!back || !(*back == *c)) __builtin_trap();
  return 0;
}
