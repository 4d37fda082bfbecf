// The deployment service: one deployment pass at a time, from the desired plugins and the
// installed component versions to installed, updated and removed plugins, each decision
// reported to the cloud as a deployment status.
//
//   auto svc = deploy::NewService({.ctx = ctx, .paths = &paths, .downloader = dl, ...});
//   svc->DeployPlugins(installed, dependencies, desired, /*updates_enabled=*/true);
//   svc->Close();
#ifndef ORVIX_DEPLOY_SERVICE_H_
#define ORVIX_DEPLOY_SERVICE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/client_status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "config/config.h"
#include "config/records.h"
#include "core/util.h"
#include "deploy/dirs.h"
#include "deploy/executor.h"
#include "deploy/planner.h"
#include "deploy/selfupdate.h"
#include "deploy/types.h"
#include "manifest/manifest.h"
#include "tuf/repository.h"

namespace orvix::deploy {

struct ServiceOptions {
  base::Context ctx = base::Context::Background();  // the service context
  config::PathsFromConfig paths{config::Config{}, ""};
  tuf::Downloader* downloader = nullptr;
  PluginStopper* stopper = nullptr;
  const DesiredInstancesGetter* instances = nullptr;
  StatusNotifier* notifier = nullptr;
  StatusCleaner* cleaner = nullptr;  // may be absent
  base::ClientStatusSetter* status = nullptr;
  PluginHealth* health = nullptr;
  config::TUFConfig tuf;
  // Where the utility program is installed (the agent's program directory).
  std::string program_dir;
  // The host attributes profiles are chosen by.
  std::function<manifest::Attributes()> attributes;
  bool in_container = false;
  base::Clock* clock = &base::SystemClock();
  // For the self-update: the agent's build version, the host's service manager ("systemd"
  // runs the update in a transient unit) and the free space of a file system.
  std::string version;
  std::string service_manager;
  std::function<base::Result<uint64_t>(const std::string& path)> disk_free;
};

// What the update engine reached: the planned version (none when nothing was to install) and
// the first failure.
struct AutoUpdateResult {
  std::optional<semver::Version> version;
  base::Status status;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One deployment pass under the service's lock; nothing when closed. `installed` lists every
  // installed version; `dependencies` is the record shared with the plugin runtime, updated as
  // manifests are planned. Failures are logged and reported as statuses, a cancellation by the
  // service context silently.
  void DeployPlugins(const ComponentsSlice& installed, PluginsDependencies& dependencies,
                     const std::vector<config::DesiredPlugin>& desired, bool updates_enabled);
  // Waits for a running pass, then refuses further ones.
  void Close();

  // The periodic self-update: checks for a newer agent and room for it, then starts the update
  // utility detached and reports its outcome. Holds the service lock throughout, waiting for
  // the utility only as long as the service context lasts. Everything is logged and reported.
  void RunAutoUpdate(const AutoUpdateLog& output);
  // Ends a running wait for the update utility at once and keeps later runs from waiting: the
  // agent is stopping (often by the update itself). The outcome is then left in the work
  // directory for the next start to report, instead of being consumed by an agent on its way
  // out. Safe to call while RunAutoUpdate holds the lock.
  void AbandonUpdateWait();
  // The update engine, run by the utility: installs the newest agent with its manifest.
  AutoUpdateResult AutoUpdate(const std::string& current_version);
  // Reports whether a newer agent exists without installing it; the planning's error.
  base::Status AutoUpdateDryRun(const std::string& current_version);
  // Reports the outcome a previous update left in the work directory. When there is none yet
  // (the update may still be finishing after restarting this agent), looks once more a minute
  // later.
  void CheckPreviousUpdate();
  // Moves components installed in the older layout under their version directories.
  base::Status MigratePluginsLocation();
  // The utility's update command, its output into `output`; "failed to get orvixclient-util
  // for updating" when the utility cannot be used.
  base::Result<core::Command> PrepareUpdateCommand(const AutoUpdateLog& output);

  const config::PathsFromConfig& GetPaths() const { return options_.paths; }
  base::Status RemoveDir(const std::string& path) const { return deploy::RemoveDir(path); }
  base::Status RemoveDirs(const std::string& parent, const std::string& dir) const {
    return deploy::RemoveDirs(parent, dir);
  }

 private:
  base::Status deploy(const ComponentsSlice& installed, PluginsDependencies& dependencies,
                      const std::vector<config::DesiredPlugin>& desired, bool updates_enabled);
  base::Status CheckCanceled() const;
  PlannerEnv PlanEnv(const manifest::Attributes& attributes) const;
  ExecutorEnv ExecEnv(const manifest::Attributes& attributes) const;
  AutoUpdateResult AutoUpdateInternal(const semver::Version& current, bool updates_enabled);
  void RunAutoUpdateLocked(const AutoUpdateLog& output);
  // Reports the outcome file's content; true when there was one.
  bool ReportPreviousUpdate(bool log_missing);
  void NotifyAgent(DeploymentStatus status, std::string_view text);
  // Ends a self-update that stopped after it was reported started.
  void FailAutoUpdate(std::string_view text);

  ServiceOptions options_;
  // The service context, also cancelled when the agent starts stopping: what the wait for the
  // update utility watches.
  base::Context wait_ctx_ = base::Context::Background();
  base::CancelFunc stop_waiting_;
  core::UtilRunner util_;
  std::mutex mu_;
  bool closed_ = false;
  std::jthread recheck_;  // the second look for a previous update's outcome
};

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_SERVICE_H_
