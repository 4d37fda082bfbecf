// The installed plugins' manifests (w/manifests/installed/<plugin dir>/<version dir>/manifest.yaml)
// and the dependency graph between the installed plugins. The directory names are not
// interpreted; the manifests' own fields are.
#ifndef ORVIX_PLUGINSVC_MANIFESTS_H_
#define ORVIX_PLUGINSVC_MANIFESTS_H_

#include <map>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/status.h"
#include "manifest/manifest.h"

namespace orvix::pluginsvc {

struct PluginsDependencies {
  // Plugin id -> the dependencies its profile declares.
  std::map<base::ComponentID, std::vector<manifest::Dependency>> Dependencies;
  // Plugin id -> the plugins that declare a dependency on it.
  std::map<base::ComponentID, std::vector<base::ComponentID>> Dependants;

  // Stores the plugin's dependencies and rebuilds the dependants.
  void UpdateDependencies(const std::vector<manifest::Dependency>& deps,
                          const base::ComponentID& plugin);
  // Removes (and returns) the plugins that are neither desired nor depended upon.
  std::vector<base::ComponentID> RemoveUnusedDependencies(
      const std::vector<base::ComponentID>& desired);
};

// Reads the file; fails with "schemaVersion is empty" before parsing the rest.
base::Result<manifest::Manifest> LoadManifest(const std::string& file);

struct LoadedManifests {
  std::vector<manifest::Manifest> manifests;  // in path order
  PluginsDependencies dependencies;
};

// Every manifest below `dir` (only the highest version of each plugin when `highest_only`);
// unreadable or invalid ones are logged and skipped. The dependency graph is built from every
// manifest of every version, in path order. Fails only when `dir` cannot be read.
base::Result<LoadedManifests> LoadManifests(const std::string& dir, bool highest_only,
                                            const manifest::Attributes& attributes);

}  // namespace orvix::pluginsvc

#endif  // ORVIX_PLUGINSVC_MANIFESTS_H_
