// Cost of one typical entry: formatting it and handing it to a writer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/clock.h"
#include "log/logger.h"
#include "log/rotating_file.h"

namespace orvix::log {
namespace {

// An info entry with three fields, as the agent writes them on the hot paths.
void LogEntry(const StructuredLogger& logger, int64_t i) {
  logger.WithField("component", "scheduler")
      .WithField("jobId", i)
      .WithField("path", "/var/lib/orvix/state/jobs.json")
      .Info("Job finished");
}

void RunEntries(benchmark::State& state, std::shared_ptr<Writer> out,
                std::shared_ptr<const Formatter> formatter) {
  auto logger = std::make_shared<StructuredLogger>(std::move(out), std::move(formatter),
                                                   Level::kInfo, base::SystemClock());
  int64_t i = 0;
  for (auto _ : state) LogEntry(*logger, i++);
  state.SetItemsProcessed(state.iterations());
}

void BM_TextEntryDiscard(benchmark::State& state) {
  RunEntries(state, std::make_shared<DiscardWriter>(), std::make_shared<TextFieldsFormatter>());
}
BENCHMARK(BM_TextEntryDiscard);

void BM_JsonEntryDiscard(benchmark::State& state) {
  RunEntries(state, std::make_shared<DiscardWriter>(), std::make_shared<JsonFormatter>());
}
BENCHMARK(BM_JsonEntryDiscard);

// Through the rotating file with the smallest maximum size, so that rotation, compression and
// clean-up of the rotated files are part of the cost.
void BM_TextEntryRotatingFile(benchmark::State& state) {
  char tmpl[] = "/tmp/log_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::filesystem::path dir = tmpl;
  {
    auto file = std::make_shared<RotatingFile>(RotatingFileOptions{
        .path = (dir / "orvixclient.log").string(),
        .max_size_mb = 1,
        .max_count = 3,
    });
    RunEntries(state, file, std::make_shared<TextFieldsFormatter>());
    file->WaitIdle();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_TextEntryRotatingFile);

}  // namespace
}  // namespace orvix::log

BENCHMARK_MAIN();
