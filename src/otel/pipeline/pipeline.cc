/*
 * Joins receiver, batcher and exporter into one pipeline. Accept admits each received OTLP request
 * against the shared memory budget and decodes only its resources. It then forwards the request at
 * once or queues it until the entity identifier is known. forward stamps every resource, counts
 * entries per plugin instance, splits oversized pieces and hands them to the batcher, whose
 * batches go to the exporter. A background task feeds those counts back through Accept as metrics,
 * and Stop shuts things down from the receiver inward within stop_timeout.
 */
#include "otel/pipeline/pipeline.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "otel/rpc.h"
#include "sched/scheduler.h"

namespace orvix::otel::pipeline {
namespace {

namespace col_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace metrics = ::opentelemetry::proto::metrics::v1;

// Nanoseconds since the epoch, as OTLP time fields expect.
uint64_t UnixNanos(base::SysTime t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The counter metric of one signal's counts, one resource per plugin instance.
std::string CounterRequest(Signal counted, const Counters::Snapshot& counts,
                           const std::string& version, base::SysTime start, base::SysTime now) {
  static constexpr struct {
    const char* name;
    const char* description;
  } kMetric[] = {
      {"zolt.orvix.plugin.traces.count", "Number of traces sent by a plugin instance."},
      {"zolt.orvix.plugin.metrics.count", "Number of metrics sent by a plugin instance."},
      {"zolt.orvix.plugin.logs.count", "Number of logs sent by a plugin instance."},
  };
  // Indexed by the signal's numeric value, so the rows must follow the order of Signal's
  // enumerators.
  const auto& m = kMetric[static_cast<int>(counted)];
  col_metrics::ExportMetricsServiceRequest req;
  for (const auto& [plugin, instances] : counts) {
    for (const auto& [instance, count] : instances) {
      // One resource per (plugin, instance) pair, each holding one cumulative monotonic sum point
      // from the pipeline's start to now; two instances of one plugin give two resources.
      auto* rm = req.add_resource_metrics();
      SetStringAttribute(*rm->mutable_resource(), "plugin.id", plugin);
      SetStringAttribute(*rm->mutable_resource(), "instance.id", instance);
      auto* sm = rm->add_scope_metrics();
      sm->mutable_scope()->set_name(kCounterScope);
      sm->mutable_scope()->set_version(version);
      auto* metric = sm->add_metrics();
      metric->set_name(m.name);
      metric->set_description(m.description);
      metric->set_unit("1");
      auto* sum = metric->mutable_sum();
      sum->set_is_monotonic(true);
      sum->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
      auto* point = sum->add_data_points();
      point->set_start_time_unix_nano(UnixNanos(start));
      point->set_time_unix_nano(UnixNanos(now));
      point->set_as_int(count);
    }
  }
  return req.SerializeAsString();
}

}  // namespace

struct Pipeline::Impl {
  Settings settings;
  base::Clock& clock;
  EntityIDGetter entity_id;
  // Shared with the statistics entries, which may be read while the pipeline goes away.
  struct Accounting {
    explicit Accounting(MemoryLimits l) : budget(l) {}
    MemoryBudget budget;
    Stats stats;
  };
  // Held by shared_ptr so the statistics provider can keep budget and stats alive after Impl is
  // gone; the budget and stats members below are references into it.
  std::shared_ptr<Accounting> accounting;
  MemoryBudget& budget;
  Stats& stats;
  std::array<Counters, kSignalCount> counters;
  std::unique_ptr<Exporter> exporter;
  std::unique_ptr<Batcher> batcher;
  std::unique_ptr<Receiver> receiver;
  std::optional<base::Error> run_error;

  // The context that the blocking entity-identifier wait and the counter ticker run under; Stop
  // cancels it.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  // Ended from the start: asks the entity identifier without waiting.
  base::Context probe = base::Context::Background();

  // Requests accepted while the entity identifier was unknown, in order.
  struct Pending {
    Signal signal;
    std::string bytes;
    int64_t items = 0;
  };
  std::mutex pending_mu;
  std::condition_variable_any pending_cv;
  std::deque<Pending> pending;
  // True while the waiter forwards requests it swapped out of pending, so Stop does not take an
  // empty pending as finished.
  bool draining = false;
  std::jthread waiter;
  std::jthread counter_task;

  class Provider final : public diag::DataEntryProvider {
   public:
    explicit Provider(std::shared_ptr<const Accounting> a) : a_(std::move(a)) {}
    std::vector<diag::DataEntry> DataEntries() const override {
      return a_->stats.Entries(a_->budget.Held());
    }

   private:
    std::shared_ptr<const Accounting> a_;
  };
  std::shared_ptr<Provider> provider;
  std::once_flag stop_once;

  Impl(Settings s, base::Clock& c, EntityIDGetter e, MemoryLimits limits)
      : settings(std::move(s)),
        clock(c),
        entity_id(std::move(e)),
        accounting(std::make_shared<Accounting>(limits)),
        budget(accounting->budget),
        stats(accounting->stats) {}

  grpc::Status Accept(Signal signal, std::string bytes);
  void forward(ForwardRequest& req, const std::string& id, size_t reserved);
  void waitForEntityID(std::stop_token st);
  void emitCounters(base::SysTime start);
};

grpc::Status Pipeline::Impl::Accept(Signal signal, std::string bytes) {
  const size_t n = bytes.size();
  // A request larger than the whole hard limit could never fit, so it is refused outright without
  // a retry delay, unlike the soft-limit refusal below.
  if (n > budget.limits().hard) {
    stats.Refused(signal, Refusal::kTooLarge);
    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
            base::Sprintf("a request of %d bytes exceeds the pipeline's memory limit", n)};
  }
  // TryReserve refuses once held bytes reach the soft limit, and the sender is told to retry after
  // memory_retry_delay.
  if (!budget.TryReserve(n)) {
    stats.Refused(signal, Refusal::kMemoryLimit);
    return WithRetryInfo(grpc::StatusCode::UNAVAILABLE, "data refused due to high memory usage",
                         settings.receiver.memory_retry_delay);
  }
  // Only the resources are decoded; the rest travels as received.
  auto req = ForwardRequest::Parse(signal, bytes);
  if (!req) {
    // Every early return after a successful reservation gives the bytes back.
    budget.Release(n);
    stats.Refused(signal, Refusal::kInvalid);
    log::Logger()
        ->WithField("otel_type", std::string(SignalLabel(signal)))
        .WithError(req.error())
        .Debug("Refused an invalid OTLP request");
    return {grpc::StatusCode::INVALID_ARGUMENT, req.error().Text()};
  }
  const int64_t items = req->Items();
  // A request with no entries and nothing else is answered OK without being counted or kept.
  if (req->EntryCount() == 0 && !req->HasOtherFields()) {
    budget.Release(n);
    return grpc::Status::OK;
  }
  stats.Received(signal, items);
  // Asked with the ended probe context, so this returns at once with the identifier or with
  // nothing.
  auto known = entity_id(probe);
  {
    std::lock_guard lock(pending_mu);
    // Once anything waits, later requests queue behind it even when the identifier is known, which
    // keeps arrival order.
    if (!known || !pending.empty()) {
      // Held until the identifier arrives (behind what already waits); the sender is not kept
      // waiting.
      pending.push_back({signal, std::move(bytes), items});
      pending_cv.notify_all();
      return grpc::Status::OK;
    }
  }
  // Forwarded outside the lock; the reservation of n bytes passes to forward.
  forward(*req, *known, n);
  return grpc::Status::OK;
}

void Pipeline::Impl::forward(ForwardRequest& req, const std::string& id, size_t reserved) {
  const Signal signal = req.signal();
  for (int i = 0, n = req.EntryCount(); i < n; ++i) {
    Resource& r = req.MutableResource(i);
    SetStringAttribute(r, kEntityIDAttribute, id);
    if (!settings.override_hostname.empty()) {
      SetStringAttribute(r, kHostNameOverrideAttribute, settings.override_hostname);
    }
    // Each entry counts for the instance it names, whatever entries travel with it.
    auto plugin = StringAttribute(r, kPluginIDAttribute);
    auto instance = StringAttribute(r, kInstanceIDAttribute);
    // A resource missing either attribute is not counted, and counts are per entry, not per item.
    if (plugin && instance) counters[static_cast<int>(signal)].Add(*plugin, *instance, 1);
  }
  std::vector<Request::Piece> pieces;
  size_t total = 0;
  for (auto& p : req.Pieces()) {
    if (p.bytes.size() <= settings.batch.max_bytes) {
      total += p.bytes.size();
      pieces.push_back(std::move(p));
      continue;
    }
    for (auto& part : SplitPiece(signal, p, settings.batch.max_bytes)) {
      total += part.bytes.size();
      pieces.push_back(std::move(part));
    }
  }
  // The reservation for the received bytes is swapped for the size of the pieces, and forcing
  // first keeps the count from dipping in between. For example, 1000 reserved and pieces of 1040
  // leave 40 more bytes held.
  budget.Force(total);
  budget.Release(reserved);
  batcher->Add(signal, std::move(pieces));
}

void Pipeline::Impl::waitForEntityID(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(pending_mu);
      // wait returns false when stop is requested, which ends the thread.
      if (!pending_cv.wait(lock, st, [this] { return !pending.empty(); })) return;
    }
    // Blocks on the cancellable context until the identifier is known; once Stop cancels, it
    // returns nothing.
    auto id = entity_id(ctx);
    if (!id) return;  // the pipeline is stopping
    std::deque<Pending> ready;
    {
      std::lock_guard lock(pending_mu);
      // Takes the whole queue at once so that forwarding runs without the lock; draining tells
      // Stop these requests are still in progress.
      ready.swap(pending);
      draining = true;
    }
    for (auto& p : ready) {
      // Pending keeps only the raw bytes, so each request is parsed again; if that fails, its
      // bytes are released without a drop being counted.
      auto req = ForwardRequest::Parse(p.signal, p.bytes);
      if (req) {
        forward(*req, *id, p.bytes.size());
      } else {
        budget.Release(p.bytes.size());
      }
    }
    {
      std::lock_guard lock(pending_mu);
      draining = false;
    }
    // Wakes Stop, which waits for pending to be empty and draining to be false.
    pending_cv.notify_all();
  }
}

void Pipeline::Impl::emitCounters(base::SysTime start) {
  for (Signal counted : {Signal::kLogs, Signal::kTraces, Signal::kMetrics}) {
    auto counts = counters[static_cast<int>(counted)].GetAll();
    if (counts.empty()) continue;
    // The counts re-enter as an ordinary metrics request, so they pass the same memory check and
    // identifier stamping; a refusal is only logged.
    grpc::Status s = Accept(Signal::kMetrics,
                            CounterRequest(counted, counts, settings.version, start, clock.Now()));
    if (!s.ok()) {
      log::Logger()->WithField("error", s.error_message()).Error("Failed to consume metrics");
    }
  }
}

base::Result<std::unique_ptr<Pipeline>> Pipeline::New(Settings settings, AccessTokenGetter token,
                                                      EntityIDGetter entity_id, base::Clock& clock,
                                                      const base::EnvLookup& env) {
  // Without an access token no pipeline is built.
  auto access = token();
  if (!access) return access.error().Wrap("failed to get access token");
  settings.exporter.access_token = *access;
  RouteProtobufLogs();

  // Settings may supply mem_total and cgroup_limit; otherwise they are read from /proc and the
  // cgroup tree, and a failed meminfo read leaves mem_total at 0.
  uint64_t mem_total = settings.mem_total.value_or(0);
  if (!settings.mem_total) {
    if (auto total = MemTotal()) mem_total = *total;
  }
  auto cgroup = settings.cgroup_limit ? settings.cgroup_limit : CgroupMemoryLimit();
  MemoryLimits limits = ComputeLimits(settings.memory_budget_mib, cgroup, mem_total);

  auto channel =
      grpcutil::NewConn(settings.exporter_host, settings.exporter_port, settings.exporter.insecure,
                        grpcutil::CloudChannelArguments(env));
  if (!channel) return channel.error().Wrap("failed to create the otel exporter");

  auto d = std::make_unique<Impl>(std::move(settings), clock, std::move(entity_id), limits);
  // Impl keeps this heap address when d moves into the Pipeline, so the references the lambdas
  // below capture stay valid until Stop joins the threads.
  Impl& s = *d;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  s.ctx = ctx;
  s.cancel = cancel;
  auto [probe, end_probe] = base::WithCancel(base::Context::Background(clock));
  // Ended before first use, so calls given probe never wait.
  end_probe();
  s.probe = probe;

  s.exporter = std::make_unique<Exporter>(s.settings.exporter, *channel, s.stats, s.budget, clock);
  s.batcher = std::make_unique<Batcher>(
      s.settings.batch, [&s](Batch b) { s.exporter->Enqueue(std::move(b)); }, clock);
  s.waiter = std::jthread([&s](std::stop_token st) { s.waitForEntityID(st); });
  const base::SysTime start = clock.Now();
  // start is fixed once, so every counter point reports cumulative counts since the pipeline was
  // created.
  s.counter_task = std::jthread([&s, start](std::stop_token) {
    sched::CheckTicker ticker(s.ctx, s.settings.counter_initial_delay, s.settings.counter_interval);
    while (ticker.Receive(s.ctx.token())) s.emitCounters(start);
  });
  s.receiver = std::make_unique<Receiver>(
      s.settings.receiver, s.budget, s.stats,
      [&s](Signal signal, std::string bytes) { return s.Accept(signal, std::move(bytes)); });
  // A receiver that fails to start does not fail New; the error is logged and then returned by
  // Stop.
  if (auto started = s.receiver->Start(); !started) {
    s.run_error = started.error();
    log::Logger()->WithError(started.error()).Error("Could not start the OTel pipeline");
  }
  // The provider holds accounting rather than Impl, so reading statistics does not depend on the
  // pipeline still existing.
  s.provider = std::make_shared<Impl::Provider>(s.accounting);
  diag::RegisterDataProvider(diag::kCategoryStatistics, s.provider);
  log::Logger()
      ->WithField("port", s.receiver->port())
      .WithField("exporter",
                 base::Sprintf("%s:%d", s.settings.exporter_host, s.settings.exporter_port))
      .WithField("memory_limit", static_cast<uint64_t>(limits.hard))
      .WithField("memory_soft_limit", static_cast<uint64_t>(limits.soft))
      .Debug("OTel pipeline created");
  return std::unique_ptr<Pipeline>(new Pipeline(std::move(d)));
}

Pipeline::Pipeline(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

Pipeline::~Pipeline() { (void)Stop(); }

base::Status Pipeline::Stop() {
  Impl& s = *d_;
  // call_once makes a second Stop, including the destructor's, skip the shutdown but still return
  // run_error.
  std::call_once(s.stop_once, [&s] {
    // One deadline covers both the wait for pending requests and the exporter's drain.
    const auto deadline = std::chrono::steady_clock::now() + s.settings.stop_timeout;
    // Nothing new comes in; calls in progress are answered.
    s.receiver->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    {
      // What waits for the entity identifier gets the rest of the time to be stamped.
      std::unique_lock lock(s.pending_mu);
      s.pending_cv.wait_until(lock, deadline, [&s] { return s.pending.empty() && !s.draining; });
    }
    // Cancelling lets the identifier wait and the ticker loop end; request_stop and the notify
    // wake a waiter idle on the condition variable, so both threads can be joined.
    s.cancel();
    s.waiter.request_stop();
    s.pending_cv.notify_all();
    if (s.waiter.joinable()) s.waiter.join();
    if (s.counter_task.joinable()) s.counter_task.join();
    // Requests still waiting for the identifier are counted as shutdown drops, and their bytes are
    // released.
    for (auto& p : s.pending) {
      s.stats.Dropped(p.signal, Drop::kShutdown, p.items);
      s.budget.Release(p.bytes.size());
    }
    s.pending.clear();
    s.batcher->Stop();
    // The exporter is drained only after the batcher has stopped; whatever is still queued or
    // retrying at the deadline is dropped by the exporter's Stop.
    if (!s.exporter->Drain(deadline)) {
      log::Logger()->Warn("The OTel pipeline could not export everything it held before stopping");
    }
    s.exporter->Stop();
  });
  // run_error is returned on every call, not only the first.
  if (s.run_error) return *s.run_error;
  return {};
}

int Pipeline::port() const { return d_->receiver->port(); }
const Stats& Pipeline::stats() const { return d_->stats; }
// Indexed by the signal's numeric value, as in forward.
const Counters& Pipeline::counters(Signal s) const { return d_->counters[static_cast<int>(s)]; }
size_t Pipeline::BytesHeld() const { return d_->budget.Held(); }
const MemoryLimits& Pipeline::limits() const { return d_->budget.limits(); }

}  // namespace orvix::otel::pipeline
