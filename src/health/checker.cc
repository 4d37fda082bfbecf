/*
 * Keeps the health status of plugin instances. Each started instance gets a poll task that sends
 * an empty health-check request on each tick and counts the requests sent since its last answer;
 * answers reset the count. Every status goes to the store and, when a telemetry sender exists,
 * onto a bounded queue that one background thread drains as OTLP gauge requests. mtx_ guards the
 * counters and the poll map, metric_mu_ guards the queue, and start_stop_mu_ serialises Start,
 * Stop and StopAll, which join poll tasks outside mtx_.
 */
#include "health/checker.h"

#include <algorithm>

#include "base/strings.h"
#include "diag/registry.h"
#include "log/logger.h"
#include "orvix-client/messages/health_check.pb.h"
#include "sched/task.h"
#include "vellum/headers.h"

namespace orvix::health {
namespace {

namespace otlp = opentelemetry::proto;

void AddAttribute(otlp::metrics::v1::NumberDataPoint* point, const std::string& key,
                  const std::string& value) {
  auto* kv = point->add_attributes();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(value);
}

// Used only for the debug line that logs a status update.
nlohmann::json StatusFields(const HealthInfo& info) {
  return {{"plugin_id", info.plugin_id.str()},
          {"instance_id", info.instance_id.str()},
          {"status_code", info.status_code},
          {"status_message", info.message},
          {"start_time", info.start_time},
          {"update_time", info.update_time},
          {"pid", info.pid}};
}

}  // namespace

// Builds one resource with one scope holding two gauges, each with a single data point; both
// points carry the same timestamp and the same six attributes.
otlp::collector::metrics::v1::ExportMetricsServiceRequest StatusMetric(
    const std::string& client_id, const std::string& hostname, const base::ComponentID& plugin,
    const base::InstanceID& instance, int code, const std::string& message,
    uint64_t time_unix_nano) {
  otlp::collector::metrics::v1::ExportMetricsServiceRequest req;
  auto* resource = req.add_resource_metrics();
  // Calling mutable_resource makes the resource present, though empty, in the encoded request.
  resource->mutable_resource();
  auto* scope = resource->add_scope_metrics();
  scope->mutable_scope()->set_name("qv.orvix.plugin");
  // Captures scope by reference, and each call appends one metric to it.
  auto gauge = [&](const char* name, const char* description, int64_t value) {
    auto* metric = scope->add_metrics();
    metric->set_name(name);
    metric->set_description(description);
    auto* point = metric->mutable_gauge()->add_data_points();
    point->set_time_unix_nano(time_unix_nano);
    point->set_as_int(value);
    AddAttribute(point, "qv.orvix.client.id", client_id);
    AddAttribute(point, "qv.orvix.plugin.name", plugin.str());
    AddAttribute(point, "qv.orvix.plugin.instance-name", instance.str());
    AddAttribute(point, "qv.orvix.plugin.status.name", StatusCodeText(code));
    AddAttribute(point, "qv.orvix.plugin.status.message", message);
    AddAttribute(point, "host.name", hostname);
  };
  gauge("zolt.orvix.plugin.healthy", "Whether the plugin is healthy (0) or not (1)",
        CountsAsHealthy(code) ? 1 : 0);
  gauge("zolt.orvix.plugin.status", "Health status of the plugin", code);
  return req;
}

// Without a telemetry sender no queue thread exists, so metric_task_ is not joinable and the
// destructor skips the shutdown below. The metric context is a child of o_.ctx so the destructor
// can cancel a send that is in flight.
Checker::Checker(CheckerOptions options) : o_(std::move(options)) {
  if (o_.metrics == nullptr) return;
  auto [ctx, cancel] = base::WithCancel(o_.ctx);
  metric_ctx_ = ctx;
  metric_cancel_ = cancel;
  // Started last, once metric_ctx_ is set, because the thread reads it.
  metric_task_ = std::jthread([this](std::stop_token stop) { sendQueuedMetrics(stop); });
}

Checker::~Checker() {
  // Runs first so no poll task can queue another status while the metric thread shuts down.
  StopAll();
  if (metric_task_.joinable()) {
    metric_task_.request_stop();
    // Cancels a send in progress; request_stop alone would only wake a thread that is waiting.
    metric_cancel_();
    metric_task_.join();
  }
}

void Checker::sendQueuedMetrics(std::stop_token stop) {
  while (true) {
    HealthInfo info;
    {
      std::unique_lock lock(metric_mu_);
      // The wait returns false only when a stop is requested and the queue is empty, so after a
      // stop the entries still queued are taken and their sends run against the cancelled metric
      // context.
      if (!metric_cv_.wait(lock, stop, [this] { return !metric_queue_.empty(); })) return;
      info = std::move(metric_queue_.front());
      metric_queue_.pop_front();
    }
    // Sent outside metric_mu_ so a slow route never blocks SetHealthInfo.
    base::Status s = sendMetric(metric_ctx_, info);
    if (s) continue;
    // Failures during shutdown are logged at info, not as errors.
    if (o_.ctx.Done() || stop.stop_requested()) {
      log::Logger()
          ->WithField("reason", s.error().Text())
          .Info("Plugin health status as OTel metric not sent. Closing service");
    } else {
      log::Logger()->WithError(s.error()).Error(
          "Failed to send plugin health status as OTel metric");
    }
  }
}

int64_t Checker::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(o_.ctx.clock().Now().time_since_epoch())
      .count();
}

// start_time and update_time both get the same whole-second value from the context's clock.
HealthInfo Checker::statusNow(const base::ComponentID& plugin, const base::InstanceID& instance,
                              int code, std::string message) const {
  const int64_t now = nowUnix();
  return {.plugin_id = plugin,
          .instance_id = instance,
          .status_code = code,
          .start_time = now,
          .update_time = now,
          .pid = o_.store->GetInstancePid(plugin, instance),
          .message = std::move(message)};
}

// The old poll is taken out under mtx_ but its map slot is overwritten later, and the instance's
// counter is kept across the restart. Cancelling and joining happen outside mtx_, because the poll
// task takes mtx_ itself and joining while holding it could deadlock.
void Checker::Start(const base::ComponentID& plugin, const base::InstanceID& instance) {
  std::lock_guard serial(start_stop_mu_);
  std::unique_ptr<Poll> replaced;
  {
    std::unique_lock lock(mtx_);
    if (auto p = polls_.find(plugin); p != polls_.end()) {
      if (auto i = p->second.find(instance); i != p->second.end()) replaced = std::move(i->second);
    }
  }
  // The poll it replaces ends before the new one begins.
  if (replaced) {
    replaced->cancel();
    if (replaced->task.joinable()) replaced->task.join();
  }
  // Each poll gets its own child context, so stopping one instance leaves the others running,
  // while cancelling o_.ctx ends all of them.
  auto [ctx, cancel] = base::WithCancel(o_.ctx);
  auto next = std::make_unique<Poll>();
  next->cancel = cancel;
  // plugin and instance are copied into the task so it does not refer to the caller's arguments.
  next->task = sched::Run([this, ctx = ctx, plugin, instance] { poll(ctx, plugin, instance); },
                          {sched::WithFuncName("health checker")});
  {
    std::unique_lock lock(mtx_);
    polls_[plugin][instance] = std::move(next);
  }
  // On the first Start only, the store is registered as a diagnostics provider through a weak_ptr,
  // so the registry does not keep the store alive.
  std::call_once(registered_, [this] {
    diag::RegisterDataProvider(diag::kCategoryPlugins,
                               std::weak_ptr<const diag::DataEntryProvider>(o_.store));
  });
}

// Stopping an unknown instance only clears its counter. A plugin whose last instance goes is
// removed from polls_.
void Checker::Stop(const base::ComponentID& plugin, const base::InstanceID& instance) {
  std::lock_guard serial(start_stop_mu_);
  std::unique_ptr<Poll> poll;
  {
    std::unique_lock lock(mtx_);
    if (auto p = polls_.find(plugin); p != polls_.end()) {
      if (auto i = p->second.find(instance); i != p->second.end()) {
        poll = std::move(i->second);
        p->second.erase(i);
      }
      if (p->second.empty()) polls_.erase(p);
    }
  }
  if (poll) {
    poll->cancel();
    if (poll->task.joinable()) poll->task.join();
  }
  // After the task has ended, which might have counted a last request.
  std::unique_lock lock(mtx_);
  if (auto p = counters_.find(plugin); p != counters_.end()) {
    p->second.erase(instance);
    if (p->second.empty()) counters_.erase(p);
  }
}

// Cancelling every poll before joining any lets all tasks end at the same time, so the total wait
// is about that of the slowest task and not the sum of them all.
void Checker::StopAll() {
  std::lock_guard serial(start_stop_mu_);
  std::map<base::ComponentID, std::map<base::InstanceID, std::unique_ptr<Poll>>> polls;
  {
    std::unique_lock lock(mtx_);
    polls.swap(polls_);
  }
  for (auto& [plugin, instances] : polls) {
    for (auto& [instance, poll] : instances) poll->cancel();
  }
  for (auto& [plugin, instances] : polls) {
    for (auto& [instance, poll] : instances) {
      if (poll->task.joinable()) poll->task.join();
    }
  }
  std::unique_lock lock(mtx_);
  // Cleared only after every task has ended, since a task could still write its counter.
  counters_.clear();
}

void Checker::poll(const base::Context& ctx, const base::ComponentID& plugin,
                   const base::InstanceID& instance) {
  // The ticker fires first after first_poll and then every poll_interval. The loop ends when
  // Receive returns false or the poll's context is done.
  auto ticker = o_.tickers(ctx, o_.first_poll, o_.poll_interval);
  while (ticker->Receive(ctx.token())) {
    if (ctx.Done()) break;
    // The previous requests are checked before the next one is sent.
    setStatusIfNotResponding(plugin, instance);
    sendHealthCheckRequest(ctx, plugin, instance);
  }
}

void Checker::setStatusIfNotResponding(const base::ComponentID& plugin,
                                       const base::InstanceID& instance) {
  int count = 0;
  {
    std::shared_lock lock(mtx_);
    if (auto p = counters_.find(plugin); p != counters_.end()) {
      if (auto i = p->second.find(instance); i != p->second.end()) count = i->second;
    }
  }
  // count is the number of requests sent since the last answer. Ticks 1 to 3 send requests and
  // bring it to 3; at tick 4, 3 > 2 records not-responding, and every later tick records it again
  // until an answer arrives. The message always says 3.
  if (count > 2) {
    SetHealthInfo(statusNow(plugin, instance, static_cast<int>(StatusCode::kNotResponding),
                            base::Sprintf(kNotRespondingMessage, 3)));
  }
}

void Checker::sendHealthCheckRequest(const base::Context& ctx, const base::ComponentID& plugin,
                                     const base::InstanceID& instance) {
  log::Logger()
      ->WithField("plugin_id", plugin.str())
      .WithField("instance_id", instance.str())
      .Debug("Sending health check request");
  std::string payload;
  if (!quorvane::orvixclient::messages::HealthCheckRequest().SerializeToString(&payload)) {
    log::Logger()->Error("Failed to marshal HealthCheckRequest message");
    return;
  }
  vellum::VellumMessage msg;
  sluice::AppendDefaultHeaders(msg.Headers, vellum::kHealthCheckRequest);
  msg.Message = vellum::Payload(std::move(payload));

  // Each request gets its own timeout under the poll's context; CancelOnExit releases it on every
  // return path.
  auto [request_ctx, cancel] = base::WithTimeout(ctx, o_.request_timeout);
  base::CancelOnExit release(cancel);
  base::Status sent = o_.requests->SendMessageToPlugin(request_ctx, msg, plugin, instance);
  // Polling of this instance was stopped meanwhile: the failure is ours, not the plugin's.
  if (!sent && ctx.Done()) return;
  {
    std::unique_lock lock(mtx_);
    int& counter = counters_[plugin][instance];
    // A sent request raises the count. A failed send resets it to 0 and is recorded as a failed
    // health check, so not-responding counting starts over.
    counter = sent ? counter + 1 : 0;
  }
  if (!sent) {
    log::Logger()->WithError(sent.error()).Warn("Failed to send health check request.");
    SetHealthInfo(statusNow(plugin, instance, static_cast<int>(StatusCode::kHealthcheckFailed),
                            kRequestFailedMessage));
  }
}

void Checker::SetHealthInfo(const HealthInfo& info) {
  log::Logger()
      ->WithField("plugin-id", info.plugin_id.str())
      .WithField("instance-id", info.instance_id.str())
      .WithField("status", StatusFields(info))
      .Debug("Updating plugin health status");
  // The store is updated before the metric is queued, so the status is stored even when no metric
  // can be sent.
  o_.store->SetHealthInfo(info);
  if (!SendsMetrics()) {
    // Logged once for each checker, whatever the number of updates.
    std::call_once(no_metrics_said_, [] {
      log::Logger()->Info(
          "Plugin health statuses are not sent as metrics: the agent has no telemetry route");
    });
    return;
  }
  {
    std::lock_guard lock(metric_mu_);
    // The cap is at least 1. With max_pending_metrics 0, the one waiting entry is dropped for the
    // new one, so the newest status always waits. With 1024, the 1025th status pushes out the
    // oldest.
    if (metric_queue_.size() >= std::max<size_t>(o_.max_pending_metrics, 1)) {
      log::Logger()
          ->WithField("plugin-id", metric_queue_.front().plugin_id.str())
          .WithField("instance-id", metric_queue_.front().instance_id.str())
          .Debug("Dropping the oldest plugin health status waiting to be sent as a metric");
      metric_queue_.pop_front();
    }
    metric_queue_.push_back(info);
  }
  metric_cv_.notify_one();
}

// Sends at once on the caller's thread and skips both the store and the queue. It uses o_.ctx, so
// the destructor's cancel does not reach it; the time fields and pid of the info are left at their
// defaults.
base::Status Checker::SendHealthStatusMetric(const base::ComponentID& plugin,
                                             const base::InstanceID& instance, int code,
                                             const std::string& message) {
  return sendMetric(
      o_.ctx,
      {.plugin_id = plugin, .instance_id = instance, .status_code = code, .message = message});
}

// The timestamp is taken at send time from the context's clock in nanoseconds, not from the info's
// times. The client ID is empty when no ID source is set.
base::Status Checker::sendMetric(const base::Context& parent, const HealthInfo& info) {
  if (o_.metrics == nullptr) return base::Error("the agent has no telemetry route");
  const base::ComponentID& plugin = info.plugin_id;
  const base::InstanceID& instance = info.instance_id;
  const int code = info.status_code;
  const std::string& message = info.message;
  const uint64_t now_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(o_.ctx.clock().Now().time_since_epoch())
          .count());
  auto req = StatusMetric(o_.ids != nullptr ? o_.ids->ClientID() : std::string(), o_.hostname,
                          plugin, instance, code, message, now_ns);
  log::Logger()
      ->WithField("plugin-id", plugin.str())
      .WithField("instance-id", instance.str())
      .WithField("metric", log::Value::OfLazy([req] { return req.ShortDebugString(); }))
      .Debug("Sending plugin health status as OTel metric");
  std::string payload;
  if (!req.SerializeToString(&payload)) return base::Error("failed to encode the status metric");
  vellum::VellumMessage msg;
  // The content type marks the payload as OTLP metrics for the receiving route.
  msg.Headers.AppendValue(vellum::kContentType, vellum::kOtelMetrics);
  msg.Message = vellum::Payload(std::move(payload));
  auto [ctx, cancel] = base::WithTimeout(parent, o_.metric_timeout);
  base::CancelOnExit release(cancel);
  return o_.metrics->Send(ctx, std::move(msg));
}

// The headers, their parsing and the payload are checked in that order, and each failure returns
// before any state changes.
base::Status Checker::HandleHealthCheckResponse(const vellum::VellumHeaders& headers,
                                                const vellum::Payload& payload) {
  auto plugin_text = headers.GetValue(vellum::kPluginID);
  if (!plugin_text) {
    return base::Errorf("unable to handle HealthCheckResponse because %v header is missing: %w",
                        vellum::kPluginID, plugin_text.error());
  }
  auto instance_text = headers.GetValue(vellum::kPluginInstanceID);
  if (!instance_text) {
    return base::Errorf("unable to handle HealthCheckResponse because %v header is missing: %w",
                        vellum::kPluginInstanceID, instance_text.error());
  }
  log::Logger()
      ->WithField("plugin_id", *plugin_text)
      .WithField("instance_id", *instance_text)
      .Debug("Received health check response");
  auto plugin = base::ComponentID::Parse(*plugin_text);
  if (!plugin) {
    return base::Errorf("received message has invalid value for %v header: %v: %w",
                        vellum::kPluginID, *plugin_text, plugin.error());
  }
  auto instance = base::InstanceID::Parse(*instance_text);
  if (!instance) {
    return base::Errorf("received message has invalid value for %v header: '%v': %w",
                        vellum::kPluginInstanceID, *instance_text, instance.error());
  }
  quorvane::orvixclient::messages::HealthCheckResponse answer;
  if (!answer.ParseFromArray(payload.view().data(), static_cast<int>(payload.size()))) {
    return base::Errorf(
        "failed to unmarshal HealthCheckResponse message from '%v' instance '%v': %w",
        plugin->str(), instance->str(), base::Error("cannot parse invalid wire-format data"));
  }
  {
    std::unique_lock lock(mtx_);
    // Only an existing counter is reset; an answer from an instance that is not polled creates
    // none.
    if (auto p = counters_.find(*plugin); p != counters_.end()) {
      if (auto i = p->second.find(*instance); i != p->second.end()) i->second = 0;
    }
  }
  // The counter is reset before the status is recorded, so the next tick of the poll sees 0.
  SetHealthInfo(statusNow(*plugin, *instance, static_cast<int>(answer.status_code()),
                          answer.status_message()));
  return {};
}

}  // namespace orvix::health
