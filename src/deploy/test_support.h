// Test doubles for deployment: an in-memory repository, and collaborators that record what they
// are told. Used by the tests and the planning benchmark.
#ifndef ORVIX_DEPLOY_TEST_SUPPORT_H_
#define ORVIX_DEPLOY_TEST_SUPPORT_H_

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/strings.h"
#include "config/config.h"
#include "core/beneath.h"
#include "core/directories.h"
#include "core/filepath.h"
#include "deploy/types.h"
#include "tuf/repository.h"

namespace orvix::deploy::testing {

// Manifests and packages held in memory; DownloadResource writes like the real downloader does
// (a fresh file below `within`, no links followed).
class FakeRepository : public tuf::Downloader {
 public:
  // The version must parse, since the result is dereferenced without a check. Adding the same id
  // and version again replaces the stored YAML.
  void AddManifest(const std::string& id, const std::string& version, std::string yaml) {
    std::lock_guard lock(mu_);
    // The inner map is ordered by version, so its last entry is always the newest version of the
    // component.
    manifests_[id][*semver::Version::Parse(version)] = std::move(yaml);
  }
  void AddArtifact(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    artifacts_[name] = std::move(bytes);
  }
  // Every call fails with this error while set.
  void SetDown(bool down) { down_ = down; }
  // Downloads of this artifact are refused as a tampered package would be.
  void Tamper(const std::string& name) {
    std::lock_guard lock(mu_);
    tampered_.insert(name);
  }
  // Every call to DownloadLatestManifest is counted, including those that fail while the
  // repository is down or find nothing new.
  int ManifestRequests() const { return manifest_requests_; }

  base::Result<std::map<std::string, tuf::ManifestInfo>> ListLatestManifests() override {
    if (down_) return base::Error("TUF client update: connection refused");
    std::lock_guard lock(mu_);
    std::map<std::string, tuf::ManifestInfo> out;
    for (const auto& [id, versions] : manifests_) {
      if (versions.empty()) continue;
      // This is the last key of the version-ordered map; ids whose map is empty were skipped
      // above.
      const semver::Version& newest = std::prev(versions.end())->first;
      // If the newest version's String() is "1.2.0", component "p" gets the target
      // "p/1.2.0/manifest.yaml".
      out.emplace(id, tuf::ManifestInfo{.ComponentID = id,
                                        .Version = newest,
                                        .Target = id + "/" + newest.String() + "/manifest.yaml"});
    }
    return out;
  }
  base::Result<std::string> DownloadLatestManifest(
      const std::string& id, const std::optional<semver::Version>& installed) override {
    // The count is raised before the down check, so refused requests are counted too.
    ++manifest_requests_;
    if (down_) return base::Error("TUF client update: connection refused");
    std::lock_guard lock(mu_);
    auto it = manifests_.find(id);
    if (it == manifests_.end() || it->second.empty()) return tuf::ErrManifestNotFound();
    auto newest = std::prev(it->second.end());
    // Installed 1.2.0 with newest 1.2.0 reports the manifest as already downloaded, and so does an
    // installed version newer than any held. Installed 1.1.0 returns the YAML of 1.2.0.
    if (installed && !(*installed < newest->first)) return tuf::ErrManifestAlreadyDownloaded();
    return newest->second;
  }
  base::Result<std::string> DownloadManifest(const std::string& id,
                                             const semver::Version& version) override {
    std::lock_guard lock(mu_);
    auto it = manifests_.find(id);
    if (it == manifests_.end() || !it->second.contains(version)) return tuf::ErrManifestNotFound();
    return it->second.at(version);
  }
  // The bytes are copied under the lock and written after it is released, so the file I/O never
  // holds the mutex.
  base::Status DownloadResource(const manifest::Download& step,
                                const std::string& within) override {
    if (down_) return base::Error("TUF client update: connection refused");
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      auto it = artifacts_.find(step.Artifact);
      if (it == artifacts_.end()) return base::Error("target not found: " + step.Artifact);
      // A tampered artifact still has to be present; an unknown name fails first with "target not
      // found".
      if (tampered_.contains(step.Artifact)) {
        return base::Errorf("download %s: target %s: sha256 hash mismatch", step.Artifact,
                            step.Artifact);
      }
      bytes = it->second;
    }
    const std::string root = core::CleanPath(within);
    // step.Target must lie below within: the relative part is what follows the root and its
    // separating slash. With within "/w/tmp" and Target "/w/tmp/pkg.tgz", rel is "pkg.tgz".
    const std::string rel = core::CleanPath(step.Target).substr(root.size() + 1);
    ORVIX_ASSIGN_OR_RETURN(core::UniqueFd dir, core::OpenDir(root));
    ::unlinkat(dir.get(), rel.c_str(), 0);
    ORVIX_ASSIGN_OR_RETURN(
        core::UniqueFd fd,
        core::OpenBeneath(dir.get(), rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0660));
    // A short write is treated as a failure, just as an error return is.
    if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      return base::Error::FromErrno(errno, "write " + step.Target);
    }
    return {};
  }
  // This reports the size of the stored bytes and ignores the down and tampered flags.
  base::Result<uint64_t> ContentLength(const manifest::Download& step) override {
    std::lock_guard lock(mu_);
    auto it = artifacts_.find(step.Artifact);
    if (it == artifacts_.end()) {
      return base::Error(base::Sprintf("could not find %s artifact in TUF", step.Artifact));
    }
    return it->second.size();
  }

 private:
  std::mutex mu_;
  // The outer map is keyed by component id, the inner map by version, and the value is the
  // manifest YAML.
  std::map<std::string, std::map<semver::Version, std::string>> manifests_;
  std::map<std::string, std::string> artifacts_;
  std::set<std::string> tampered_;
  // These are atomics rather than guarded by mu_, so they can be read and set without the lock.
  std::atomic<bool> down_{false};
  std::atomic<int> manifest_requests_{0};
};

struct Notice {
  std::string id;
  DeploymentStatus status;
  std::string text;
  bool operator==(const Notice&) const = default;
};

class RecordingNotifier : public StatusNotifier {
 public:
  void NotifyOne(const base::ComponentID& id, DeploymentStatus status,
                 std::string_view text) override {
    std::lock_guard lock(mu_);
    notices_.push_back({id.str(), status, std::string(text)});
  }
  std::vector<Notice> Notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  // This filters a copy taken under the lock, so notices recorded meanwhile are not seen and the
  // lock is not held while filtering.
  std::vector<Notice> For(const std::string& id) const {
    std::vector<Notice> out;
    for (const Notice& n : Notices()) {
      if (n.id == id) out.push_back(n);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
};

// The ids are kept in a set, so stopping the same plugin twice records it once.
class RecordingStopper : public PluginStopper {
 public:
  void StopPlugin(const base::ComponentID& id) override {
    std::lock_guard lock(mu_);
    stopped_.insert(id.str());
  }
  std::set<std::string> Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    stopped_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> stopped_;
};

class RecordingHealth : public PluginHealth {
 public:
  void SetHealthInfo(const base::ComponentID& plugin, const base::InstanceID& instance,
                     const HealthRecord& record) override {
    std::lock_guard lock(mu_);
    // Only the plugin, the instance and the status code are kept; the message, times and PID are
    // dropped.
    records_.emplace_back(plugin.str(), instance.str(), record.StatusCode);
  }
  std::vector<std::tuple<std::string, std::string, int>> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::tuple<std::string, std::string, int>> records_;
};

class FixedInstances : public DesiredInstancesGetter {
 public:
  // Tests set the public field directly, and each call returns a copy of it.
  config::PluginInstances DesiredPluginInstances() const override { return instances; }
  config::PluginInstances instances;
};

// W in a scratch directory with the agent's directories, the paths derived from it, and a context
// the test ends.
struct WorkDir {
  std::string w;
  std::optional<config::PathsFromConfig> paths;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;

  // W is `root`/w; the agent's programs lie in `program_dir`.
  base::Status Init(const std::string& root, const std::string& program_dir) {
    w = root + "/w";
    config::Config cfg;
    cfg.WorkDir = w;
    cfg.Log.Dir = w + "/log";
    paths.emplace(cfg, program_dir);
    // The context is replaced by a cancellable child of Background; calling cancel ends ctx for
    // whatever the test handed it to.
    auto [c, f] = base::WithCancel(base::Context::Background());
    ctx = c;
    cancel = f;
    // The log directory lies inside the work directory, so both are created beneath w.
    return core::CreateAllRequiredDirectories(w, cfg.Log.Dir);
  }
};

}  // namespace orvix::deploy::testing

#endif  // ORVIX_DEPLOY_TEST_SUPPORT_H_
