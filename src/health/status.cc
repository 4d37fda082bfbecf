#include "health/status.h"

namespace orvix::health {

std::string StatusCodeText(int code) {
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::kUnspecified:
      return "STATUS_CODE_UNSPECIFIED";
    case StatusCode::kOK:
      return "STATUS_CODE_OK";
    case StatusCode::kBroken:
      return "STATUS_CODE_BROKEN";
    case StatusCode::kStopped:
      return "STATUS_CODE_STOPPED";
    case StatusCode::kRestarting:
      return "STATUS_CODE_RESTARTING";
    case StatusCode::kStartFailed:
      return "STATUS_CODE_START_FAILED";
    case StatusCode::kNotResponding:
      return "STATUS_CODE_NOT_RESPONDING";
    case StatusCode::kHealthcheckFailed:
      return "STATUS_CODE_HEALTHCHECK_FAILED";
    case StatusCode::kConfigurationIssue:
      return "STATUS_CODE_CONFIGURATION_ISSUE";
    case StatusCode::kFailed:
      return "STATUS_CODE_FAILED";
    case StatusCode::kStarting:
      return "STATUS_CODE_STARTING";
    case StatusCode::kUpdating:
      return "STATUS_CODE_UPDATING";
    case StatusCode::kStopping:
      return "STATUS_CODE_STOPPING";
    case StatusCode::kUpdateFailed:
      return "STATUS_CODE_UPDATE_FAILED";
    case StatusCode::kJWTExpired:
      return "STATUS_CODE_JWT_EXPIRED";
    case StatusCode::kCritical:
      return "STATUS_CODE_CRITICAL";
    case StatusCode::kWarning:
      return "STATUS_CODE_WARNING";
    case StatusCode::kInvalid:
      return "STATUS_CODE_INVALID";
  }
  return std::to_string(code);
}

bool CountsAsHealthy(int code) {
  return code == static_cast<int>(StatusCode::kUnspecified) ||
         code == static_cast<int>(StatusCode::kOK) ||
         code == static_cast<int>(StatusCode::kRestarting);
}

}  // namespace orvix::health
