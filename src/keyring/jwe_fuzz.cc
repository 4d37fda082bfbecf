// Fuzz target for the keyring's token parser: any bytes from a keyring file must give a value
// or a clean error. Whatever decrypts must encrypt and decrypt back to the same plaintext.
#include <cstdint>
#include <string>
#include <string_view>

#include "keyring/jwe.h"

namespace {
constexpr char kPassword[] = "fig or melon";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = orvix::keyring::Decrypt(text, kPassword);
  if (!plain) {
    if (plain.error().Text().rfind("jwe: ", 0) != 0) __builtin_trap();
    return 0;
  }
  auto again = orvix::keyring::Encrypt(*plain, kPassword, nullptr);
  if (!again) __builtin_trap();
  auto back = orvix::keyring::Decrypt(*again, kPassword);
  if (!back || *back != *plain) __builtin_trap();
  return 0;
}
