// Deployment notifications to the cloud: one component's deployment status
// ("deployment-statuses") whenever a deployment reaches a reportable point, and the list of
// installed plugins ("notify-deployed-plugins") at start, after each periodic update and as the
// one retry after a failed send.
#ifndef ORVIX_DEPLOY_NOTIFIER_H_
#define ORVIX_DEPLOY_NOTIFIER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "deploy/types.h"
#include "sched/scheduler.h"

namespace orvix::deploy {

// Sends one client message (payload bytes, content type) to the cloud.
using ClientMessageSendFn = std::function<base::Status(
    const base::Context& ctx, std::string payload, const std::string& content_type)>;

// The encoded DeploymentStatuses message with the one component's status. A text that is not
// valid UTF-8 (which the message cannot carry) is sent with U+FFFD in place of what is invalid,
// and a warning is logged.
std::string StatusesMsg(const base::ComponentID& id, DeploymentStatus status,
                        std::string_view text);
// The encoded NotifyDeployedPlugins message listing the components.
std::string DeployedPluginsMsg(const ComponentsSlice& plugins);

class Notifier : public StatusNotifier {
 public:
  virtual void Notify() = 0;
  virtual void Stop() = 0;
};

// Sends are strictly sequential and block the caller for as long as the sender takes. A failed
// send schedules one Notify after `retry_delay`, once per notifier. After Stop every call
// returns at once.
std::unique_ptr<Notifier> NewDeployedPluginsNotifier(const base::Context& ctx,
                                                     InstalledPluginsSource* plugins,
                                                     ClientMessageSendFn sender,
                                                     base::Duration retry_delay);

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_NOTIFIER_H_
