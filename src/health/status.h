// The health status of a plugin instance. The codes and the record are the plugin instances'
// own (they report every change); this adds what only health reporting needs.
#ifndef ORVIX_HEALTH_STATUS_H_
#define ORVIX_HEALTH_STATUS_H_

#include <string>

#include "plugin/plugin.h"

namespace orvix::health {

// Numbered as on the wire. Plugins may answer with numbers that have no name (15 to 252);
// those are kept and reported as they are.
using plugin::HealthInfo;
using plugin::StatusCode;
using plugin::StatusCodeText;
inline std::string StatusCodeText(StatusCode code) {
  return StatusCodeText(static_cast<int>(code));
}

// UNSPECIFIED, OK and RESTARTING count as healthy in the health metric.
bool CountsAsHealthy(int code);

}  // namespace orvix::health

#endif  // ORVIX_HEALTH_STATUS_H_
