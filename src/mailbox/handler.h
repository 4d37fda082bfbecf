// The handler of mailbox messages: the agent's own commands (collect logs, restart, deactivate,
// synchronise configuration) are carried out here; everything else goes to the addressed plugin
// instance.
#ifndef ORVIX_MAILBOX_HANDLER_H_
#define ORVIX_MAILBOX_HANDLER_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/client_status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "mailbox/interfaces.h"
#include "servicectl/service_manager.h"
#include "vellum/vellum.h"

namespace orvix::mailbox {

// How long one message may take to handle.
inline constexpr auto kHandleTimeout = std::chrono::minutes(5);
// The longest collect-logs identifier: it names a file in the outbox.
inline constexpr size_t kMaxLogsIdentifier = 200;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual base::Status HandleMessage(const base::Context& ctx, const vellum::VellumMessage& msg,
                                     const base::ComponentID& plugin,
                                     const base::InstanceID& instance) = 0;
};

struct HandlerDeps {
  InternalMessageSender* internalMessageSender = nullptr;
  servicectl::ServiceManager* serviceManager = nullptr;
  Registerer* registerer = nullptr;
  PluginsRuntimeManager* pluginsRuntimeManager = nullptr;
  LogsCollector* logsCollector = nullptr;
  LogsSender* logsSender = nullptr;
  SyncTrigger* syncTrigger = nullptr;
  // The status service, fetched before each use; may yield nullptr.
  base::ClientStatusGetter clientStatusSetter;
  std::string workDir;
  std::string logDir;
  // Starts the agent's ordered shutdown; used when a deactivation step failed.
  std::function<void()> terminate;
  // The agent's current log level name, passed on to collect-logs.
  std::function<std::string()> logLevel;
  base::Clock* clock = &base::SystemClock();
};

class MessageHandler final : public Handler {
 public:
  explicit MessageHandler(HandlerDeps deps) : d_(std::move(deps)) {}
  base::Status HandleMessage(const base::Context& ctx, const vellum::VellumMessage& msg,
                             const base::ComponentID& plugin,
                             const base::InstanceID& instance) override;

 private:
  void collectLogs(const base::Context& ctx, const vellum::VellumMessage& msg);
  void restartPluginInstances(const vellum::VellumMessage& msg);
  void deactivate(const base::Context& ctx);
  void writeDeactivationFlag();

  HandlerDeps d_;
};

// A collect-logs identifier the agent accepts as a file name in its outbox: not empty
// ("empty Identifier field"), at most kMaxLogsIdentifier bytes, no "/" or NUL, not "." or "..".
base::Status ValidLogsIdentifier(std::string_view identifier);

// The deactivation flag's text for a time: "Orvix client deactivation time: <RFC 850 local
// time> \n", e.g. "Sunday, 06-Nov-94 08:49:37 GMT".
std::string DeactivationFlagText(base::SysTime now);

}  // namespace orvix::mailbox

#endif  // ORVIX_MAILBOX_HANDLER_H_
