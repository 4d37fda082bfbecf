/*
 * Counts a code as healthy when it is unspecified, OK or restarting; every other code, including
 * ones without a name, is not.
 */
#include "health/status.h"

namespace orvix::health {

bool CountsAsHealthy(int code) {
  return code == static_cast<int>(StatusCode::kUnspecified) ||
         code == static_cast<int>(StatusCode::kOK) ||
         code == static_cast<int>(StatusCode::kRestarting);
}

}  // namespace orvix::health
