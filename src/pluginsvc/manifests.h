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
#include "manifest/dependencies.h"
#include "manifest/manifest.h"

namespace orvix::pluginsvc {

using PluginsDependencies = manifest::PluginsDependencies;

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
