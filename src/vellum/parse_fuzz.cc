// Fuzz target for the Vellum text form, two properties on every input:
// - the input as text: whatever parses is a message CheckHeaders accepts, and it serializes to a
//   text that parses to the same message;
// - the input as a message built from names and values (pieces split at NUL bytes: name, value,
//   name, value, ..., an odd last piece is the payload; the value "\x01" adds the name without
//   values): when CheckHeaders accepts it, Parse(Serialize(m)) == m.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vellum/vellum.h"

namespace {

void TextRoundTrip(const std::string& input) {
  auto m = orvix::vellum::Parse(input);
  if (!m) return;
  if (!orvix::vellum::CheckHeaders(m->Headers)) __builtin_trap();
  auto again = orvix::vellum::Parse(orvix::vellum::Serialize(*m));
  if (!again || !(*again == *m)) __builtin_trap();
}

void BuiltRoundTrip(std::string_view input) {
  std::vector<std::string_view> pieces;
  while (true) {
    size_t nul = input.find('\0');
    pieces.push_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }
  orvix::vellum::VellumMessage m;
  size_t i = 0;
  for (; i + 1 < pieces.size(); i += 2) {
    if (pieces[i + 1] == "\x01") {
      m.Headers.AppendValues(pieces[i], {});
    } else {
      m.Headers.AppendValue(pieces[i], std::string(pieces[i + 1]));
    }
  }
  if (i < pieces.size()) m.Message = orvix::vellum::Payload(std::string(pieces[i]));
  if (!orvix::vellum::CheckHeaders(m.Headers)) return;
  auto back = orvix::vellum::Parse(orvix::vellum::Serialize(m));
  if (!back || !(*back == m)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  TextRoundTrip(input);
  BuiltRoundTrip(input);
  return 0;
}
