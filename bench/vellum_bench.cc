// Parse and serialize of a typical small message and of a 1 MiB one; parsing and appending many
// distinct header names (20k and 80k, and a 4 MiB header block), whose time per header must stay
// flat as the count grows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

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

// A header block of `count` distinct names ("x-header-<n>:value-<n>").
std::string ManyHeaders(size_t count) {
  VellumMessage m;
  for (size_t i = 0; i < count; ++i) {
    m.Headers.AppendValue("x-header-" + std::to_string(i), "value-" + std::to_string(i));
  }
  return orvix::vellum::Serialize(m);
}

// Headers in a block of 4 MiB.
constexpr size_t kFourMiBHeaders = (size_t{4} << 20) / 29;  // 29 bytes a line at six digits

void BM_ParseManyHeaders(benchmark::State& state) {
  auto text = std::make_shared<const std::string>(ManyHeaders(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto m = orvix::vellum::Parse(text);
    benchmark::DoNotOptimize(m);
  }
  state.counters["message_bytes"] = static_cast<double>(text->size());
  state.counters["time_per_header"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseManyHeaders)
    ->Arg(20000)
    ->Arg(80000)
    ->Arg(kFourMiBHeaders)
    ->Unit(benchmark::kMillisecond);

// Append, as the plugin message translation builds headers.
void BM_AppendManyHeaders(benchmark::State& state) {
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<std::string> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) names.push_back("x-header-" + std::to_string(i));
  for (auto _ : state) {
    orvix::vellum::VellumHeaders h;
    for (const auto& n : names) h.AppendValue(n, "v");
    benchmark::DoNotOptimize(h);
  }
  state.counters["time_per_header"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}
BENCHMARK(BM_AppendManyHeaders)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
