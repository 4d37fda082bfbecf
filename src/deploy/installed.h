// The installed-manifest store: W/manifests/installed/ID/VERSION/manifest.yaml for every
// component version that finished installing. A manifest is written there last, atomically, so
// its presence is what makes a version installed.
#ifndef ORVIX_DEPLOY_INSTALLED_H_
#define ORVIX_DEPLOY_INSTALLED_H_

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "deploy/types.h"
#include "manifest/manifest.h"

namespace orvix::deploy {

struct InstalledManifest {
  std::string path;
  manifest::Manifest manifest;
};

// Reads one installed manifest: "schemaVersion is empty" when it names none, otherwise the
// manifest's own decoding errors.
base::Result<manifest::Manifest> LoadInstalledManifest(const std::string& path);

// Every installed manifest, in identifier and then version order, or only the newest version
// of each component. A manifest that cannot be read, or whose identifier and version are not
// those of its directories, is left out with an error-level log entry ("Could not load plugin
// manifest"), so one broken file does not hide every other plugin. A missing store is empty.
base::Result<std::vector<InstalledManifest>> LoadInstalledManifests(const std::string& work_dir,
                                                                    bool newest_only);

// The components of the store and the dependency record of their manifests (the profile chosen
// for this host, the first matching one; the newest version of each component stands).
std::pair<ComponentsSlice, PluginsDependencies> InstalledPlugins(
    const std::vector<InstalledManifest>& manifests, const manifest::Attributes& attributes);

// The newest installed version of each component; "load manifests: %w" when the store cannot
// be listed.
base::Result<manifest::InstalledVersions> InstalledPluginVersions(const std::string& work_dir);

// The store as a source of installed plugins for deployment and its notifications.
class InstalledManifestStore : public InstalledPluginsSource {
 public:
  InstalledManifestStore(std::string work_dir, manifest::Attributes attributes)
      : work_dir_(std::move(work_dir)), attributes_(std::move(attributes)) {}
  std::pair<ComponentsSlice, PluginsDependencies> InstalledPlugins(bool newest_only) override;

 private:
  std::string work_dir_;
  manifest::Attributes attributes_;
};

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_INSTALLED_H_
