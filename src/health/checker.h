// The health checker: records every status change of a plugin instance (in the store and as a
// metric), polls the instances whose starter asks for a "health" watchdog with a health-check
// request every minute, and records their answers, or that they did not answer.
//
//   Checker checker({.ctx = service_ctx, .requests = &plugins, .metrics = &relay, ...});
//   checker.Start(plugin, instance);   // polls: first after 5 s, then every 60 s
//   relay: content type "health-check-response" -> checker.HandleHealthCheckResponse(...)
//   checker.Stop(plugin, instance);
#ifndef ORVIX_HEALTH_CHECKER_H_
#define ORVIX_HEALTH_CHECKER_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "health/status.h"
#include "health/store.h"
#include "health/ticker.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "sluice/messages.h"
#include "vellum/vellum.h"

namespace orvix::health {

// Delivery of a message to one plugin instance (the plugin service).
class InternalMessageSender {
 public:
  virtual ~InternalMessageSender() = default;
  virtual base::Status SendMessageToPlugin(const base::Context& ctx,
                                           const vellum::VellumMessage& msg,
                                           const base::ComponentID& plugin,
                                           const base::InstanceID& instance) = 0;
};

inline constexpr char kNotRespondingMessage[] =
    "Health check response could not be received after sending %d requests to plugin";
inline constexpr char kRequestFailedMessage[] = "Health check request could not be sent to plugin";

struct CheckerOptions {
  // The plugin service's context: polls end with it. Its clock stamps the statuses.
  base::Context ctx = base::Context::Background();
  InternalMessageSender* requests = nullptr;
  // Where status metrics go (the relay's telemetry route). Null while the agent has no
  // telemetry: no metric is sent and one info line says so.
  sluice::MessageSender* metrics = nullptr;
  sluice::ClientIDSource* ids = nullptr;
  std::shared_ptr<Store> store;
  TickerRunner tickers;
  std::string hostname;
  base::Duration first_poll = std::chrono::seconds(5);
  base::Duration poll_interval = std::chrono::seconds(60);
  base::Duration request_timeout = std::chrono::seconds(30);
  base::Duration metric_timeout = std::chrono::seconds(10);
  // Recorded statuses waiting to be sent as metrics; beyond this the oldest are dropped.
  size_t max_pending_metrics = 1024;
};

// The OTLP request of one status: the gauges "zolt.orvix.plugin.healthy" and
// "zolt.orvix.plugin.status" with the instance's attributes, stamped `time_unix_nano`.
opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest StatusMetric(
    const std::string& client_id, const std::string& hostname, const base::ComponentID& plugin,
    const base::InstanceID& instance, int code, const std::string& message,
    uint64_t time_unix_nano);

class Checker {
 public:
  explicit Checker(CheckerOptions options);
  // Stops every poll and waits for it.
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts polling the instance; a poll already running for it is stopped first.
  void Start(const base::ComponentID& plugin, const base::InstanceID& instance);
  // Stops polling the instance, waits for its task and forgets its counter.
  void Stop(const base::ComponentID& plugin, const base::InstanceID& instance);
  void StopAll();

  // Records the status in the store and queues it to be sent as a metric: a slow or unreachable
  // telemetry route never delays the caller (a plugin start, a plugin's health answer).
  void SetHealthInfo(const HealthInfo& info);
  // An instance's answer ("health-check-response"), identified by the headers the local server
  // sets. Fails, changing nothing, on a missing or invalid identity or an undecodable payload.
  base::Status HandleHealthCheckResponse(const vellum::VellumHeaders& headers,
                                         const vellum::Payload& payload);
  base::Status SendHealthStatusMetric(const base::ComponentID& plugin,
                                      const base::InstanceID& instance, int code,
                                      const std::string& message);
  // False while there is no telemetry route.
  bool SendsMetrics() const { return o_.metrics != nullptr; }

  std::string GetInstanceHealthInfo(const base::ComponentID& plugin,
                                    const base::InstanceID& instance) const {
    return o_.store->GetInstanceHealthInfo(plugin, instance);
  }
  int64_t GetInstancePid(const base::ComponentID& plugin, const base::InstanceID& instance) const {
    return o_.store->GetInstancePid(plugin, instance);
  }
  void UpdatePreviousStatuses(const InstanceSet& current) {
    o_.store->UpdatePreviousStatuses(current);
  }
  Store& store() { return *o_.store; }
  const std::shared_ptr<Store>& shared_store() const { return o_.store; }

 private:
  struct Poll {
    base::CancelFunc cancel;
    std::jthread task;
  };

  void poll(const base::Context& ctx, const base::ComponentID& plugin,
            const base::InstanceID& instance);
  void setStatusIfNotResponding(const base::ComponentID& plugin, const base::InstanceID& instance);
  void sendHealthCheckRequest(const base::Context& ctx, const base::ComponentID& plugin,
                              const base::InstanceID& instance);
  // A status stamped now, with the process id the store holds.
  HealthInfo statusNow(const base::ComponentID& plugin, const base::InstanceID& instance, int code,
                       std::string message) const;
  int64_t nowUnix() const;
  void sendQueuedMetrics(std::stop_token stop);
  base::Status sendMetric(const base::Context& parent, const HealthInfo& info);

  const CheckerOptions o_;
  std::once_flag registered_;
  std::once_flag no_metrics_said_;
  // Serialises Start, Stop and StopAll, which wait for poll tasks without holding mtx_.
  std::mutex start_stop_mu_;

  mutable std::shared_mutex mtx_;
  std::map<base::ComponentID, std::map<base::InstanceID, int>> counters_;
  std::map<base::ComponentID, std::map<base::InstanceID, std::unique_ptr<Poll>>> polls_;

  // The metric queue and its task (only with a telemetry route); the task's sends end with the
  // checker.
  base::Context metric_ctx_ = base::Context::Background();
  base::CancelFunc metric_cancel_;
  std::mutex metric_mu_;
  std::condition_variable_any metric_cv_;
  std::deque<HealthInfo> metric_queue_;
  std::jthread metric_task_;
};

}  // namespace orvix::health

#endif  // ORVIX_HEALTH_CHECKER_H_
