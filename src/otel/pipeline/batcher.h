// The batch stage: collects the encoded pieces of each signal into export requests of at most
// `max_bytes`, sending a batch on when it holds `max_items` items or its first piece has waited
// `timeout`. Batches stay encoded: a batch is its pieces one after the other.
#ifndef ORVIX_OTEL_PIPELINE_BATCHER_H_
#define ORVIX_OTEL_PIPELINE_BATCHER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "otel/otlp.h"

namespace orvix::otel::pipeline {

// One export request on its way to the cloud. The pipeline's budget holds bytes.size() for it.
struct Batch {
  Signal signal = Signal::kTraces;
  std::string bytes;
  int64_t items = 0;
};

// Room left under the request limit for the exporter's framing.
inline constexpr size_t kBatchMaxBytes = kMaxRequestBytes - (size_t{64} << 10);

class Batcher {
 public:
  struct Options {
    size_t max_items = 8192;
    base::Duration timeout = std::chrono::milliseconds(200);
    size_t max_bytes = kBatchMaxBytes;
  };
  using Emit = std::function<void(Batch)>;

  // `clock` times the batches' waits.
  Batcher(Options options, Emit emit, base::Clock& clock = base::SystemClock());
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Takes the pieces of one request; a piece larger than max_bytes travels alone.
  void Add(Signal signal, std::vector<Request::Piece> pieces);
  // Emits every open batch now.
  void Flush();
  // Flushes and ends the timer.
  void Stop();

 private:
  struct Open {
    Batch batch;
    base::SteadyTime since;
  };
  void loop(std::stop_token st);
  // Closes the signal's open batch into `out`; called with mu_ held.
  void close(Signal s, std::vector<Batch>& out);

  const Options options_;
  const Emit emit_;
  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<Open, kSignalCount> open_{};
  std::jthread timer_;
};

}  // namespace orvix::otel::pipeline

#endif  // ORVIX_OTEL_PIPELINE_BATCHER_H_
