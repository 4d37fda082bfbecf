// Fuzz target for the Vellum text form: whatever parses must serialize to a text that parses to
// the same headers and payload.
#include <cstdint>
#include <string>

#include "vellum/vellum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = orvix::vellum::Parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  std::string text = orvix::vellum::Serialize(*m);
  auto again = orvix::vellum::Parse(text);
  if (!again) __builtin_trap();
  if (again->Message.view() != m->Message.view()) __builtin_trap();
  if (again->Headers.GetAllHeadersAsMap() != m->Headers.GetAllHeadersAsMap()) __builtin_trap();
  return 0;
}
