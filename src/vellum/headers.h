// Names and values of the Vellum headers and content types the system uses.
#ifndef ORVIX_VELLUM_HEADERS_H_
#define ORVIX_VELLUM_HEADERS_H_

namespace orvix::vellum {

// Header names.
inline constexpr char kVersion[] = "qv-vellum-version";
// Each name is an inline constexpr char array, so every translation unit shares one definition,
// and sizeof gives the string length plus the terminating NUL rather than the length alone.
inline constexpr char kMessageVersion[] = "qv-vellum-message-version";
inline constexpr char kContentType[] = "qv-vellum-content-type";
inline constexpr char kContentVersion[] = "qv-vellum-content-version";
// All names here are lower case, the form TranslateMsgToVellum gives plugin map keys, so a plugin
// key written in any mix of cases can still end up equal to one of these.
inline constexpr char kMessageDestination[] = "qv-vellum-message-destination";
inline constexpr char kMessageGroup[] = "qv-vellum-message-group";
inline constexpr char kMessageID[] = "qv-vellum-message-id";
// Unlike its neighbours this name uses the qv-sluice prefix, so a test for the qv-vellum prefix
// alone would not match it; the plugin IDs use qv-orvixclient and kRequestError and kLogsID use
// qv-orvix.
inline constexpr char kSluiceMessageID[] = "qv-sluice-message-id";
inline constexpr char kContentPath[] = "qv-vellum-content-path";
inline constexpr char kPluginID[] = "qv-orvixclient-plugin-id";
inline constexpr char kPluginInstanceID[] = "qv-orvixclient-plugin-instance-id";
inline constexpr char kDestinationPluginID[] = "qv-vellum-message-destination-plugin-id";
inline constexpr char kDestinationPluginInstanceID[] =
    "qv-vellum-message-destination-plugin-instance-id";
inline constexpr char kDestinationTopicID[] = "qv-vellum-message-destination-topic-id";
inline constexpr char kRequestError[] = "qv-orvix-request-error";
inline constexpr char kLogsID[] = "qv-orvix-logs-id";
// The only header name without a qv- prefix.
inline constexpr char kContentLength[] = "content-length";

// Metadata keys of the configuration stream.
inline constexpr char kConfigRevision[] = "qv-orvixclient-plugin-config-revision";
// All three keys share the qv-orvixclient-plugin-config prefix.
inline constexpr char kConfigRevisionHash[] = "qv-orvixclient-plugin-config-revision-hash";
inline constexpr char kConfigFull[] = "qv-orvixclient-plugin-config-full";

// Header values.
inline constexpr char kVersionValue[] = "0.1";  // version, message and content versions
// Every header value and content type below is lower-case ASCII letters joined by hyphens.
inline constexpr char kDestinationOrvix[] = "orvix";
inline constexpr char kDestinationCollectLogs[] = "orvix-collect-logs";
inline constexpr char kDestinationLocalPlugin[] = "orvix-client-local-plugin";
inline constexpr char kDestinationLocalPluginBroadcast[] = "orvix-client-local-plugin-broadcast";
inline constexpr char kRequestErrorLowDiskSpace[] = "low-disk-space";

// Content types.
inline constexpr char kDeploymentStatuses[] = "deployment-statuses";
// Content type strings are all distinct from each other and from the destination values, so
// "collect-logs" and "orvix-collect-logs" cannot be confused by exact comparison.
inline constexpr char kNotifyDeployedPlugins[] = "notify-deployed-plugins";
inline constexpr char kNotifyPluginsHealth[] = "notify-plugins-health";
inline constexpr char kHeartbeat[] = "heartbeat";
inline constexpr char kOtelMetrics[] = "otel-metrics";
inline constexpr char kOtelLogs[] = "otel-logs";
inline constexpr char kOtelTrace[] = "otel-trace";
inline constexpr char kOrvixClientLogs[] = "orvixclient-logs";
inline constexpr char kCollectLogs[] = "collect-logs";
inline constexpr char kRestartPluginInstances[] = "restart-plugin-instances";
inline constexpr char kDeactivateClient[] = "deactivate-client";
inline constexpr char kSyncConfiguration[] = "sync-configuration";
inline constexpr char kHealthCheckRequest[] = "health-check-request";
inline constexpr char kHealthCheckResponse[] = "health-check-response";
inline constexpr char kPluginShutdownRequest[] = "plugin-shutdown-request";

}  // namespace orvix::vellum

#endif  // ORVIX_VELLUM_HEADERS_H_
