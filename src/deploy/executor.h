// Carrying out a deployment plan: per planned component version, in installation order, the
// preinstallation steps of its manifest profile (downloads, commands), then the installation
// steps (unpacking, commands) and the installed manifest, then the removal of retired versions.
// Privileged commands run through the utility program, named by their command hash.
#ifndef ORVIX_DEPLOY_EXECUTOR_H_
#define ORVIX_DEPLOY_EXECUTOR_H_

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "config/config.h"
#include "core/command.h"
#include "core/util.h"
#include "deploy/planner.h"
#include "deploy/types.h"
#include "manifest/manifest.h"
#include "tuf/repository.h"

namespace orvix::deploy {

struct ExecutorEnv {
  base::Context ctx = base::Context::Background();  // ends at agent shutdown
  const config::PathsFromConfig* paths = nullptr;
  tuf::Downloader* downloader = nullptr;
  StatusNotifier* notifier = nullptr;
  PluginHealth* health = nullptr;                     // may be absent
  const DesiredInstancesGetter* instances = nullptr;  // may be absent
  const core::UtilRunner* util = nullptr;             // the utility beside the agent
  manifest::Attributes attributes;
  base::Clock* clock = &base::SystemClock();
};

struct PreinstallResult {
  std::vector<Planned> preinstalled;  // in plan order
  std::map<base::ComponentID, bool> ok;
};

struct InstallResult {
  // True for every installed component that is not planned and for each planned one installed
  // now; false for the planned ones that failed.
  std::map<base::ComponentID, bool> ok;
};

class Executor {
 public:
  // `installed` lists every version installed before the pass.
  Executor(ExecutorEnv env, ComponentsSlice installed);

  PreinstallResult PreinstallAll(const std::vector<Planned>& plan, DeployErrors* errors);
  InstallResult InstallAll(const std::vector<Planned>& preinstalled,
                           const std::vector<Planned>& plan, DeployErrors* errors);
  void UninstallAll(const std::vector<config::DesiredPlugin>& desired,
                    const ComponentsSlice& removals, const std::vector<Planned>& plan,
                    const PreinstallResult& pre, const InstallResult& inst, DeployErrors* errors);
  // Removes the plugin and installed-manifest directories of each failed component version,
  // never those of a version that was installed before the pass.
  void HandleError(const DeployErrors& errors);

  base::Status ExecutePreinstallation(const Planned& planned);
  base::Status ExecuteInstallation(const Planned& planned);
  base::Status InstallManifest(const Planned& planned);
  base::Status ExecuteUninstallation(const Component& component, bool remove_storage);
  base::Result<std::vector<std::string>> ProcessUnzip(const manifest::UnzipAction& step,
                                                      const Component& component);
  base::Status ProcessExec(const manifest::ExecAction& step, const Component& component);

  // The arguments of the utility program for an elevated step (already expanded).
  std::vector<std::string> ElevatedArgs(const manifest::ExecAction& step,
                                        const Component& component) const;

 private:
  base::Status ProcessElevated(const manifest::ExecAction& step, const Component& component,
                               int* exit_code);
  // Starts the command and waits for it while watching the service context. When the context
  // ends first the command is left running (a detached task collects it) and the context's
  // error is returned, so the step does not count as done.
  base::Result<core::ExitStatus> StartAndWait(const core::Command& cmd);
  void SendPluginStatusNotification(const base::ComponentID& id, int code);
  void Notify(const base::ComponentID& id, DeploymentStatus status, std::string_view text);
  bool InstalledBefore(const Component& c) const;
  bool Cancelled() const { return env_.ctx.Done(); }

  ExecutorEnv env_;
  ComponentsSlice installed_;
  // The versions $PLUGIN_DIR(other) expands to; grows as components are installed.
  manifest::InstalledVersions versions_;
};

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_EXECUTOR_H_
