// Who depends on whom among the installed plugins and those a deployment plans: one record that
// deployment and the plugin runtime share.
#ifndef ORVIX_MANIFEST_DEPENDENCIES_H_
#define ORVIX_MANIFEST_DEPENDENCIES_H_

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "manifest/manifest.h"

namespace orvix::manifest {

// Who depends on whom: `Dependencies` maps a component to the dependencies of its profile,
// `Dependants` a component to the components that declare a dependency on it. Shared between
// deployment and the plugin runtime, so it guards itself.
class PluginsDependencies {
 public:
  using DependenciesMap = std::map<base::ComponentID, std::vector<Dependency>>;
  using DependantsMap = std::map<base::ComponentID, std::vector<base::ComponentID>>;
  struct Maps {
    DependenciesMap dependencies;
    DependantsMap dependants;
  };

  PluginsDependencies() = default;
  // The dependants are derived from `maps.dependencies`.
  explicit PluginsDependencies(Maps maps) : maps_(std::move(maps)) { RebuildDependantsLocked(); }
  PluginsDependencies(const PluginsDependencies& other) : maps_(other.Copy()) {}
  PluginsDependencies& operator=(const PluginsDependencies& other);

  // Records `deps` as the component's dependencies and rebuilds the dependants to match.
  void UpdateDependencies(const std::vector<Dependency>& deps, const base::ComponentID& id);
  // Drops every component that is neither desired nor depended on; returns those dropped.
  std::vector<base::ComponentID> RemoveUnusedDependencies(
      const std::set<base::ComponentID>& desired);
  Maps Copy() const;

 private:
  void RebuildDependantsLocked();
  mutable std::mutex mu_;
  Maps maps_;
};

}  // namespace orvix::manifest

#endif  // ORVIX_MANIFEST_DEPENDENCIES_H_
