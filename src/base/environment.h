// The deployment environment of the cloud the agent talks to.
#ifndef ORVIX_BASE_ENVIRONMENT_H_
#define ORVIX_BASE_ENVIRONMENT_H_

#include <string_view>

namespace orvix::base {

enum class Environment : int { kUnknown = 0, kDevelopment = 1, kStaging = 2, kProduction = 3 };

// "development", "staging", "production", and "unknown" for any other value.
constexpr std::string_view EnvironmentName(Environment e) {
  switch (e) {
    case Environment::kDevelopment:
      return "development";
    case Environment::kStaging:
      return "staging";
    case Environment::kProduction:
      return "production";
    default:
      return "unknown";
  }
}

}  // namespace orvix::base

#endif  // ORVIX_BASE_ENVIRONMENT_H_
