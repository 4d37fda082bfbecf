#include "deploy/types.h"

#include <algorithm>

namespace orvix::deploy {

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

std::string DeployErrors::Text() const {
  std::string out;
  for (const DeployError& e : errors_) {
    if (!out.empty()) out += '\n';
    out += e.Message;
  }
  return out;
}

base::Status DeployErrors::ToStatus() const {
  if (errors_.empty()) return {};
  return base::Error(Text());
}

PluginsDependencies& PluginsDependencies::operator=(const PluginsDependencies& other) {
  if (this == &other) return *this;
  Maps copy = other.Copy();
  std::lock_guard lock(mu_);
  maps_ = std::move(copy);
  return *this;
}

void PluginsDependencies::UpdateDependencies(const std::vector<manifest::Dependency>& deps,
                                             const base::ComponentID& id) {
  std::lock_guard lock(mu_);
  maps_.dependencies[id] = deps;
  RebuildDependantsLocked();
}

std::vector<base::ComponentID> PluginsDependencies::RemoveUnusedDependencies(
    const std::set<base::ComponentID>& desired) {
  std::lock_guard lock(mu_);
  std::vector<base::ComponentID> removed;
  for (auto it = maps_.dependencies.begin(); it != maps_.dependencies.end();) {
    auto dependants = maps_.dependants.find(it->first);
    const bool depended_on = dependants != maps_.dependants.end() && !dependants->second.empty();
    if (desired.contains(it->first) || depended_on) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    it = maps_.dependencies.erase(it);
  }
  if (!removed.empty()) RebuildDependantsLocked();
  return removed;
}

PluginsDependencies::Maps PluginsDependencies::Copy() const {
  std::lock_guard lock(mu_);
  return maps_;
}

void PluginsDependencies::RebuildDependantsLocked() {
  maps_.dependants.clear();
  for (const auto& [id, deps] : maps_.dependencies) {
    for (const manifest::Dependency& d : deps) {
      auto& list = maps_.dependants[d.ID];
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
  }
}

}  // namespace orvix::deploy
