// Deployment planning: from the desired plugins (what the cloud wants, with version ranges) and
// the installed component versions to the component versions to install in dependency order,
// the installed versions to remove and the plugins to stop meanwhile.
#ifndef ORVIX_DEPLOY_PLANNER_H_
#define ORVIX_DEPLOY_PLANNER_H_

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/status.h"
#include "config/config.h"
#include "config/records.h"
#include "deploy/types.h"
#include "manifest/manifest.h"
#include "tuf/repository.h"

namespace orvix::deploy {

// A component version to install with the manifest it was planned from.
struct Planned {
  Component component;
  std::string bytes;  // the manifest as the repository served it
  manifest::Manifest manifest;
};
using Plan = std::map<base::ComponentID, Planned>;

// The judgements of shouldBeInstalled that are no failures; recognise them with Error::Is.
const base::Error& ErrVersionAlreadyInstalled();  // "version already installed"
const base::Error& ErrPluginUpdatesDisabled();    // "plugin updates disabled"

// Kahn's sort over edges from a node to the nodes it names (every node named is a node). Nodes
// nothing points at come first, ties in identifier order. nullopt when a cycle leaves nodes out.
std::optional<std::vector<base::ComponentID>> TopologicalSort(
    const std::map<base::ComponentID, std::vector<base::ComponentID>>& graph);

// The plan with every dependency before the components that need it (dependencies outside the
// plan do not count). Empty, with "Error sorting components" logged, when they form a cycle.
std::vector<Planned> SortByInstallationOrder(const Plan& plan);

// The installed versions no desired plugin keeps: a version stays when its component is reached
// from a desired plugin (through the recorded dependencies, as "*") and either no version of it
// is planned or the planned one is not newer and the installed one satisfies the desired text.
// Keeping one version keeps every version of that component.
ComponentsSlice GetToRemove(const ComponentsSlice& installed,
                            const std::vector<config::DesiredPlugin>& desired,
                            const PluginsDependencies::DependenciesMap& dependencies,
                            const Plan& plan);

// The plugins to stop while the plan is carried out: every planned component and removal, the
// force-stop dependencies of planned components, and everything depending on a planned
// component, directly or not.
std::set<base::ComponentID> GetToStop(const std::vector<Planned>& plan,
                                      const ComponentsSlice& removals,
                                      const PluginsDependencies::Maps& dependencies);

// The profile of a planned manifest for this host: "cannot resolve profile" when none matches,
// the first (with a warning) when several do.
base::Result<manifest::Profile> ResolveProfile(const Planned& planned,
                                               const manifest::Attributes& attributes);

// Writes the manifest of a planned component version to its temporary manifest file, in a fresh
// temporary directory of that version.
base::Status StoreManifestForInstallation(const config::PathsFromConfig& paths,
                                          const Planned& planned);

struct PlannerEnv {
  tuf::Downloader* downloader = nullptr;
  StatusNotifier* notifier = nullptr;
  const config::PathsFromConfig* paths = nullptr;
  manifest::Attributes attributes;
  bool in_container = false;  // the agent's own update is then manual
};

// The planning of one deployment pass. Manifests fetched are kept for the pass, so each
// component is asked of the repository once.
class Planner {
 public:
  // `installed` lists every installed version; the newest stands for its component.
  Planner(PlannerEnv env, const ComponentsSlice& installed, PluginsDependencies* shared,
          bool updates_enabled);

  // The components to install for the desired plugins and their dependencies. A desired plugin
  // that cannot be planned is skipped (logged, reported) and the others go on. The manifests
  // are stored for installation and their dependencies recorded in the shared record.
  Plan DownloadManifests(const std::vector<config::DesiredPlugin>& desired);

  // With updates enabled, newer versions of the installed components' dependencies (as recorded
  // before the pass, `before`) join the plan; then components nothing needs any more leave the
  // shared record and the plan.
  Plan EnsureInstalledDependenciesUpdate(Plan plan, const PluginsDependencies::Maps& before,
                                         const std::vector<config::DesiredPlugin>& desired);

  // The newest installed version of each component.
  const std::map<base::ComponentID, semver::Version>& Newest() const { return newest_; }

 private:
  struct Fetched {
    std::optional<Planned> planned;  // the repository's newest, when newer than installed
    std::optional<base::Error> error;
  };
  // The fetched manifest, valid until the next call.
  const Fetched& DownloadManifest(const base::ComponentID& id);
  base::Status ShouldBeInstalled(const base::ComponentID& id, const std::string& desired_version,
                                 const Component& fetched);
  base::Status ProcessDesiredComponent(const config::DesiredPlugin& desired, Plan& result);
  void NotifyUpdateAvailable(const base::ComponentID& id, const semver::Version& available);
  void Notify(const base::ComponentID& id, DeploymentStatus status, std::string_view text);

  PlannerEnv env_;
  PluginsDependencies* shared_;
  bool updates_enabled_;
  std::map<base::ComponentID, semver::Version> newest_;
  std::map<base::ComponentID, Fetched> cache_;
  Fetched failed_;  // the last failure that is not cached
};

// What one deployment pass carries out: the components to install in installation order, the
// installed versions to remove and the plugins to stop meanwhile.
struct PassPlan {
  std::vector<Planned> ordered;
  ComponentsSlice removals;
  std::set<base::ComponentID> stops;
};

// Plans one pass: the desired plugins and their dependencies, newer versions of the installed
// components' dependencies, the installation order, the removals and the stops. `installed`
// lists every installed version; `dependencies` is the record shared with the plugin runtime,
// updated as manifests are planned.
PassPlan PlanPass(PlannerEnv env, const ComponentsSlice& installed,
                  PluginsDependencies& dependencies,
                  const std::vector<config::DesiredPlugin>& desired, bool updates_enabled);

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_PLANNER_H_
