/*
 * Carries out a deployment plan in phases over one executor. PreinstallAll runs download and exec
 * steps, InstallAll runs unzip and exec steps and then writes the signed manifest, UninstallAll
 * removes replaced or unwanted versions, and HandleError cleans up after failed new versions. Each
 * phase records per-component success in an ok map; InstallAll consumes the preinstalled list, and
 * UninstallAll reads both maps so it never removes a version whose replacement failed. versions_
 * holds the highest version of each installed component and is updated as installs succeed, so
 * later profiles resolve against it. Cancellation through env_.ctx is checked between components
 * and between steps.
 */
#include "deploy/executor.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "base/channel.h"
#include "base/strings.h"
#include "compression/zip.h"
#include "core/atomic_file.h"
#include "core/beneath.h"
#include "core/directories.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "deploy/dirs.h"
#include "log/logger.h"

namespace orvix::deploy {
namespace {

// Plugin and download directories: owner rwx, group rw, no access for others.
constexpr mode_t kPluginDirMode = 0760;
// The installed manifest directory and file are readable by the owner only.
constexpr mode_t kInstalledManifestDirMode = 0700;
constexpr mode_t kInstalledManifestMode = 0600;
// An exec step with exactly this command runs the util's set-cap subcommand instead of
// run-elevated.
constexpr char kSetCapCommand[] = "set-cap";

// `path` below `root` as a relative path, when it is below it.
std::optional<std::string> Below(const std::string& root, const std::string& path) {
  const std::string r = core::CleanPath(root);
  const std::string p = core::CleanPath(path);
  // Example: root /w/t/a, path /w/t/a/x/f gives "x/f". Path /w/t/ab fails because the character
  // after the prefix is not '/', and a path equal to root fails the size check.
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') {
    return std::nullopt;
  }
  return p.substr(r.size() + 1);
}

}  // namespace

Executor::Executor(ExecutorEnv env, ComponentsSlice installed)
    : env_(std::move(env)), installed_(std::move(installed)) {
  for (const Component& c : installed_) {
    auto [it, inserted] = versions_.try_emplace(c.ID, c.Version);
    // When several versions of one ID are installed, versions_ keeps the greatest by operator<.
    if (!inserted && it->second < c.Version) it->second = c.Version;
  }
}

// The notifier is optional; without it notifications are dropped.
void Executor::Notify(const base::ComponentID& id, DeploymentStatus status, std::string_view text) {
  if (env_.notifier != nullptr) env_.notifier->NotifyOne(id, status, text);
}

bool Executor::InstalledBefore(const Component& c) const {
  return std::any_of(installed_.begin(), installed_.end(), [&](const Component& i) {
    // Versions are compared by their string forms.
    return i.ID == c.ID && i.Version.String() == c.Version.String();
  });
}

void Executor::SendPluginStatusNotification(const base::ComponentID& id, int code) {
  // Health records are written only when both the health store and the instance source are
  // present, and only for plugins that have desired instances.
  if (env_.health == nullptr || env_.instances == nullptr) return;
  config::PluginInstances wanted = env_.instances->DesiredPluginInstances();
  auto it = wanted.find(id);
  if (it == wanted.end()) return;
  // Both the update and start times are set to this second; PID -1 marks no running process.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(env_.clock->Now().time_since_epoch())
          .count();
  for (const config::PluginInstanceDetails& instance : it->second) {
    env_.health->SetHealthInfo(id, instance.ID,
                               HealthRecord{.PluginID = id,
                                            .InstanceID = instance.ID,
                                            .StatusCode = code,
                                            .UpdateTimeUnix = now,
                                            .StartTimeUnix = now,
                                            .PID = -1});
  }
}

// Walks the plan in order. A dependency counts as ready only if it was preinstalled earlier in
// this run, or is installed and not itself planned. So a dependency listed after its dependent, or
// one being updated in this run, must come first in the plan.
PreinstallResult Executor::PreinstallAll(const std::vector<Planned>& plan, DeployErrors* errors) {
  PreinstallResult result;
  std::set<base::ComponentID> planned;
  for (const Planned& p : plan) planned.insert(p.component.ID);
  for (const Planned& p : plan) {
    const Component& c = p.component;
    if (Cancelled()) {
      log::Logger()->Debug("Preinstallation canceled. Deployment service is terminating");
      break;
    }
    log::Logger()->WithField("component", c.String()).Debug("Preinstalling component");
    // A dependency already in result.ok decides by its outcome; otherwise it must be installed and
    // unplanned to be ready.
    auto not_ready = std::find_if(c.Dependencies.begin(), c.Dependencies.end(), [&](const auto& d) {
      auto ok = result.ok.find(d.ID);
      if (ok != result.ok.end()) return !ok->second;
      return !(versions_.contains(d.ID) && !planned.contains(d.ID));
    });
    if (not_ready != c.Dependencies.end()) {
      log::Logger()
          ->WithField("component", c.String())
          .WithField("dependency", not_ready->ID.str())
          .Error("Skipping preinstallation because dependency not preinstalled");
      Notify(c.ID, DeploymentStatus::kFailed, "Failed to preinstall component");
      SendPluginStatusNotification(c.ID, kHealthBroken);
      // Recorded false, so components depending on this one fail in turn.
      result.ok[c.ID] = false;
      errors->Add({c, base::Sprintf("Not all dependencies for plugin %s were ready", c.ID.str())});
      continue;
    }
    if (auto s = ExecutePreinstallation(p); !s) {
      result.ok[c.ID] = false;
      if (Cancelled()) break;  // not a failure of the component: it is planned again next time
      log::Logger()
          ->WithField("component", c.String())
          .WithError(s.error())
          .Warn("Failed to preinstall component");
      SendPluginStatusNotification(c.ID, kHealthBroken);
      Notify(c.ID, DeploymentStatus::kFailed, "Failed to preinstall component");
      errors->Add({c, base::Sprintf("Failed to preinstall component %q: %s", c.ID.str(),
                                    s.error().Text())});
      continue;
    }
    // Only successful components reach InstallAll.
    result.preinstalled.push_back(p);
    result.ok[c.ID] = true;
  }
  return result;
}

base::Status Executor::ExecutePreinstallation(const Planned& planned) {
  const Component& c = planned.component;
  const std::string version = c.Version.String();
  // The profile is resolved with env_.attributes, then its preinstallation steps are resolved
  // against the current versions_.
  ORVIX_ASSIGN_OR_RETURN(manifest::Profile profile, ResolveProfile(planned, env_.attributes));
  ORVIX_RETURN_IF_ERROR(profile.ResolvePreinstallation(c.ID, {}, c.Version, env_.paths->WorkDir(),
                                                       "", env_.paths->LogDir(), versions_));
  // The agent component has no plugin directory.
  if (c.ID != base::AgentComponentID()) {
    const std::string dir = env_.paths->PluginDir(c.ID, version);
    // What a cut-off earlier attempt left of this version is not installed: start afresh.
    if (!InstalledBefore(c)) ORVIX_RETURN_IF_ERROR(RemoveDir(dir));
    // Creates the version directory, with its parents, if missing.
    ORVIX_RETURN_IF_ERROR(core::MakeDirAll(dir, kPluginDirMode));
  }
  // Download targets lie below the component's temporary directory (checked above as text);
  // they are opened below it without following links.
  const std::string temp_root = core::JoinPath({env_.paths->TempDir(), c.ID.str()});
  for (const manifest::Preinstallation& step : profile.Preinstallation) {
    if (step.Download) {
      // Example: temp_root /t/c, target /t/c/dl/pkg.zip gives rel "dl/pkg.zip" and parent "dl". A
      // target directly in /t/c gives parent ".", and nothing more is created.
      auto rel = Below(temp_root, step.Download->Target);
      if (!rel)
        return base::Errorf("download target %s is not below %s", step.Download->Target, temp_root);
      ORVIX_RETURN_IF_ERROR(core::MakeDirAll(temp_root, kPluginDirMode));
      ORVIX_ASSIGN_OR_RETURN(core::UniqueFd root, core::OpenDir(temp_root));
      const std::string parent = core::DirPath(*rel);
      if (parent != ".") {
        ORVIX_RETURN_IF_ERROR(core::MakeDirsBeneath(root.get(), parent, kPluginDirMode));
      }
      ORVIX_RETURN_IF_ERROR(env_.downloader->DownloadResource(*step.Download, temp_root));
    }
    // Checked after a download and before any exec, so no command starts once the context is
    // cancelled.
    if (Cancelled()) {
      log::Logger()->Debug(
          "Processing preinstallation canceled. Deployment service is terminating");
      return env_.ctx.Err();
    }
    if (step.Exec) ORVIX_RETURN_IF_ERROR(ProcessExec(*step.Exec, c));
  }
  return {};
}

// Installed components outside the plan are seeded as ok, so dependencies on untouched components
// pass. A planned dependency must succeed earlier in this loop, and one that failed
// preinstallation has no entry and blocks its dependents.
InstallResult Executor::InstallAll(const std::vector<Planned>& preinstalled,
                                   const std::vector<Planned>& plan, DeployErrors* errors) {
  InstallResult result;
  std::set<base::ComponentID> planned;
  for (const Planned& p : plan) planned.insert(p.component.ID);
  for (const Component& c : installed_) {
    if (!planned.contains(c.ID)) result.ok[c.ID] = true;
  }
  for (const Planned& p : preinstalled) {
    const Component& c = p.component;
    if (Cancelled()) break;
    log::Logger()->WithField("component", c.String()).Debug("Installing component");
    // Health shows updating and the notifier shows in progress before the profile is resolved.
    SendPluginStatusNotification(c.ID, kHealthUpdating);
    Notify(c.ID, DeploymentStatus::kInProgress,
           "Installing component version: " + c.Version.String());

    auto missing = std::find_if(c.Dependencies.begin(), c.Dependencies.end(), [&](const auto& d) {
      auto ok = result.ok.find(d.ID);
      return ok == result.ok.end() || !ok->second;
    });
    if (missing != c.Dependencies.end()) {
      log::Logger()
          ->WithField("component", c.String())
          .WithField("dependency", missing->ID.str())
          .Error("Skipping installation because dependency not installed");
      errors->Add({c, base::Sprintf("Dependency %q not installed for plugin %q", missing->ID.str(),
                                    c.ID.str())});
      SendPluginStatusNotification(c.ID, kHealthBroken);
      Notify(c.ID, DeploymentStatus::kFailed, "Failed to install component");
      result.ok[c.ID] = false;
      continue;
    }
    if (auto s = ExecuteInstallation(p); !s) {
      result.ok[c.ID] = false;
      // A cancelled install is recorded false but gets no failure notification or error entry.
      if (Cancelled()) break;
      SendPluginStatusNotification(c.ID, kHealthBroken);
      log::Logger()
          ->WithField("component", c.String())
          .WithError(s.error())
          .Warn("Failed to install component");
      Notify(c.ID, DeploymentStatus::kFailed, "Failed to install component");
      errors->Add(
          {c, base::Sprintf("Failed to install component %q: %s", c.ID.str(), s.error().Text())});
      continue;
    }
    // The manifest is written only after every installation step succeeded; a failure here leaves
    // the version counted as failed.
    if (auto s = InstallManifest(p); !s) {
      result.ok[c.ID] = false;
      SendPluginStatusNotification(c.ID, kHealthBroken);
      log::Logger()
          ->WithField("component", c.String())
          .WithError(s.error())
          .Warn("Failed to install component manifest");
      Notify(c.ID, DeploymentStatus::kFailed, "Failed to install component manifest");
      errors->Add({c, base::Sprintf("Failed to install manifest for component %q: %s", c.ID.str(),
                                    s.error().Text())});
      continue;
    }
    result.ok[c.ID] = true;
    // Updated only on full success, so later components resolve against the new version.
    versions_[c.ID] = c.Version;
    log::Logger()->WithField("component", c.String()).Debug("Component installed");
    Notify(c.ID, DeploymentStatus::kUpToDate, "Component installed");
  }
  return result;
}

base::Status Executor::ExecuteInstallation(const Planned& planned) {
  const Component& c = planned.component;
  ORVIX_ASSIGN_OR_RETURN(manifest::Profile profile, ResolveProfile(planned, env_.attributes));
  ORVIX_RETURN_IF_ERROR(profile.ResolveInstallation(c.ID, {}, c.Version, env_.paths->WorkDir(), "",
                                                    env_.paths->LogDir(), versions_));
  if (c.ID != base::AgentComponentID()) {
    ORVIX_RETURN_IF_ERROR(
        core::MakeDirAll(env_.paths->PluginDir(c.ID, c.Version.String()), kPluginDirMode));
  }
  // Logs the cancellation and returns the context's error.
  auto cancelled = [this]() -> base::Status {
    log::Logger()->Debug("Executing installation canceled. Deployment service is terminating");
    return env_.ctx.Err();
  };
  for (const manifest::Installation& step : profile.Installation) {
    // Checked before each unzip and again before each exec of the same step.
    if (Cancelled()) return cancelled();
    if (step.Unzip) {
      ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> files, ProcessUnzip(*step.Unzip, c));
      log::Logger()->WithField("filenames", files).Debug("Unzipped files");
    }
    if (Cancelled()) return cancelled();
    if (step.Exec) ORVIX_RETURN_IF_ERROR(ProcessExec(*step.Exec, c));
  }
  return {};
}

base::Status Executor::InstallManifest(const Planned& planned) {
  const Component& c = planned.component;
  // The agent gets no installed manifest.
  if (c.ID == base::AgentComponentID()) return {};
  log::Logger()->WithField("component", c.String()).Debug("Installing new component manifest");
  const std::string dir = env_.paths->DeployedManifestDir(c.ID, c.Version.String());
  if (auto s = core::MakeDirAll(dir, kInstalledManifestDirMode); !s) {
    return base::Errorf("could not copy installed manifest: %w",
                        base::Errorf("mkdir: %w", s.error()));
  }
  // The manifest is what makes the version installed: written whole or not at all, and only
  // after every step succeeded. Its bytes are those the repository signed, not a file that a
  // step could have changed meanwhile.
  if (auto s = core::WriteFileAtomic(core::JoinPath({dir, "manifest.yaml"}), planned.bytes,
                                     kInstalledManifestMode);
      !s) {
    return base::Errorf("could not copy installed manifest: %w",
                        base::Errorf("write file: %w", s.error()));
  }
  return {};
}

// failed() is true for a component that failed preinstallation or installation. It is also true
// for a planned component with no install outcome, which happens when cancellation stopped the
// install loop first. Such components keep their old version, so its removal is skipped.
void Executor::UninstallAll(const std::vector<config::DesiredPlugin>& desired,
                            const ComponentsSlice& removals, const std::vector<Planned>& plan,
                            const PreinstallResult& pre, const InstallResult& inst,
                            DeployErrors* errors) {
  std::set<base::ComponentID> wanted;
  for (const auto& d : desired) wanted.insert(d.ID);
  std::set<base::ComponentID> planned;
  for (const Planned& p : plan) planned.insert(p.component.ID);
  auto failed = [&](const base::ComponentID& id) {
    auto p = pre.ok.find(id);
    auto i = inst.ok.find(id);
    return (p != pre.ok.end() && !p->second) || (i != inst.ok.end() && !i->second) ||
           (planned.contains(id) && i == inst.ok.end());
  };
  for (const Component& r : removals) {
    if (Cancelled()) break;
    // The agent component is never uninstalled here.
    if (failed(r.ID) || r.ID == base::AgentComponentID()) continue;
    // The component goes away only when no version of it stays: an older version replaced by
    // a newer one (of a plugin or of a dependency) keeps its storage and reports no removal.
    const bool going =
        !wanted.contains(r.ID) && !planned.contains(r.ID) &&
        std::all_of(installed_.begin(), installed_.end(), [&](const Component& c) {
          return c.ID != r.ID ||
                 std::any_of(removals.begin(), removals.end(), [&](const Component& x) {
                   return x.ID == c.ID && x.Version.String() == c.Version.String();
                 });
        });
    log::Logger()->WithField("component", r.String()).Debug("Uninstalling component");
    // Only a component that disappears completely gets the delete-in-progress notification.
    if (going) Notify(r.ID, DeploymentStatus::kDeleteInProgress, "Uninstalling component");
    if (auto s = ExecuteUninstallation(r, going); !s) {
      SendPluginStatusNotification(r.ID, kHealthBroken);
      log::Logger()
          ->WithField("component", r.String())
          .WithError(s.error())
          .Warn("Failed to uninstall component");
      Notify(r.ID, DeploymentStatus::kFailed, "Failed to uninstall component");
      errors->Add({r, base::Sprintf("Failed to uninstall component: %q: %s", r.ID.str(),
                                    s.error().Text())});
      continue;
    }
    log::Logger()->WithField("component", r.String()).Debug("Component uninstalled");
  }
}

// Removes in order: manifest, plugin directory, temp directory, then storage. It stops at the
// first failure, and directories removed before it stay removed.
base::Status Executor::ExecuteUninstallation(const Component& c, bool remove_storage) {
  const std::string version = c.Version.String();
  // The installed manifest first: once it is gone the version is no longer installed, whatever
  // else a failure leaves.
  const std::string manifest_dir = env_.paths->DeployedManifestDir(c.ID, version);
  // RemoveDirs also drops the component's per-ID directory when this version was its last entry.
  if (auto s = RemoveDirs(core::DirPath(manifest_dir), manifest_dir); !s) {
    return base::Errorf("remove manifest directory: %w", s.error());
  }
  const std::string plugin_dir = env_.paths->PluginDir(c.ID, version);
  if (auto s = RemoveDirs(core::DirPath(plugin_dir), plugin_dir); !s) {
    return base::Errorf("remove plugin directory: %w", s.error());
  }
  if (auto s = RemoveDir(env_.paths->TempPluginDir(c.ID, version)); !s) {
    return base::Errorf("remove temp directory: %w", s.error());
  }
  // Storage is shared by every version of the ID, so it is removed only when no version stays.
  if (remove_storage) {
    if (auto s = RemoveDir(
            core::JoinPath({env_.paths->WorkDir(), core::kPluginStorageDirName, c.ID.str()}));
        !s) {
      return base::Errorf("remove storage directory: %w", s.error());
    }
  }
  return {};
}

// Cleans the plugin and manifest directories of each failed component version that was not
// installed before; failures are only logged. Installed versions and the agent are left alone.
void Executor::HandleError(const DeployErrors& errors) {
  for (const DeployError& e : errors.errors()) {
    const Component& c = e.component;
    if (InstalledBefore(c) || c.ID == base::AgentComponentID()) continue;
    const std::string version = c.Version.String();
    for (const std::string& dir :
         {env_.paths->PluginDir(c.ID, version), env_.paths->DeployedManifestDir(c.ID, version)}) {
      if (auto s = RemoveDirs(core::DirPath(dir), dir); !s) {
        log::Logger()
            ->WithField("component-id", c.ID.str())
            .WithError(s.error())
            .Error("Could not clean after failed deployment of the component");
      }
    }
  }
}

// The plugins tree is tried first, then the component's temp directory. Example: Dir
// <work>/<plugins>/x/1 gives root plugins and rel "x/1".
base::Result<std::vector<std::string>> Executor::ProcessUnzip(const manifest::UnzipAction& step,
                                                              const Component& c) {
  // The directory was checked as text to lie below the plugins tree or the component's
  // temporary directory; the unpacking reaches it from there without following links.
  const std::string plugins = core::JoinPath({env_.paths->WorkDir(), core::kPluginsDirName});
  const std::string temp = core::JoinPath({env_.paths->TempDir(), c.ID.str()});
  std::string root = plugins;
  auto rel = Below(plugins, step.Dir);
  if (!rel) {
    root = temp;
    rel = Below(temp, step.Dir);
  }
  if (!rel)
    return base::Errorf("unzip directory %s is not below %s or %s", step.Dir, temp, plugins);
  return compression::Unzip(step.Zip, root, *rel);
}

std::vector<std::string> Executor::ElevatedArgs(const manifest::ExecAction& step,
                                                const Component& c) const {
  // The step's hash is always passed. Only set-cap also receives the step's arguments on the
  // command line.
  const bool set_cap = step.Command == kSetCapCommand;
  std::vector<std::string> args = {set_cap ? "set-cap" : "run-elevated",
                                   "-cmd-hash",
                                   manifest::HashCmd(step),
                                   "-work-dir",
                                   env_.paths->WorkDir(),
                                   "-config-file",
                                   env_.paths->ConfigFile(),
                                   "-dynamic-config",
                                   env_.paths->DynamicConfig(),
                                   "-plugin-name",
                                   c.ID.str(),
                                   "-version",
                                   c.Version.String(),
                                   "-log-dir",
                                   env_.paths->LogDir(),
                                   "-log-level",
                                   std::string(log::LevelName(log::Logger()->level()))};
  if (set_cap) args.insert(args.end(), step.Args.begin(), step.Args.end());
  return args;
}

// The process is detached and its exit status is sent to a one-slot channel. Receive returns empty
// when the context token is cancelled, and the context's error is returned without waiting. The
// channel is held by shared pointer, so it outlives this call if the callback fires later.
base::Result<core::ExitStatus> Executor::StartAndWait(const core::Command& cmd) {
  ORVIX_ASSIGN_OR_RETURN(std::unique_ptr<core::Process> proc, cmd.Start());
  auto done = std::make_shared<base::Channel<base::Result<core::ExitStatus>>>(1);
  core::Detach(std::move(proc),
               [done](base::Result<core::ExitStatus> status) { done->Send(std::move(status)); });
  auto status = done->Receive(env_.ctx.token());
  if (!status) {
    log::Logger()->WithField("cmd", cmd.String()).Warn("Context canceled, not waiting for command");
    return env_.ctx.Err().error();
  }
  return std::move(status).value();
}

base::Status Executor::ProcessElevated(const manifest::ExecAction& step, const Component& c,
                                       int* exit_code) {
  *exit_code = -1;
  ORVIX_ASSIGN_OR_RETURN(core::Command cmd, env_.util->UtilCmd(ElevatedArgs(step, c)));
  const log::Entry entry = log::Logger()->WithField("cmd", cmd.path());
  cmd.set_stdout_handler(
      [out = entry.WithField("src", "stdout")](std::string_view line) { out.Info(line); });
  cmd.set_stderr_handler(
      [err = entry.WithField("src", "stderr")](std::string_view line) { err.Info(line); });
  // A failure to create the required directories is only warned about; the command still runs.
  if (auto s = core::CreateAllRequiredDirectories(env_.paths->WorkDir(), env_.paths->LogDir());
      !s) {
    log::Logger()->WithError(s.error()).Warn("Failed to create a required directory");
  }
  ORVIX_ASSIGN_OR_RETURN(core::ExitStatus status, StartAndWait(cmd));
  // A process that did not exit normally leaves the exit code at -1; ToStatus decides the result.
  if (status.exited) *exit_code = status.code;
  return status.ToStatus();
}

base::Status Executor::ProcessExec(const manifest::ExecAction& step, const Component& c) {
  log::Logger()
      ->WithField("exe", step.Command)
      .WithField("args", base::JoinStrings(step.Args, " "))
      .WithField("elevated", step.Elevated)
      .Debug("Executing action");
  // An elevated step runs through the util command; its error is returned as-is after the exit
  // code is logged.
  if (step.Elevated) {
    int exit_code = -1;
    base::Status s = ProcessElevated(step, c, &exit_code);
    log::Logger()
        ->WithField("exit_code", exit_code)
        .WithField("cmd", step.Command)
        .Debug("Finished processing an elevated command");
    return s;
  }
  core::Command cmd = core::NewCommand(step.Command, step.Args, false);
  auto status = StartAndWait(cmd);
  if (!status) {
    // On cancellation the error is returned unwrapped; other start or wait errors are wrapped with
    // "command exec".
    if (Cancelled()) return status.error();
    return base::Errorf("command exec: %w", status.error());
  }
  return status->ToStatus();
}

}  // namespace orvix::deploy
