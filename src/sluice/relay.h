// The message relay: the single entry point for messages from plugins and from the agent's
// services. It routes by header to local plugins, the telemetry client, the health checker, or
// else the Sluice collector.
#ifndef ORVIX_SLUICE_RELAY_H_
#define ORVIX_SLUICE_RELAY_H_

#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/ids.h"
#include "sluice/messages.h"
#include "sluice/proxy.h"

namespace orvix::sluice {

class LocalPluginSender {
 public:
  virtual ~LocalPluginSender() = default;
  // `instance` absent: the instance with the empty identifier (a plugin's single instance).
  virtual base::Status SendMessageToPlugin(const base::Context& ctx,
                                           const vellum::VellumMessage& msg,
                                           const base::ComponentID& plugin,
                                           const std::optional<base::InstanceID>& instance) = 0;
  virtual base::Status SendMessageToTopic(const base::Context& ctx,
                                          const vellum::VellumMessage& msg) = 0;
};

// The cloud telemetry client's export calls; the headers are not used.
class TelemetrySender {
 public:
  virtual ~TelemetrySender() = default;
  virtual base::Status SendMetrics(const base::Context& ctx, const vellum::VellumMessage& msg) = 0;
  virtual base::Status SendLogs(const base::Context& ctx, const vellum::VellumMessage& msg) = 0;
  virtual base::Status SendTrace(const base::Context& ctx, const vellum::VellumMessage& msg) = 0;
};

using HealthCheckResponseHandler =
    std::function<base::Status(const vellum::VellumHeaders&, const vellum::Payload&)>;

// Collaborators that do not exist (yet) may be null: a message routed to one fails with
// "<route> is not available".
struct RelayTargets {
  Proxy* proxy = nullptr;
  TelemetrySender* telemetry = nullptr;
  HealthCheckResponseHandler health;
  LocalPluginSender* plugins = nullptr;
};

class MessageRelay final : public MessageSender {
 public:
  explicit MessageRelay(RelayTargets targets) : t_(std::move(targets)) {}
  base::Status Send(const base::Context& ctx, vellum::VellumMessage msg) override;

 private:
  RelayTargets t_;
};

}  // namespace orvix::sluice

#endif  // ORVIX_SLUICE_RELAY_H_
