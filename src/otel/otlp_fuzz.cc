// Fuzz target for the receiver's two readings of an export request. The first byte picks the
// signal, the rest is the request. On every input:
// - the full decode and the forwarding parse refuse or accept alike, and count the same items;
// - an accepted request, stamped with an attribute on every entry's resource, comes back from its
//   pieces as a request the full decode accepts, with the same entries and items, each entry
//   carrying the stamp.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "otel/otlp.h"

namespace {

constexpr char kStamp[] = "fuzz-entity";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using orvix::otel::ForwardRequest;
  using orvix::otel::Request;
  if (size == 0) return 0;
  const auto signal = orvix::otel::kSignals[data[0] % orvix::otel::kSignalCount];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto decoded = Request::Parse(signal, bytes);
  auto forward = ForwardRequest::Parse(signal, bytes);
  if (decoded.has_value() != forward.has_value()) __builtin_trap();
  if (!decoded) return 0;
  if (decoded->Items() != forward->Items()) __builtin_trap();
  if (decoded->EntryCount() != forward->EntryCount()) __builtin_trap();

  for (int i = 0; i < forward->EntryCount(); ++i) {
    orvix::otel::SetStringAttribute(forward->MutableResource(i), orvix::otel::kEntityIDAttribute,
                                    kStamp);
  }
  std::string joined;
  for (const auto& piece : forward->Pieces()) joined += piece.bytes;
  auto again = Request::Parse(signal, joined);
  if (!again) __builtin_trap();
  if (again->Items() != decoded->Items() || again->EntryCount() != decoded->EntryCount()) {
    __builtin_trap();
  }
  for (int i = 0; i < again->EntryCount(); ++i) {
    const auto* resource = again->ResourceOf(i);
    if (resource == nullptr) __builtin_trap();
    if (orvix::otel::StringAttribute(*resource, orvix::otel::kEntityIDAttribute) != kStamp) {
      __builtin_trap();
    }
  }
  return 0;
}
