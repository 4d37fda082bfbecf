// Parse and serialize of a typical small message and of a 1 MiB one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vellum/headers.h"
#include "vellum/vellum.h"

namespace {

using orvix::vellum::VellumMessage;

VellumMessage Typical(size_t payload_size) {
  VellumMessage m;
  m.Headers.AppendValue(orvix::vellum::kVersion, "0.1");
  m.Headers.AppendValue(orvix::vellum::kMessageVersion, "0.1");
  m.Headers.AppendValue(orvix::vellum::kContentType, "notify-plugins-health");
  m.Headers.AppendValue(orvix::vellum::kContentVersion, "0.1");
  m.Headers.AppendValue(orvix::vellum::kMessageDestination, "orvix");
  m.Headers.AppendValue(orvix::vellum::kMessageID, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  m.Message = orvix::vellum::Payload(std::string(payload_size, 'p'));
  return m;
}

// The small case: about 200 bytes of headers with a short payload.
constexpr size_t kSmallPayload = 16;
constexpr size_t kLargePayload = 1 << 20;

void BM_Parse(benchmark::State& state) {
  auto text = std::make_shared<const std::string>(
      orvix::vellum::Serialize(Typical(static_cast<size_t>(state.range(0)))));
  for (auto _ : state) {
    auto m = orvix::vellum::Parse(text);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
  state.counters["message_bytes"] = static_cast<double>(text->size());
}
BENCHMARK(BM_Parse)->Arg(kSmallPayload)->Arg(kLargePayload);

void BM_Serialize(benchmark::State& state) {
  VellumMessage m = Typical(static_cast<size_t>(state.range(0)));
  size_t size = 0;
  for (auto _ : state) {
    std::string text = orvix::vellum::Serialize(m);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["message_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_Serialize)->Arg(kSmallPayload)->Arg(kLargePayload);

}  // namespace

BENCHMARK_MAIN();
