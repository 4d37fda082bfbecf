/*
 * Sends serialized OTLP batches through a generic gRPC stub from a pool of worker threads that
 * share one queue. Each worker's send loop retries failed calls with a growing back-off, or with
 * the server's own retry delay, paced by the injected clock. Every outcome ends in the stats,
 * either as exported items or as a drop with its reason, and a batch's budget bytes are released
 * once send returns. One cancellable context, ended by Stop, cuts calls and retry waits short so
 * that whatever remains is dropped as shutdown.
 */
#include "otel/pipeline/exporter.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <random>

#include "base/strings.h"
#include "grpcutil/call.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otel/rpc.h"

namespace orvix::otel::pipeline {
namespace {

namespace col_trace = ::opentelemetry::proto::collector::trace::v1;
namespace col_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace col_logs = ::opentelemetry::proto::collector::logs::v1;

// What a successful answer says the cloud rejected.
struct Rejected {
  int64_t items = 0;
  std::string message;
};

// A response that cannot be parsed, or that has no partial_success, counts as full acceptance:
// zero items and no message.
template <typename Response, typename Count>
Rejected ReadRejected(const std::string& bytes, Count count) {
  Response resp;
  if (!resp.ParseFromString(bytes) || !resp.has_partial_success()) return {};
  return {count(resp.partial_success()), resp.partial_success().error_message()};
}

Rejected PartialRejected(Signal s, const std::string& bytes) {
  switch (s) {
    case Signal::kTraces:
      return ReadRejected<col_trace::ExportTraceServiceResponse>(
          bytes, [](const auto& p) { return p.rejected_spans(); });
    case Signal::kMetrics:
      return ReadRejected<col_metrics::ExportMetricsServiceResponse>(
          bytes, [](const auto& p) { return p.rejected_data_points(); });
    case Signal::kLogs:
      break;
  }
  // Logs, and any signal value the switch does not return for, are read as a logs response.
  return ReadRejected<col_logs::ExportLogsServiceResponse>(
      bytes, [](const auto& p) { return p.rejected_log_records(); });
}

base::Duration Jittered(base::Duration d, double jitter) {
  if (jitter <= 0) return d;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_real_distribution<double> factor(1.0 - jitter, 1.0 + jitter);
  // With jitter 0.5, a 5 s delay becomes anything from 2.5 s to 7.5 s; a jitter of 0 or below
  // returns the delay unchanged.
  return std::chrono::duration_cast<base::Duration>(d * factor(gen));
}

}  // namespace

bool Retryable(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return RetryDelay(status).has_value();
    default:
      return false;
  }
}

Exporter::Exporter(ExporterOptions options, std::shared_ptr<grpc::Channel> channel, Stats& stats,
                   MemoryBudget& budget, base::Clock& clock)
    : options_(std::move(options)),
      stats_(stats),
      budget_(budget),
      clock_(clock),
      stub_(std::move(channel)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock_));
  ctx_ = ctx;
  cancel_ = cancel;
  // At least one worker even when max_in_flight is zero or negative; the number of workers is the
  // number of concurrent exports.
  for (int i = 0; i < std::max(1, options_.max_in_flight); ++i) {
    workers_.emplace_back([this] { worker(); });
  }
}

Exporter::~Exporter() { Stop(); }

void Exporter::Enqueue(Batch batch) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(batch));
      cv_.notify_all();
      return;
    }
  }
  // Once Stop has begun, nothing joins the queue: the batch is counted as a shutdown drop and its
  // bytes go back to the budget at once.
  drop(batch, Drop::kShutdown, "the pipeline has stopped", batch.items);
  budget_.Release(batch.bytes.size());
}

bool Exporter::Drain(base::SteadyTime deadline) {
  std::unique_lock lock(mu_);
  // busy_ still counts a batch taken off the queue until its bytes are released, so true means
  // every enqueued batch has been settled.
  return cv_.wait_until(lock, deadline, [this] { return queue_.empty() && busy_ == 0; });
}

void Exporter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  // Cancelling before the wake-up means every worker that takes a batch from now on finds the
  // context done and drops it; the jthreads are joined when the vector is cleared.
  cancel_();
  cv_.notify_all();
  // The workers go on taking batches, each dropped at once now that the context has ended.
  workers_.clear();
}

void Exporter::worker() {
  while (true) {
    Batch b;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Reached only when stopping with an empty queue, so batches still queued are taken, and
      // dropped, before a worker exits.
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
      // busy_ rises under the same lock that pops the batch, so Drain never sees an empty queue
      // with zero busy while this batch is unsettled.
      ++busy_;
    }
    send(b);
    // Released before busy_ falls, so after a successful Drain no sent batch is still held in the
    // budget.
    budget_.Release(b.bytes.size());
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    cv_.notify_all();
  }
}

void Exporter::send(Batch& batch) {
  const base::SteadyTime start = clock_.SteadyNow();
  base::Duration backoff = options_.initial_backoff;
  const std::string method(ExportMethod(batch.signal));
  while (true) {
    if (ctx_.Done()) return drop(batch, Drop::kShutdown, "the pipeline has stopped", batch.items);
    grpc::ClientContext call;
    call.AddMetadata("authorization", "Bearer " + options_.access_token);
    // Explicit either way: a secure channel compresses every call by default.
    call.set_compression_algorithm(options_.gzip ? GRPC_COMPRESS_GZIP : GRPC_COMPRESS_NONE);
    // The attempt's deadline is the transport's own: retry pacing alone follows the clock.
    call.set_deadline(
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.attempt_timeout));
    CallResult r;
    {
      grpcutil::CallBinding binding(call, ctx_);
      r = UnaryBytesCall(stub_, call, method, batch.bytes);
    }
    if (r.status.ok()) {
      Rejected rejected = PartialRejected(batch.signal, r.response);
      // A count above the batch's items, or below zero, is clamped: 9 rejected of 5 becomes 5, and
      // -1 becomes 0.
      rejected.items = std::clamp<int64_t>(rejected.items, 0, batch.items);
      stats_.Exported(batch.signal, batch.items - rejected.items);
      if (rejected.items > 0 || !rejected.message.empty()) {
        drop(batch, Drop::kPartialSuccess,
             rejected.message.empty() ? "partially rejected" : rejected.message, rejected.items);
      }
      return;
    }
    // A failure caused by Stop's cancellation is counted as a shutdown, not as a retryable or
    // permanent error.
    if (ctx_.Done()) return drop(batch, Drop::kShutdown, "the pipeline has stopped", batch.items);
    const std::string why = grpcutil::StatusError(r.status).Text();
    if (!Retryable(r.status)) return drop(batch, Drop::kPermanentError, why, batch.items);
    base::Duration delay;
    // A delay the server asked for is used as it is and leaves the back-off untouched. Otherwise
    // the jittered back-off is used and grows by the multiplier up to max_backoff: 5, 7.5, 11.25,
    // 16.875 and 25.3 s, then 30 s.
    if (auto asked = RetryDelay(r.status)) {
      delay = *asked;
    } else {
      delay = Jittered(backoff, options_.jitter);
      backoff = std::min(
          std::chrono::duration_cast<base::Duration>(backoff * options_.backoff_multiplier),
          options_.max_backoff);
    }
    // Gives up before waiting when the wait would end past max_elapsed from the first attempt.
    // With the defaults, the 13th failure comes at about 276 s and its wait would end near 306 s.
    if (clock_.SteadyNow() + delay - start > options_.max_elapsed) {
      return drop(batch, Drop::kRetriesExhausted, why, batch.items);
    }
    log::Logger()
        ->WithField("otel_type", std::string(SignalLabel(batch.signal)))
        .WithField("items", batch.items)
        .WithField("delay", delay)
        .WithField("error", why)
        .Debug("Exporting telemetry failed, will retry");
    if (!ctx_.Sleep(delay)) {
      return drop(batch, Drop::kShutdown, "the pipeline has stopped", batch.items);
    }
  }
}

void Exporter::drop(const Batch& batch, Drop reason, const std::string& why, int64_t items) {
  stats_.Dropped(batch.signal, reason, items);
  int64_t suppressed = 0;
  {
    std::lock_guard lock(log_mu_);
    auto now = clock_.SteadyNow();
    // Within drop_log_interval of the last logged drop, a drop is only tallied; the next logged
    // drop reports the tally as drops_not_logged.
    if (last_drop_log_ && now - *last_drop_log_ < options_.drop_log_interval) {
      ++unlogged_drops_;
      return;
    }
    last_drop_log_ = now;
    suppressed = unlogged_drops_;
    unlogged_drops_ = 0;
  }
  auto entry = log::Logger()
                   ->WithField("otel_type", std::string(SignalLabel(batch.signal)))
                   .WithField("items", items)
                   .WithField("reason", std::string(DropName(reason)))
                   .WithField("error", why);
  if (suppressed > 0) entry = entry.WithField("drops_not_logged", suppressed);
  entry.Warn(base::Sprintf("Dropped %d %s on the way to the cloud", items,
                           std::string(ItemName(batch.signal))));
}

}  // namespace orvix::otel::pipeline
