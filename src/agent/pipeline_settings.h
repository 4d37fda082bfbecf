// The embedded telemetry pipeline's settings as the agent's configuration gives them.
#ifndef ORVIX_AGENT_PIPELINE_SETTINGS_H_
#define ORVIX_AGENT_PIPELINE_SETTINGS_H_

#include <string>

#include "base/status.h"
#include "config/config.h"
#include "otel/pipeline/pipeline.h"

namespace orvix::agent {

// The receiver's port, the memory budget (a budget of 0 would refuse everything: it is replaced
// by the default, with a warning), the export compression (gzip unless "none"; an unknown name
// keeps gzip, with a warning) and the exporter's endpoint and TLS switch: the configured
// `otel: endpoint:`, or without a host the telemetry address derived from `zolt_url` ("could
// not get default otel endpoint: ..." when that fails). The rest keeps the pipeline's defaults.
base::Result<otel::pipeline::Settings> PipelineSettings(const config::OTEL& otel,
                                                        const std::string& zolt_url);

}  // namespace orvix::agent

#endif  // ORVIX_AGENT_PIPELINE_SETTINGS_H_
