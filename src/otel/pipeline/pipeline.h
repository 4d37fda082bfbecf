// The embedded telemetry pipeline: plugins send OTLP/gRPC to a loopback receiver; the pipeline
// limits the memory it holds, stamps every resource with the agent's entity identifier (and the
// host-name override), counts what each plugin instance sent, batches, and exports to the cloud
// with the access token. A counter receiver turns the per-instance counts into metrics that take
// the same way.
//
//   receiver -> memory budget -> orvix (stamp, count; waits for the entity id) -> batch -> exporter
//
// A sender is acknowledged as soon as its request is validated and admitted; from then on the data
// is held within the budget until it is exported or dropped (and counted).
#ifndef ORVIX_OTEL_PIPELINE_PIPELINE_H_
#define ORVIX_OTEL_PIPELINE_PIPELINE_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/status.h"
#include "diag/registry.h"
#include "otel/pipeline/batcher.h"
#include "otel/pipeline/budget.h"
#include "otel/pipeline/exporter.h"
#include "otel/pipeline/receiver.h"
#include "otel/pipeline/stats.h"

namespace orvix::otel::pipeline {

// Every setting of the pipeline; the defaults are those of the agent.
struct Settings {
  ReceiverOptions receiver;
  // The exporter's endpoint (host and port), TLS switch and compression; the token is filled in
  // by New from the getter.
  std::string exporter_host;
  int exporter_port = 443;
  ExporterOptions exporter;
  Batcher::Options batch;
  uint64_t memory_budget_mib = 64;
  // Taken from the control group and /proc when not given (tests give them).
  std::optional<uint64_t> cgroup_limit;
  std::optional<uint64_t> mem_total;
  std::string override_hostname;
  std::string version;
  // The counter receiver: first emission after `counter_initial_delay`, then every
  // `counter_interval`.
  base::Duration counter_interval = std::chrono::minutes(1);
  base::Duration counter_initial_delay = std::chrono::seconds(30);
  // How long Stop may spend exporting what is held before it cancels the rest.
  base::Duration stop_timeout = std::chrono::seconds(5);
};

using AccessTokenGetter = std::function<base::Result<std::string>()>;
using EntityIDGetter = std::function<base::Result<std::string>(const base::Context&)>;

// The instrumentation scope of the counter metrics.
inline constexpr char kCounterScope[] = "qv.orvix.pipeline.telemetrycounter";

class Pipeline {
 public:
  // Reads the access token ("failed to get access token: ..."), builds the stages and starts the
  // receiver. A receiver that cannot bind does not fail New: it is logged as "Could not start the
  // OTel pipeline" and Stop returns it.
  static base::Result<std::unique_ptr<Pipeline>> New(Settings settings, AccessTokenGetter token,
                                                     EntityIDGetter entity_id,
                                                     base::Clock& clock = base::SystemClock(),
                                                     const base::EnvLookup& env = base::LookupEnv);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Stops accepting, exports what is held for up to the stop timeout, then cancels and counts
  // what is left as dropped. Returns the receiver's start error, if there was one.
  base::Status Stop();

  // The receiver's port (0 when it did not start).
  int port() const;
  const Stats& stats() const;
  const Counters& counters(Signal s) const;
  size_t BytesHeld() const;
  const MemoryLimits& limits() const;

 private:
  struct Impl;
  explicit Pipeline(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> d_;
};

}  // namespace orvix::otel::pipeline

#endif  // ORVIX_OTEL_PIPELINE_PIPELINE_H_
