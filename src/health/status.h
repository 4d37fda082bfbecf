// The health status of a plugin instance: the status codes shared by the plugin API and the
// cloud's health notification, and the record every status change becomes.
#ifndef ORVIX_HEALTH_STATUS_H_
#define ORVIX_HEALTH_STATUS_H_

#include <cstdint>
#include <string>

#include "base/ids.h"

namespace orvix::health {

// Numbered as on the wire. Plugins may answer with numbers that have no name (15 to 252);
// those are kept and reported as they are.
enum class StatusCode : int {
  kUnspecified = 0,
  kOK = 1,
  kBroken = 2,
  kStopped = 3,
  kRestarting = 4,
  kStartFailed = 5,
  kNotResponding = 6,
  kHealthcheckFailed = 7,
  kConfigurationIssue = 8,
  kFailed = 9,
  kStarting = 10,
  kUpdating = 11,
  kStopping = 12,
  kUpdateFailed = 13,
  kJWTExpired = 14,
  kCritical = 253,
  kWarning = 254,
  kInvalid = 255,
};

// "STATUS_CODE_RESTARTING" and so on; the number itself for a code without a name.
std::string StatusCodeText(int code);
inline std::string StatusCodeText(StatusCode code) {
  return StatusCodeText(static_cast<int>(code));
}

// UNSPECIFIED, OK and RESTARTING count as healthy in the health metric.
bool CountsAsHealthy(int code);

// One status of one instance.
struct HealthInfo {
  base::ComponentID plugin_id;
  base::InstanceID instance_id;
  int status_code = 0;
  std::string message;
  int64_t start_time = 0;   // Unix seconds: since when the status holds
  int64_t update_time = 0;  // Unix seconds
  int64_t pid = -1;         // -1 when there is no process

  bool operator==(const HealthInfo&) const = default;
};

}  // namespace orvix::health

#endif  // ORVIX_HEALTH_STATUS_H_
