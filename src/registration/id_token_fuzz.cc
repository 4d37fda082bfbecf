// Fuzz target for the ID token claim reader: any text from the cloud gives claims or one of the
// reader's three errors, never a crash.
#include <cstdint>
#include <string_view>

#include "registration/id_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto claims = orvix::registration::ParseIDToken(text);
  if (!claims) {
    const std::string& t = claims.error().Text();
    if (t != "invalid idToken format" && t.rfind("decode idToken: ", 0) != 0 &&
        t.rfind("unmarshal idToken: ", 0) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
