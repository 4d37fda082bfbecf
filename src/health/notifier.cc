/*
 * Runs two periodic background tasks over the health store. Notifier takes the statuses recorded
 * since its last tick and sends them all as one NotifyPluginsHealth client message, putting them
 * back into the store when the send fails. MetricSender reads a copy of the whole cache at every
 * tick and sends each instance's status as a metric through the Checker. Each class runs at most
 * one task at a time under its mutex, on a child context that Stop cancels before joining.
 */
#include "health/notifier.h"

#include "log/logger.h"
#include "orvix-service/messages/plugins_health.pb.h"
#include "sched/task.h"
#include "vellum/headers.h"

namespace orvix::health {

namespace msgs = quorvane::orvix::service::contract::internal::messages;

// One PluginHealthInfo per instance, in map order (plugin id, then instance id). The int code is
// cast into the enum unchecked, so codes without a name go out as their numbers.
std::string EncodeNotification(const HealthMap& statuses) {
  msgs::NotifyPluginsHealth n;
  for (const auto& [plugin, instances] : statuses) {
    for (const auto& [instance, r] : instances) {
      auto* info = n.add_plugins();
      info->set_plugin_id(plugin.str());
      info->set_plugin_instance_id(instance.str());
      info->set_status_message(r->message);
      info->set_start_time_unix(r->start_time);
      info->set_status_code(static_cast<msgs::PluginHealthInfo::StatusCode>(r->status_code));
      info->set_update_time_unix(r->update_time);
      info->set_plugin_instance_pid(r->pid);
    }
  }
  return n.SerializeAsString();
}

Notifier::Notifier(std::shared_ptr<Store> store, sluice::ClientMessageSender& sender,
                   TickerRunner tickers)
    : store_(std::move(store)), sender_(sender), tickers_(std::move(tickers)) {}

void Notifier::Start(const base::Context& ctx, base::Duration interval) {
  std::lock_guard lock(mu_);
  // A Start while the task exists does nothing, even with another interval; after Stop the joined
  // thread is not joinable, so Start can run again.
  if (task_.joinable()) return;
  // The child context lets Stop end the task without cancelling the caller's context.
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  task_ = sched::Run([this, child = child, interval] { run(child, interval); },
                     {sched::WithFuncName("health notifier")});
}

void Notifier::Stop() {
  std::lock_guard lock(mu_);
  if (!task_.joinable()) return;
  // Cancelling first makes Receive, which waits on the child context's token, return false so the
  // loop ends and the join can finish.
  cancel_();
  task_.join();
}

void Notifier::run(const base::Context& ctx, base::Duration interval) {
  // First tick after one interval, then one per interval; the test expects 10 s for both.
  auto ticker = tickers_(ctx, interval, interval);
  while (ticker->Receive(ctx.token())) notify(ctx);
  log::Logger()->Debug("Stopping plugin instance health notifier");
}

void Notifier::notify(const base::Context& ctx) {
  // Taking the statuses clears them, so each status is sent once unless it is put back after a
  // failure.
  HealthMap statuses = store_->GetAndClearAllHealthInfo();
  if (statuses.empty()) {
    log::Logger()->Debug(
        "Not sending plugin health notification because there is no new data available");
    return;
  }
  std::string payload = EncodeNotification(statuses);
  if (auto s = sender_.SendClientMessage(ctx, std::move(payload), vellum::kNotifyPluginsHealth);
      !s) {
    log::Logger()->WithError(s.error()).Warn("Failed to send plugin health notification");
    // The cloud would keep a stale status until the instance changes again.
    store_->PutBack(statuses);
  }
}

MetricSender::MetricSender(Checker& checker, TickerRunner tickers, base::Duration interval)
    : checker_(checker), tickers_(std::move(tickers)), interval_(interval) {}

// Same single-task rule as Notifier::Start, with the interval fixed at construction (60 s by
// default).
void MetricSender::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return;
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  task_ = sched::Run([this, child = child] { run(child); },
                     {sched::WithFuncName("health metric sender")});
}

void MetricSender::Stop() {
  std::lock_guard lock(mu_);
  if (!task_.joinable()) return;
  cancel_();
  task_.join();
}

void MetricSender::run(const base::Context& ctx) {
  auto ticker = tickers_(ctx, interval_, interval_);
  while (ticker->Receive(ctx.token())) {
    // Without a telemetry route there is nothing to send to; the checker said so once.
    if (!checker_.SendsMetrics()) continue;
    // Iterates a copy of the cache, so a status recorded during the round is sent at the next
    // tick.
    for (const auto& [plugin, instances] : checker_.store().GetAllCacheHealthInfo()) {
      for (const auto& [instance, r] : instances) {
        // Leaves only the inner loop; each remaining plugin's loop then breaks at once, and
        // Receive ends the run.
        if (ctx.Done()) break;
        if (auto s = checker_.SendHealthStatusMetric(plugin, instance, r->status_code, r->message);
            !s) {
          // A failed metric is logged at info and does not stop the round; the next tick sends it
          // again.
          log::Logger()
              ->WithField("pluginID", plugin.str())
              .WithField("instanceID", instance.str())
              .WithField("healthInfo", StatusCodeText(r->status_code))
              .WithError(s.error())
              .Info("Cannot send cached status as metric");
        }
      }
    }
  }
  log::Logger()->Debug("Stopping plugin instance health notifier");
}

}  // namespace orvix::health
