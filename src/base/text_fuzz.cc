// Fuzz target for the parsers of outside text in base: durations, identifiers and quoting.
#include <cstdint>
#include <string_view>

#include "base/ids.h"
#include "base/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = orvix::base::ParseDuration(text)) {
    // What parses must print and parse back to the same value.
    auto again = orvix::base::ParseDuration(orvix::base::FormatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  (void)orvix::base::ComponentID::Parse(text);
  (void)orvix::base::InstanceID::Parse(text);
  std::string quoted = orvix::base::Quote(text);
  if (quoted.size() < text.size() + 2) __builtin_trap();
  (void)orvix::base::Sprintf(text, "a", 1);
  return 0;
}
