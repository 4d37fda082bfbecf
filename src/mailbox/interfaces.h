// What the mailbox needs of the rest of the agent, each as a narrow interface handed in by the
// agent service.
#ifndef ORVIX_MAILBOX_INTERFACES_H_
#define ORVIX_MAILBOX_INTERFACES_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "base/strings.h"
#include "vellum/vellum.h"

namespace orvix::mailbox {

// Plugin service: delivery of a cloud message to one plugin instance.
class InternalMessageSender {
 public:
  virtual ~InternalMessageSender() = default;
  virtual base::Status SendMessageToPlugin(const base::Context& ctx,
                                           const vellum::VellumMessage& msg,
                                           const base::ComponentID& plugin,
                                           const base::InstanceID& instance) = 0;
};

// Plugin service: restarting one instance, stopping them all.
class PluginsRuntimeManager {
 public:
  virtual ~PluginsRuntimeManager() = default;
  virtual base::Status RestartPluginInstance(const base::ComponentID& plugin,
                                             const base::InstanceID& instance) = 0;
  virtual base::Status StopPluginsInstances() = 0;
};

using HealthyInstancesMap = std::map<base::ComponentID, std::vector<base::InstanceID>>;

// Plugin service: the instances that are running and healthy, per plugin.
class HealthyInstancesGetter {
 public:
  virtual ~HealthyInstancesGetter() = default;
  virtual HealthyInstancesMap HealthyInstances() = 0;
};

// Plugin service: a queue that receives a value whenever the set of connected plugins changes.
class ConnectedPluginsNotifier {
 public:
  virtual ~ConnectedPluginsNotifier() = default;
  virtual std::shared_ptr<base::Channel<bool>> Notify() = 0;
};

// The agent service's one-off registration.
class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual base::Status Register(const base::Context& ctx) = 0;
};

// The agent service: runs the utility's collect-logs with "-out-file <out_file>" and the
// arguments; a lack of space is core::ErrNotEnoughSpace() in the chain.
class LogsCollector {
 public:
  virtual ~LogsCollector() = default;
  virtual base::Status CollectLogs(const base::Context& ctx, const std::string& out_file,
                                   const std::vector<std::string>& args) = 0;
};

// The Sluice path for collected logs.
class LogsSender {
 public:
  virtual ~LogsSender() = default;
  virtual base::Status SendLogs(const base::Context& ctx, const std::string& logs_id,
                                const std::string& zip_path) = 0;
  virtual base::Status SendLogsLowDiskSpace(const base::Context& ctx,
                                            const std::string& logs_id) = 0;
};

// The configuration synchronisation service.
class SyncTrigger {
 public:
  virtual ~SyncTrigger() = default;
  virtual void TriggerConfigSynchronization() = 0;
};

}  // namespace orvix::mailbox

#endif  // ORVIX_MAILBOX_INTERFACES_H_
