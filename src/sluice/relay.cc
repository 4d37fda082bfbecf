/*
 * Routes each message to exactly one collaborator by its headers. After the header check, the
 * destination header picks local plugin delivery, either to one plugin or to the broadcast topic.
 * Otherwise the content type picks the telemetry exporter or the health handler, and everything
 * else goes to the Sluice proxy. The checks run in that order, so a plugin destination wins over
 * an OpenTelemetry content type. A route whose collaborator is null fails with an error instead of
 * delivering.
 */
#include "sluice/relay.h"

#include "base/strings.h"
#include "log/logger.h"
#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

// Builds the exact text the tests compare, e.g. "the telemetry client is not available".
base::Error Unavailable(const char* what) {
  return base::Error(base::Sprintf("%s is not available", what));
}

}  // namespace

base::Status MessageRelay::Send(const base::Context& ctx, vellum::VellumMessage msg) {
  log::Logger()
      ->WithField("payload_size", msg.Message.size())
      .WithField("message_headers", nlohmann::json(msg.Headers.GetAllHeadersAsMap()))
      .Trace("Routing message");
  // Every message, the agent's own and the plugins', must reach its destination as it was
  // given: a name or value that would change the text form is refused here.
  if (auto s = vellum::CheckHeaders(msg.Headers); !s) return s.error().Wrap("invalid message");
  // A missing destination, or one given twice (GetValue fails then, as the tests show), becomes
  // empty and falls through to content-type routing, normally ending at the proxy.
  std::string destination = msg.Headers.GetValue(vellum::kMessageDestination).value_or("");
  std::string content_type;
  // Without a content type the message can still reach a plugin by destination; otherwise it ends
  // at the proxy.
  if (auto ct = msg.Headers.GetValue(vellum::kContentType)) {
    content_type = *ct;
  } else {
    log::Logger()->Warn(base::Sprintf("Missing %v header", vellum::kContentType));
  }

  if (destination == vellum::kDestinationLocalPlugin) {
    // The plugin header must be present with exactly one value; a missing or repeated header
    // returns its error before anything is delivered.
    ORVIX_ASSIGN_OR_RETURN(std::string plugin_text,
                           msg.Headers.GetValue(vellum::kDestinationPluginID));
    ORVIX_ASSIGN_OR_RETURN(base::ComponentID plugin, base::ComponentID::Parse(plugin_text));
    // Optional, but when present it must have exactly one value, like the plugin header.
    std::optional<base::InstanceID> instance;
    // Get finds the header even when it is repeated, and GetValue on it then fails, so two
    // instance headers are an error rather than "any instance".
    if (auto header = msg.Headers.Get(vellum::kDestinationPluginInstanceID)) {
      ORVIX_ASSIGN_OR_RETURN(std::string inst, (*header)->GetValue());
      ORVIX_ASSIGN_OR_RETURN(instance, base::InstanceID::Parse(inst));
    }
    // The collaborator is checked only after the headers parsed, so malformed plugin headers
    // report their own error even when plugin delivery is absent.
    if (t_.plugins == nullptr) return Unavailable("local plugin delivery");
    return t_.plugins->SendMessageToPlugin(ctx, msg, plugin, instance);
  }
  if (destination == vellum::kDestinationLocalPluginBroadcast) {
    if (t_.plugins == nullptr) return Unavailable("local plugin delivery");
    return t_.plugins->SendMessageToTopic(ctx, msg);
  }
  if (content_type == vellum::kOtelLogs || content_type == vellum::kOtelTrace ||
      content_type == vellum::kOtelMetrics) {
    if (t_.telemetry == nullptr) return Unavailable("the telemetry client");
    if (content_type == vellum::kOtelLogs) return t_.telemetry->SendLogs(ctx, msg);
    if (content_type == vellum::kOtelTrace) return t_.telemetry->SendTrace(ctx, msg);
    return t_.telemetry->SendMetrics(ctx, msg);
  }
  if (content_type == vellum::kHealthCheckResponse) {
    // The handler is a std::function, so an empty one counts as absent.
    if (!t_.health) return Unavailable("the health checker");
    return t_.health(msg.Headers, msg.Message);
  }
  // Fallback for every message no earlier branch claimed, including ones with no headers at all.
  if (t_.proxy == nullptr) return Unavailable("the Sluice proxy");
  return t_.proxy->Send(ctx, std::move(msg));
}

}  // namespace orvix::sluice
