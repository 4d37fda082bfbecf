/*
 * Turns deployment statuses into the names of the cloud contract, formats components and lists of
 * them as text for logs, and joins a chain of deployment errors into one message or one status.
 */
#include "deploy/types.h"

#include <algorithm>

namespace orvix::deploy {

// Every enumerator has a case; the return after the switch covers integers cast to
// DeploymentStatus that match none of them.
std::string_view DeploymentStatusName(DeploymentStatus status) {
  switch (status) {
    case DeploymentStatus::kUnspecified:
      return "DEPLOYMENT_STATUS_UNSPECIFIED";
    case DeploymentStatus::kUpToDate:
      return "DEPLOYMENT_STATUS_UP_TO_DATE";
    case DeploymentStatus::kUpdateAvailable:
      return "DEPLOYMENT_STATUS_UPDATE_AVAILABLE";
    case DeploymentStatus::kInProgress:
      return "DEPLOYMENT_STATUS_IN_PROGRESS";
    case DeploymentStatus::kDeleteInProgress:
      return "DEPLOYMENT_STATUS_DELETE_IN_PROGRESS";
    case DeploymentStatus::kFailed:
      return "DEPLOYMENT_STATUS_FAILED";
    case DeploymentStatus::kScheduledForInstallation:
      return "DEPLOYMENT_STATUS_SCHEDULED_FOR_INSTALLATION";
    case DeploymentStatus::kScheduledForDeletion:
      return "DEPLOYMENT_STATUS_SCHEDULED_FOR_DELETION";
    case DeploymentStatus::kUpdateCheckFailed:
      return "DEPLOYMENT_STATUS_UPDATE_CHECK_FAILED";
    case DeploymentStatus::kInvalidLocalConfiguration:
      return "DEPLOYMENT_STATUS_INVALID_LOCAL_CONFIGURATION";
  }
  return "DEPLOYMENT_STATUS_UNSPECIFIED";
}

std::string Component::String() const { return ID.str() + "@" + Version.String(); }

void Add(ComponentsSlice& components, const base::ComponentID& id, const semver::Version& version) {
  components.push_back(Component{.ID = id, .Version = version});
}

std::string ComponentsText(const ComponentsSlice& components) {
  std::string out = "[";
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += ' ';
    out += components[i].String();
  }
  return out + "]";
}

// The errors are joined by newlines with none at the end, in the order the vector holds them,
// newest first.
std::string DeployErrors::Text() const {
  std::string out;
  for (const DeployError& e : errors_) {
    if (!out.empty()) out += '\n';
    out += e.Message;
  }
  return out;
}

base::Status DeployErrors::ToStatus() const {
  // An empty chain is success rather than an error with empty text.
  if (errors_.empty()) return {};
  return base::Error(Text());
}

}  // namespace orvix::deploy
