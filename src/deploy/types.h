// What plugin deployment plans with and reports: component versions, deployment statuses,
// chained deployment errors, the dependency record shared with the plugin runtime, and the
// narrow interfaces of its collaborators.
#ifndef ORVIX_DEPLOY_TYPES_H_
#define ORVIX_DEPLOY_TYPES_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/status.h"
#include "config/records.h"
#include "manifest/dependencies.h"
#include "manifest/manifest.h"
#include "semver/semver.h"

namespace orvix::deploy {

// The deployment statuses of the cloud contract, with their numbers.
enum class DeploymentStatus : int {
  kUnspecified = 0,
  kUpToDate = 1,
  kUpdateAvailable = 2,
  kInProgress = 3,
  kDeleteInProgress = 4,
  kFailed = 5,
  kScheduledForInstallation = 6,
  kScheduledForDeletion = 7,
  kUpdateCheckFailed = 8,
  kInvalidLocalConfiguration = 9,
};
// The contract's name: "DEPLOYMENT_STATUS_UP_TO_DATE" and so on.
std::string_view DeploymentStatusName(DeploymentStatus status);

// One component version in a plan. Installed components handed in by the caller carry no
// dependencies.
struct Component {
  base::ComponentID ID;
  semver::Version Version;
  std::vector<manifest::Dependency> Dependencies;

  // "id@version", for logs.
  std::string String() const;
};
using ComponentsSlice = std::vector<Component>;
// Appends a component without dependencies.
void Add(ComponentsSlice& components, const base::ComponentID& id, const semver::Version& version);
std::string ComponentsText(const ComponentsSlice& components);

// A failure tied to one component. The errors of one phase are chained, newest first; the text
// of a chain is each message on a line of its own, newest first.
struct DeployError {
  Component component;
  std::string Message;
  DeploymentStatus Status = DeploymentStatus::kFailed;
};
class DeployErrors {
 public:
  void Add(DeployError e) { errors_.insert(errors_.begin(), std::move(e)); }
  bool empty() const { return errors_.empty(); }
  const std::vector<DeployError>& errors() const { return errors_; }  // newest first
  std::string Text() const;
  // Success when empty.
  base::Status ToStatus() const;

 private:
  std::vector<DeployError> errors_;
};

using PluginsDependencies = manifest::PluginsDependencies;

// A health record the deployment writes for a plugin instance while it is changed.
struct HealthRecord {
  base::ComponentID PluginID;
  base::InstanceID InstanceID;
  int StatusCode = 0;  // the health contract's code: 11 updating, 2 broken
  std::string StatusMessage;
  int64_t UpdateTimeUnix = 0;
  int64_t StartTimeUnix = 0;
  int64_t PID = -1;
};
inline constexpr int kHealthUpdating = 11;
inline constexpr int kHealthBroken = 2;

// The collaborators, each provided by the component named.
class PluginStopper {  // plugin runtime
 public:
  virtual ~PluginStopper() = default;
  virtual void StopPlugin(const base::ComponentID& id) = 0;
};
class StatusNotifier {  // deployment notifier
 public:
  virtual ~StatusNotifier() = default;
  virtual void NotifyOne(const base::ComponentID& id, DeploymentStatus status,
                         std::string_view text) = 0;
};
class StatusCleaner {  // plugin runtime
 public:
  virtual ~StatusCleaner() = default;
  virtual void CleanInstancesStatus(const std::set<base::ComponentID>& plugins, bool all) = 0;
};
class PluginHealth {  // health store
 public:
  virtual ~PluginHealth() = default;
  virtual void SetHealthInfo(const base::ComponentID& plugin, const base::InstanceID& instance,
                             const HealthRecord& record) = 0;
};
class DesiredInstancesGetter {  // client state
 public:
  virtual ~DesiredInstancesGetter() = default;
  virtual config::PluginInstances DesiredPluginInstances() const = 0;
};
// The installed plugins as the installed-manifest store lists them: every version found, or
// the newest of each, with the dependency record of their manifests.
class InstalledPluginsSource {
 public:
  virtual ~InstalledPluginsSource() = default;
  virtual std::pair<ComponentsSlice, PluginsDependencies> InstalledPlugins(bool newest_only) = 0;
};

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_TYPES_H_
