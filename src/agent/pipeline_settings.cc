/*
 * Turns the agent's `otel` configuration into the embedded pipeline's settings. Defaults stay
 * unless a configured value replaces them, and questionable values are logged and fall back. When
 * no exporter host is configured, the host and port are taken from the telemetry endpoint derived
 * from the ZOLT URL.
 */
#include "agent/pipeline_settings.h"

#include <charconv>

#include "base/strings.h"
#include "config/zolturl.h"
#include "log/logger.h"

namespace orvix::agent {

base::Result<otel::pipeline::Settings> PipelineSettings(const config::OTEL& otel,
                                                        const std::string& zolt_url) {
  otel::pipeline::Settings ps;
  ps.receiver.port = otel.Pipeline.Port;
  // A budget of zero is not taken: the settings keep their default and only the warning records
  // it.
  if (otel.Pipeline.MemoryBudgetMiB > 0) {
    ps.memory_budget_mib = otel.Pipeline.MemoryBudgetMiB;
  } else {
    log::Logger()
        ->WithField("field", "otel.pipeline.memory-budget-mib")
        .WithField("default", static_cast<uint64_t>(ps.memory_budget_mib))
        .Warn("A memory budget of zero would refuse all telemetry; using the default budget");
  }
  // Only "none" turns compression off; "gzip" and any other name leave the default on, and only
  // names other than those two warn.
  if (otel.Pipeline.ExportCompression == "none") {
    ps.exporter.gzip = false;
  } else if (otel.Pipeline.ExportCompression != "gzip") {
    log::Logger()
        ->WithField("field", "otel.pipeline.export-compression")
        .WithField("value", otel.Pipeline.ExportCompression)
        .Warn("Unknown export compression (gzip or none); exporting with gzip");
  }
  ps.exporter_host = otel.Endpoint.Host;
  ps.exporter_port = otel.Endpoint.Port;
  ps.exporter.insecure = otel.Endpoint.DisableTLS;
  // Only an empty host triggers derivation; a configured host keeps its configured port even if
  // that is zero.
  if (ps.exporter_host.empty()) {
    auto endpoint = config::ToOTELWithDefaultPort(zolt_url);
    if (!endpoint) return endpoint.error().Wrap("could not get default otel endpoint");
    // The derived endpoint is split at its last colon, and the text after it must be all digits to
    // the end. For example, a tail of "443" gives port 443, while "443x" or no colon gives the
    // error below.
    const auto colon = endpoint->rfind(':');
    int port = 0;
    const char* end = endpoint->data() + endpoint->size();
    if (colon == std::string::npos ||
        std::from_chars(endpoint->data() + colon + 1, end, port).ptr != end) {
      return base::Errorf("could not get default otel endpoint: no port in %q", *endpoint);
    }
    ps.exporter_host = endpoint->substr(0, colon);
    ps.exporter_port = port;
  }
  return ps;
}

}  // namespace orvix::agent
