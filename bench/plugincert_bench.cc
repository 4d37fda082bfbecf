// What a plugin start costs in certificates: issuing the instance's certificate (a new RSA 2048
// key, signed by the authority, loaded back), the authority itself (once per agent process), and
// the plugin's side (loading the hand-over into channel credentials). RSA key generation varies
// a lot from key to key (prime search), so the means need many iterations; the plugin process
// benchmark reports the same cost inside whole starts.
#include <benchmark/benchmark.h>

#include "plugincert/certificates.h"
#include "plugincert/credentials.h"
#include "plugincert/handover.h"

namespace {

using namespace orvix::plugincert;  // NOLINT: a benchmark of this one library

void BM_GeneratePluginCertificate(benchmark::State& state) {
  const auto& authority = CaCertificateSingleton();
  for (auto _ : state) {
    auto data = GeneratePluginCertificate(authority, "acme.plugin", "i1");
    if (!data) state.SkipWithError(data.error().Text().c_str());
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_GeneratePluginCertificate)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_GenerateCaCertificate(benchmark::State& state) {
  for (auto _ : state) {
    auto ca = GenerateCaCertificate();
    if (!ca) state.SkipWithError(ca.error().Text().c_str());
    benchmark::DoNotOptimize(ca);
  }
}
BENCHMARK(BM_GenerateCaCertificate)->Unit(benchmark::kMillisecond)->MinTime(3);

// The plugin's side: the JSON line decoded and turned into channel credentials.
void BM_PluginSideCredentials(benchmark::State& state) {
  auto data = GeneratePluginCertificate("acme.plugin", "i1");
  if (!data) {
    state.SkipWithError(data.error().Text().c_str());
    return;
  }
  const std::string line = EncodeCertificateData(*data);
  for (auto _ : state) {
    auto decoded = DecodeCertificateData(line);
    auto creds = Transport(*decoded);
    if (!creds) state.SkipWithError(creds.error().Text().c_str());
    benchmark::DoNotOptimize(creds);
  }
}
BENCHMARK(BM_PluginSideCredentials)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
