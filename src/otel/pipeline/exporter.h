// The exporter: sends batches to the cloud's OTLP endpoint with the access token, at most
// `max_in_flight` at once, retrying what OTLP calls retryable with a growing, jittered delay (or
// the delay the server asks for) for up to `max_elapsed`; anything else, and what the cloud
// rejects in a partial success, is dropped and counted. Drops are logged at most once a minute.
#ifndef ORVIX_OTEL_PIPELINE_EXPORTER_H_
#define ORVIX_OTEL_PIPELINE_EXPORTER_H_

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "otel/pipeline/batcher.h"
#include "otel/pipeline/budget.h"
#include "otel/pipeline/stats.h"

namespace orvix::otel::pipeline {

struct ExporterOptions {
  std::string endpoint;  // host:port
  bool insecure = false;
  std::string access_token;
  bool gzip = true;
  int max_in_flight = 2;
  base::Duration initial_backoff = std::chrono::seconds(5);
  double backoff_multiplier = 1.5;
  base::Duration max_backoff = std::chrono::seconds(30);
  // Each delay is drawn from [1 - jitter, 1 + jitter] times the nominal one.
  double jitter = 0.5;
  base::Duration max_elapsed = std::chrono::minutes(5);
  base::Duration attempt_timeout = std::chrono::seconds(10);
  // How often a drop may be logged.
  base::Duration drop_log_interval = std::chrono::minutes(1);
};

// Whether a failed export may be tried again: the OTLP retryable codes, RESOURCE_EXHAUSTED only
// when the server said when to retry.
bool Retryable(const grpc::Status& status);

class Exporter {
 public:
  // `clock` paces the retries; `on_done` learns of every batch that left the pipeline (exported
  // or dropped), after its bytes were released.
  Exporter(ExporterOptions options, std::shared_ptr<grpc::Channel> channel, Stats& stats,
           MemoryBudget& budget, base::Clock& clock = base::SystemClock());
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  void Enqueue(Batch batch);
  // Waits until nothing is queued or in flight, or until the deadline; true when drained.
  bool Drain(base::SteadyTime deadline);
  // Cancels what is in flight or waiting for a retry and drops what is left (counted).
  void Stop();

 private:
  void worker();
  void send(Batch& batch);
  void drop(const Batch& batch, Drop reason, const std::string& why, int64_t items);

  const ExporterOptions options_;
  Stats& stats_;
  MemoryBudget& budget_;
  base::Clock& clock_;
  grpc::GenericStub stub_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
  std::mutex log_mu_;
  std::optional<base::SteadyTime> last_drop_log_;
  int64_t unlogged_drops_ = 0;
};

}  // namespace orvix::otel::pipeline

#endif  // ORVIX_OTEL_PIPELINE_EXPORTER_H_
