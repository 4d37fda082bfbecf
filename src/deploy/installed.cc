/*
 * Reads the installed-manifest store from disk and turns it into deployment's view of installed
 * plugins. LoadInstalledManifests walks each component directory and each version directory
 * beneath it, keeps only manifests whose identifier and version match their directory names, and
 * sorts each component's versions by precedence; the other functions build on its result.
 * InstalledPlugins turns the list into components plus a dependency record taken from the newest
 * version of each component, and InstalledManifestStore reloads the store on every call.
 */
#include "deploy/installed.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"
#include "core/filepath.h"
#include "core/files.h"
#include "core/paths.h"
#include "log/logger.h"

namespace orvix::deploy {

constexpr char kInstalledManifestName[] = "manifest.yaml";

base::Result<manifest::Manifest> LoadInstalledManifest(const std::string& path) {
  ORVIX_ASSIGN_OR_RETURN(std::string bytes, core::ReadFile(path));
  ORVIX_ASSIGN_OR_RETURN(manifest::Manifest m, manifest::Parse(bytes));
  if (m.SchemaVersion.empty()) return base::Error("schemaVersion is empty");
  return m;
}

base::Result<std::vector<InstalledManifest>> LoadInstalledManifests(const std::string& work_dir,
                                                                    bool newest_only) {
  const std::string store = core::InstalledManifestsDir(work_dir);
  auto ids = core::ReadDirNames(store);
  if (!ids) {
    // A store that was never created means nothing is installed yet, not an error; any other
    // listing failure is returned.
    if (ids.error().Errno() == ENOENT) return std::vector<InstalledManifest>{};
    return ids.error();
  }
  std::vector<InstalledManifest> out;
  for (const std::string& id_text : *ids) {
    auto id = base::ComponentID::Parse(id_text);
    const std::string component_dir = core::JoinPath({store, id_text});
    auto versions = core::ReadDirNames(component_dir);
    // Names that do not parse as a component identifier, or that cannot be listed as a directory,
    // are skipped without logging.
    if (!id || !versions) continue;  // not a component's directory
    std::vector<InstalledManifest> found;
    for (const std::string& version_text : *versions) {
      const std::string path =
          core::JoinPath({component_dir, version_text, kInstalledManifestName});
      struct stat st;
      // A version directory with no manifest file is not an installed version, so it is skipped
      // quietly; any other stat failure falls through and the load reports it.
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
      auto m = LoadInstalledManifest(path);
      base::Status consistent = m ? base::Status() : base::Status(m.error());
      // The directory names must agree with the file: a manifest for 1.2.0 under acme.a/1.3.0/ is
      // rejected, as is one with no version.
      if (m && !(m->ID == *id && m->Version && m->Version->String() == version_text)) {
        consistent =
            base::Error(base::Sprintf("manifest of %s %s is not that of its directory", m->ID.str(),
                                      m->Version ? m->Version->String() : std::string()));
      }
      if (!consistent.ok()) {
        log::Logger()
            ->WithField("path", path)
            .WithError(consistent.error())
            .Error("Could not load plugin manifest");
        continue;
      }
      found.push_back(InstalledManifest{path, std::move(m).value()});
    }
    // Versions sort by precedence, not by name: 1.10.0 is newer than 1.9.0.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return *a.manifest.Version < *b.manifest.Version;
    });
    // After the ascending sort the newest is last, so erasing everything before it keeps exactly
    // that one entry.
    if (newest_only && !found.empty()) found.erase(found.begin(), found.end() - 1);
    for (auto& f : found) out.push_back(std::move(f));
  }
  return out;
}

std::pair<ComponentsSlice, PluginsDependencies> InstalledPlugins(
    const std::vector<InstalledManifest>& manifests, const manifest::Attributes& attributes) {
  ComponentsSlice components;
  std::map<base::ComponentID, const manifest::Manifest*> newest;
  for (const InstalledManifest& m : manifests) {
    Add(components, m.manifest.ID, *m.manifest.Version);
    auto& slot = newest[m.manifest.ID];
    // Holds a pointer into `manifests`, so the dependency record comes from the highest version
    // even when the list is unsorted.
    if (slot == nullptr || *slot->Version < *m.manifest.Version) slot = &m.manifest;
  }
  PluginsDependencies deps;
  for (const auto& [id, m] : newest) {
    auto match = manifest::ResolveProfile(*m, attributes);
    // A component with no matching profile still gets an empty dependency entry.
    deps.UpdateDependencies(
        match.profile ? match.profile->Dependencies : std::vector<manifest::Dependency>{}, id);
  }
  return {std::move(components), std::move(deps)};
}

base::Result<manifest::InstalledVersions> InstalledPluginVersions(const std::string& work_dir) {
  auto manifests = LoadInstalledManifests(work_dir, /*newest_only=*/true);
  if (!manifests) return base::Errorf("load manifests: %w", manifests.error());
  manifest::InstalledVersions out;
  for (const InstalledManifest& m : *manifests) out[m.manifest.ID] = *m.manifest.Version;
  return out;
}

std::pair<ComponentsSlice, PluginsDependencies> InstalledManifestStore::InstalledPlugins(
    bool newest_only) {
  auto manifests = LoadInstalledManifests(work_dir_, newest_only);
  if (!manifests) {
    log::Logger()->WithError(manifests.error()).Error("Could not load plugin manifests");
    // A store that cannot be listed yields no components and no dependencies, after logging.
    return {};
  }
  return deploy::InstalledPlugins(*manifests, attributes_);
}

}  // namespace orvix::deploy
