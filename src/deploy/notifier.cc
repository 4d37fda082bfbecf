/*
 * Encodes deployment statuses and the installed-plugin list as protobuf messages and sends them
 * through a caller-supplied function. DeployedPluginsNotifier holds one mutex across each whole
 * send, so messages go out one at a time in call order, and works on its own context derived from
 * the parent so Stop can end sends without cancelling the parent. A failed send arms a single
 * delayed Notify on the scheduler; that retry resends the current plugin list, read fresh from the
 * InstalledPluginsSource.
 */
#include "deploy/notifier.h"

#include <map>

#include "base/strings.h"
#include "log/logger.h"
#include "orvix-service/messages/deployed_plugins.pb.h"
#include "orvix-service/messages/deployment_status.pb.h"
#include "vellum/headers.h"

namespace orvix::deploy {
namespace {

namespace pb = ::quorvane::orvix::service::contract::internal::messages;

// Protobuf text fields carry UTF-8 only; what is not is replaced rather than dropping the
// message or stopping the agent.
std::string ValidText(std::string_view text, std::string_view field) {
  // ToValidUTF8 reports through `replaced` whether anything was substituted, so valid text passes
  // through with no log entry.
  bool replaced = false;
  std::string out = base::ToValidUTF8(text, &replaced);
  if (replaced) {
    log::Logger()
        ->WithField("field", std::string(field))
        .WithField("text", out)
        .Warn("Deployment notification text is not valid UTF-8; invalid bytes were replaced");
  }
  return out;
}

class DeployedPluginsNotifier : public Notifier {
 public:
  DeployedPluginsNotifier(const base::Context& parent, InstalledPluginsSource* plugins,
                          ClientMessageSendFn sender, base::Duration retry_delay)
      : plugins_(plugins), sender_(std::move(sender)), retry_delay_(retry_delay) {
    auto [ctx, cancel] = base::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    scheduler_ = std::make_unique<sched::Scheduler>(ctx_);
  }
  ~DeployedPluginsNotifier() override { Stop(); }

  void NotifyOne(const base::ComponentID& id, DeploymentStatus status,
                 std::string_view text) override {
    std::lock_guard lock(mu_);
    if (exiting_) return;
    // Sanitised here so the log line below shows the same text; StatusesMsg sanitises again, which
    // then finds nothing to replace and logs no second warning.
    const std::string msg = ValidText(text, "msg");
    notifyMsg(vellum::kDeploymentStatuses, StatusesMsg(id, status, msg),
              base::Sprintf("{component_id:%s status:%d (%s) msg:%s}", id.str(),
                            static_cast<int>(status), DeploymentStatusName(status), msg));
  }

  void Notify() override {
    std::lock_guard lock(mu_);
    if (exiting_) return;
    ComponentsSlice plugins;
    // With no source the list is still sent, empty, rather than skipped.
    if (plugins_ != nullptr) plugins = plugins_->InstalledPlugins(/*newest_only=*/true).first;
    notifyMsg(vellum::kNotifyDeployedPlugins, DeployedPluginsMsg(plugins), ComponentsText(plugins));
  }

  void Stop() override {
    // Cancelled before the flag is checked so even a repeated Stop, such as the one from the
    // destructor, leaves the context ended; only the first call stops the scheduler.
    cancel_();
    if (exiting_.exchange(true)) return;
    scheduler_->Stop();
    log::Logger()->Debug("Deployment notifier closed");
  }

 private:
  // Holding mu_.
  void notifyMsg(const std::string& content_type, std::string payload, const std::string& shown) {
    // A message that reaches this point after the context ended is dropped, not sent.
    if (ctx_.Done()) {
      log::Logger()->Debug("Sending notify msg canceled. Deployment service is terminating");
      return;
    }
    log::Logger()
        ->WithField("contentType", content_type)
        .WithField("msg", shown)
        .Debug("notifyMsg");
    if (auto s = sender_(ctx_, std::move(payload), content_type); !s) {
      log::Logger()
          ->WithField("content_type", content_type)
          .WithError(s.error())
          .Warn("Sending message failed");
      // Only the first failure ever schedules; later failures, including a failed retry, only log.
      if (!scheduled_) {
        log::Logger()->WithField("content_type", content_type).Debug("Scheduling a retry");
        // The retry resends the list, which also carries what a lost status would have said
        // about the installed plugins.
        scheduler_->Once(
            retry_delay_, [this](const base::Context&) { Notify(); }, "notify deployed plugins");
        scheduled_ = true;
      }
      return;
    }
    log::Logger()
        ->WithField("msg", shown)
        .WithField("content_type", content_type)
        .Debug("Message successfully sent");
  }

  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::mutex mu_;
  InstalledPluginsSource* plugins_;
  ClientMessageSendFn sender_;
  std::unique_ptr<sched::Scheduler> scheduler_;
  bool scheduled_ = false;  // never cleared: one retry per notifier
  base::Duration retry_delay_;
  std::atomic<bool> exiting_{false};
};

}  // namespace

std::string StatusesMsg(const base::ComponentID& id, DeploymentStatus status,
                        std::string_view text) {
  pb::DeploymentStatuses msg;
  pb::ComponentStatus* s = msg.add_statuses();
  s->set_component_id(id.str());
  // The enum is converted by its integer value, so DeploymentStatus values must keep the same
  // numbers as the protobuf enum.
  s->set_status(static_cast<pb::DeploymentStatus>(static_cast<int>(status)));
  s->set_msg(ValidText(text, "msg"));
  return msg.SerializeAsString();
}

std::string DeployedPluginsMsg(const ComponentsSlice& plugins) {
  // The newest version of each component, whatever the caller handed in.
  std::map<base::ComponentID, semver::Version> newest;
  for (const Component& c : plugins) {
    auto [it, inserted] = newest.try_emplace(c.ID, c.Version);
    // Given acme.a 1.9.0 and 1.10.0 in either order, only 1.10.0 is listed; the map also orders
    // the output by identifier.
    if (!inserted && it->second < c.Version) it->second = c.Version;
  }
  pb::NotifyDeployedPlugins msg;
  for (const auto& [id, version] : newest) {
    pb::PluginInfo* info = msg.add_deployed_plugins();
    info->set_plugin_id(id.str());
    info->set_version(version.String());
  }
  return msg.SerializeAsString();
}

std::unique_ptr<Notifier> NewDeployedPluginsNotifier(const base::Context& ctx,
                                                     InstalledPluginsSource* plugins,
                                                     ClientMessageSendFn sender,
                                                     base::Duration retry_delay) {
  return std::make_unique<DeployedPluginsNotifier>(ctx, plugins, std::move(sender), retry_delay);
}

}  // namespace orvix::deploy
