/*
 * Finds manifest files two directory levels below a root, loads them, optionally keeps only the
 * highest version of each plugin id, and builds the dependency graph. LoadManifest rejects a
 * document without a non-empty schema-version scalar before the full parse. LoadManifests first
 * collects paths in sorted directory order. It then makes two passes over that same list: one
 * selects the manifests, and the other reloads every file and feeds the dependencies of its single
 * resolved profile into the graph, whatever was selected.
 */
#include "pluginsvc/manifests.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "core/files.h"
#include "log/logger.h"

namespace orvix::pluginsvc {

namespace fs = std::filesystem;

base::Result<manifest::Manifest> LoadManifest(const std::string& file) {
  ORVIX_ASSIGN_OR_RETURN(std::string bytes, core::ReadFile(file));
  // The schema version is read first: a document without one is not a manifest at all.
  try {
    YAML::Node doc = YAML::Load(bytes);
    // A document that is not a map, such as a bare scalar or a list, gets an empty node and fails
    // like a missing key.
    const YAML::Node v = doc.IsMap() ? doc["schema-version"] : YAML::Node();
    // An empty value such as schema-version: "" is rejected here as well.
    if (!v || !v.IsScalar() || v.Scalar().empty()) return base::Error("schemaVersion is empty");
  } catch (const YAML::Exception&) {
    // The full parse below says what is wrong.
  }
  // The same bytes are parsed again in full, so YAML syntax errors swallowed above surface here.
  return manifest::Parse(bytes);
}

namespace {

// Sorted names of the directories in `dir`.
base::Result<std::vector<std::string>> SubDirs(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Only a failure to open dir itself is an error; the entries found are never errors.
  if (ec) return base::Errorf("open %s: %s", dir, ec.message());
  std::vector<std::string> out;
  for (const auto& e : it) {
    std::error_code type_ec;
    // Entries whose type cannot be read, and plain files, are left out.
    if (e.is_directory(type_ec)) out.push_back(e.path().filename().string());
  }
  // Sorting fixes the path order, which the equal-version replacement and the order of graph
  // updates depend on.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

base::Result<LoadedManifests> LoadManifests(const std::string& dir, bool highest_only,
                                            const manifest::Attributes& attributes) {
  log::Logger()->WithField("path", dir).Debug("Searching for installed plugin manifests");
  // Only an unreadable top-level directory fails the whole call.
  ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> plugins, SubDirs(dir));
  std::vector<std::string> paths;
  for (const auto& p : plugins) {
    const std::string plugin_dir = (fs::path(dir) / p).string();
    auto versions = SubDirs(plugin_dir);
    if (!versions) {
      log::Logger()
          ->WithError(versions.error())
          .Error(base::Sprintf("Cannot collect plugin manifests for %s plugin", p));
      continue;
    }
    for (const auto& v : *versions) {
      const fs::path version_dir = fs::path(plugin_dir) / v;
      const fs::path file = version_dir / "manifest.yaml";
      std::error_code ec;
      // Errors from these checks count as a missing file, and a directory named manifest.yaml
      // counts the same way.
      if (fs::exists(file, ec) && !fs::is_directory(file, ec)) {
        paths.push_back(file.string());
        continue;
      }
      log::Logger()
          ->WithField("manifest-dir", version_dir.string())
          .Warn("Could not find manifest file");
      log::Logger()->Error(
          base::Sprintf("Could not obtain manifest file under %s", version_dir.string()));
    }
  }
  if (paths.empty()) {
    log::Logger()->Debug("No plugin manifests found");
  } else {
    log::Logger()->WithField("manifestPaths", paths).Debug("Plugin manifest(s) found");
  }

  LoadedManifests out;
  // The stored index lets a newer or equal version replace the kept manifest in place, at its
  // first position.
  std::map<base::ComponentID, std::pair<size_t, std::string>> kept;  // id -> index, path
  for (const auto& path : paths) {
    auto m = LoadManifest(path);
    if (!m) {
      log::Logger()
          ->WithField("filepath", path)
          .WithError(m.error())
          .Error("Failed to load plugin manifest");
      continue;
    }
    if (!highest_only) {
      out.manifests.push_back(std::move(*m));
      continue;
    }
    auto it = kept.find(m->ID);
    // The kept manifest is skipped only when its version is strictly higher. With the test tree,
    // acme 1.0.0 is kept at index 0, 2.0.0 replaces it, and 0.5.0 is then skipped.
    if (it != kept.end() && *out.manifests[it->second.first].Version > *m->Version) {
      log::Logger()
          ->WithField("already_loaded_path", it->second.second)
          .Info("Already loaded a manifest with this id and higher version, skipping");
      continue;
    }
    log::Logger()
        ->WithField("id", m->ID.str())
        .WithField("version", m->Version->String())
        .Debug("Loaded a new manifest");
    if (it == kept.end()) {
      kept[m->ID] = {out.manifests.size(), path};
      out.manifests.push_back(std::move(*m));
    } else {
      // An equal version replaces the one kept.
      it->second.second = path;
      out.manifests[it->second.first] = std::move(*m);
    }
  }

  // Every path is reloaded regardless of highest_only, so skipped lower versions still update the
  // graph; a file that failed above fails and is logged again.
  for (const auto& path : paths) {
    auto m = LoadManifest(path);
    if (!m) {
      log::Logger()->WithField("filepath", path).Error("Failed to load plugin manifest, skipping");
      continue;
    }
    auto profiles = manifest::ResolveProfiles(*m, attributes);
    // With zero or several matching profiles only the graph update is skipped; the manifest stays
    // in out.manifests.
    if (profiles.size() != 1) {
      log::Logger()
          ->WithField("plugin", m->ID.str())
          .WithField("resolved_profiles_count", profiles.size())
          .Error("There has to be exactly one matching profile, skipping");
      continue;
    }
    out.dependencies.UpdateDependencies(profiles.front().Dependencies, m->ID);
  }
  return out;
}

}  // namespace orvix::pluginsvc
