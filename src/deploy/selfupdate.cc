/*
 * Manages the agent's self-update. The outcome file that the update utility leaves in the work
 * directory is read, decoded, written atomically and removed, always relative to an open directory
 * descriptor. Service::RunAutoUpdate holds mu_ while it does all of this: it compares the running
 * version with the repository's newest, resolves the manifest profile, checks disk space, clears
 * any old outcome file and starts the utility detached. It then waits on wait_ctx_ and reads the
 * outcome file the utility wrote. AutoUpdateInternal plans and installs the agent through Planner
 * and Executor, and CheckPreviousUpdate reports on the next start how an earlier update went.
 * MigratePluginsLocation moves manifests and plugin files from the older unversioned layout into
 * per-version directories.
 */
#include "deploy/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "core/beneath.h"
#include "core/directories.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "deploy/executor.h"
#include "deploy/planner.h"
#include "deploy/service.h"
#include "log/logger.h"

namespace orvix::deploy {

namespace {

// The wait before CheckPreviousUpdate takes its single second look for an outcome file.
constexpr auto kRecheckDelay = std::chrono::minutes(1);
// The mode for the version directories that MigratePluginsLocation creates.
constexpr mode_t kMigratedDirMode = 0760;

// A manifest of the older layout. Older agents accepted versions such as "1.2"; such a version
// is read leniently and given its canonical form, everything else is decoded strictly.
base::Result<manifest::Manifest> ParseOlderManifest(const std::string& bytes) {
  // A strict parse that succeeds always wins, and every fallback that fails returns this strict
  // error, so the caller sees why the current rules reject the manifest.
  auto strict = manifest::Parse(bytes);
  if (strict) return strict;
  try {
    YAML::Node root = YAML::Load(bytes);
    // Only a YAML map with a scalar version gets the lenient retry.
    if (!root.IsMap() || !root["version"] || !root["version"].IsScalar()) return strict;
    auto lenient = semver::Version::ParseLenient(root["version"].as<std::string>());
    if (!lenient) return strict;
    // Only the version node is rewritten, and the document is emitted again and parsed strictly,
    // so every other field is still checked strictly.
    root["version"] = lenient->String();
    YAML::Emitter out;
    out << root;
    return manifest::Parse(out.c_str());
  } catch (const YAML::Exception&) {
    // Malformed YAML reports the strict parser's error, not the YAML library's.
    return strict;
  }
}

// Removes the outcome file (a link in its place is removed, never followed); a missing file is
// no error.
base::Status RemoveUpdateInfo(const std::string& work_dir) {
  // The removal goes through the work directory's descriptor, so it acts on an entry beneath that
  // directory.
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd dir, core::OpenDir(work_dir));
  return core::RemoveBeneath(dir.get(), kUpdateInfoFileName);
}

// Names the temporary outcome file. When no UUID can be made it falls back to pid and seconds, and
// the O_EXCL create in WriteUpdateInfoAt then fails on a clash instead of reusing a file.
std::string RandomSuffix() {
  auto id = base::NewRandomUUID();
  if (id) return base::UUIDString(*id);
  return std::to_string(::getpid()) + "." + std::to_string(::time(nullptr));
}

}  // namespace

std::string UpdateInfoPath(const std::string& work_dir) {
  return core::JoinPath({work_dir, kUpdateInfoFileName});
}

// Writes compact JSON with the same three keys that DecodeUpdateInfo reads.
std::string EncodeUpdateInfo(const UpdateInfo& info) {
  nlohmann::json j = {{"TargetVersion", info.TargetVersion},
                      {"Message", info.Message},
                      {"DeploymentStatus", info.DeploymentStatus}};
  // Messages come from manifests and programs: never let bad UTF-8 make the record unwritable.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A missing or null key leaves that field at UpdateInfo's default. A key of the wrong type throws
// inside get<>() and comes back as a "decode update info" error.
base::Result<UpdateInfo> DecodeUpdateInfo(std::string_view text) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    // Valid JSON that is not an object, such as "[]" or "5", is rejected here and never reaches a
    // throwing find().
    if (!j.is_object()) return base::Error("update info is not a JSON object");
    UpdateInfo info;
    if (auto it = j.find("TargetVersion"); it != j.end() && !it->is_null()) {
      info.TargetVersion = it->get<std::string>();
    }
    if (auto it = j.find("Message"); it != j.end() && !it->is_null()) {
      info.Message = it->get<std::string>();
    }
    if (auto it = j.find("DeploymentStatus"); it != j.end() && !it->is_null()) {
      info.DeploymentStatus = it->get<int>();
    }
    return info;
  } catch (const nlohmann::json::exception& e) {
    return base::Error(std::string("decode update info: ") + e.what());
  }
}

base::Result<UpdateInfo> ReadUpdateInfo(const std::string& work_dir) {
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd dir, core::OpenDir(work_dir));
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd fd,
                         core::OpenBeneath(dir.get(), kUpdateInfoFileName, O_RDONLY | O_NOFOLLOW));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat");
  // A FIFO or device could block or never end, so only regular files are read.
  if (!S_ISREG(st.st_mode)) {
    return base::Errorf("%s is not a regular file", UpdateInfoPath(work_dir));
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "read " + UpdateInfoPath(work_dir));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The cap is 1 << 20 = 1048576 bytes. It is checked after each append, so at most one
    // 4096-byte buffer beyond the cap is held before the read is refused.
    if (text.size() > 1 << 20) return base::Error("update info file too large");
  }
  return DecodeUpdateInfo(text);
}

base::Status WriteUpdateInfo(const std::string& work_dir, const UpdateInfo& info,
                             std::optional<FileOwner> owner) {
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd dir, core::OpenDir(work_dir));
  return WriteUpdateInfoAt(dir.get(), info, owner);
}

// The record goes to a hidden temporary name in the same directory and is then renamed over the
// outcome file, so a reader sees either the old record or the whole new one.
base::Status WriteUpdateInfoAt(int dirfd, const UpdateInfo& info, std::optional<FileOwner> owner) {
  const std::string data = EncodeUpdateInfo(info);
  const std::string temp = std::string(".") + kUpdateInfoFileName + "." + RandomSuffix();
  int raw = ::openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kUpdateInfoMode);
  if (raw < 0) return base::Error::FromErrno(errno, "create " + temp);
  core::UniqueFd fd(raw);
  // errno is captured before unlinkat, so the cleanup cannot change the reported cause, and the
  // temporary file never outlives a failure.
  auto fail = [&](const char* what) {
    base::Error e = base::Error::FromErrno(errno, what);
    ::unlinkat(dirfd, temp.c_str(), 0);
    return e;
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // The mode is set again explicitly because the umask can narrow the mode given to openat.
  if (::fchmod(fd.get(), kUpdateInfoMode) != 0) return fail("chmod");
  base::Status owned;
  // A failed chown does not stop the write: the record is still synced and renamed into place, and
  // the chown error is returned at the end.
  if (owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
    owned = base::Error::FromErrno(errno, "chown");
  }
  // The data is synced before the rename, so the renamed file never holds an unwritten record.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::renameat(dirfd, temp.c_str(), dirfd, kUpdateInfoFileName) != 0) {
    return fail("rename");
  }
  ::fsync(dirfd);
  return owned;
}

// Handlers share State through a shared_ptr, so handlers given to a detached process stay valid
// after this log object is gone.
AutoUpdateLog::AutoUpdateLog() : state_(std::make_shared<State>()) {}

core::LineHandler AutoUpdateLog::Stdout(const std::string& cmd) const {
  // Each handler captures its own reference to the state and an entry tagged with the stream and
  // command, and it drops lines once its stream is closed.
  return [state = state_, entry = log::Logger()->WithField("src", "stdout").WithField("cmd", cmd)](
             std::string_view line) {
    if (!state->stdout_closed.load()) entry.Info(line);
  };
}

core::LineHandler AutoUpdateLog::Stderr(const std::string& cmd) const {
  return [state = state_, entry = log::Logger()->WithField("src", "stderr").WithField("cmd", cmd)](
             std::string_view line) {
    if (!state->stderr_closed.load()) entry.Info(line);
  };
}

// The closed flags are atomics, so a stream can be closed from a thread other than the one running
// the handler.
void AutoUpdateLog::CloseStdout() { state_->stdout_closed.store(true); }
void AutoUpdateLog::CloseStderr() { state_->stderr_closed.store(true); }

// --- The deployment service's side of the self-update ---

void Service::NotifyAgent(DeploymentStatus status, std::string_view text) {
  if (options_.notifier != nullptr) {
    options_.notifier->NotifyOne(base::AgentComponentID(), status, text);
  }
}

// Reports the failure for the agent's component and replaces the updating status with
// update-failed.
void Service::FailAutoUpdate(std::string_view text) {
  NotifyAgent(DeploymentStatus::kFailed, text);
  if (options_.status != nullptr) {
    options_.status->ClearStatus(base::kStatusUpdating);
    options_.status->SetStatus(base::kStatusUpdateFailed);
  }
}

void Service::RunAutoUpdate(const AutoUpdateLog& output) {
  // mu_ stays held for the whole run, including the wait for the utility. Only wait_ctx_ can cut
  // that wait short.
  std::lock_guard lock(mu_);
  // An agent on its way out starts no update it would not see through.
  if (closed_ || wait_ctx_.Done()) return;
  RunAutoUpdateLocked(output);
}

void Service::RunAutoUpdateLocked(const AutoUpdateLog& output) {
  log::Logger()->Debug("Auto update triggered");
  auto current = semver::Version::Parse(options_.version);
  if (!current) {
    log::Logger()
        ->WithError(current.error())
        .Warn("Could not parse the current version of the client");
    return;
  }
  const std::string agent = base::AgentComponentID().str();
  std::optional<semver::Version> newest;
  {
    // The newest version comes from the repository's listing of latest manifests, keyed by the
    // agent's component ID string.
    auto listed = options_.downloader->ListLatestManifests();
    base::Status s;
    if (!listed) {
      log::Logger()
          ->WithError(listed.error())
          .Warn("There was an error getting the list of manifests from TUF");
      s = listed.error();
    } else if (auto it = listed->find(agent); it == listed->end()) {
      s = base::Error("could not get the newest version of the client from TUF");
    } else {
      newest = it->second.Version;
    }
    // s is set in both failure branches and newest only in the third, so newest is never
    // dereferenced empty below.
    if (!s) {
      log::Logger()->WithError(s.error()).Warn(
          "Could not get the newest version of the client available in TUF");
      return;
    }
  }
  // A current version equal to or newer than the newest is reported up to date; for example, 2.1.0
  // against 2.1.0 skips the update.
  if (!(*current < *newest)) {
    NotifyAgent(DeploymentStatus::kUpToDate, "Client is already in the latest version");
    log::Logger()
        ->WithField("current_version", current->String())
        .WithField("newest_version", newest->String())
        .Info("Skipping auto update");
    return;
  }

  if (options_.status != nullptr) {
    options_.status->ClearStatus(base::kStatusUpdateFailed);
    options_.status->SetStatus(base::kStatusUpdating);
  }
  NotifyAgent(DeploymentStatus::kInProgress, "Auto update started");
  const config::PathsFromConfig& paths = options_.paths;
  // A directory that cannot be created is only logged; a later step reports its own failure.
  if (auto s = core::CreateAllRequiredDirectories(paths.WorkDir(), paths.LogDir()); !s) {
    log::Logger()->WithError(s.error()).Warn("Failed to create a required directory");
  }
  // From here on every stop is a failed update, reported with the text it is logged with.
  auto stop = [this](const base::Error& err, std::string_view text) {
    log::Logger()->WithError(err).Error(text);
    FailAutoUpdate(text);
  };

  auto bytes = options_.downloader->DownloadLatestManifest(agent, *current);
  if (!bytes)
    return stop(bytes.error(), "Cannot download latest manifest of Orvix Client from TUF");
  auto parsed = manifest::Parse(*bytes);
  const manifest::Attributes attributes =
      options_.attributes ? options_.attributes() : manifest::Attributes{};
  // profile starts as a placeholder error, so the check below takes the parse error when parsing
  // failed and the profile error otherwise.
  base::Result<manifest::Profile> profile = base::Error("");
  if (parsed) {
    // The manifest is wrapped as a Planned only so that ResolveProfile can choose this host's
    // profile.
    Planned planned{.component = {.ID = base::AgentComponentID(), .Version = *parsed->Version},
                    .bytes = *bytes,
                    .manifest = *parsed};
    profile = ResolveProfile(planned, attributes);
  }
  if (!parsed || !profile) {
    return stop(parsed ? profile.error() : parsed.error(),
                "Cannot resolve profile for Orvix Client");
  }
  // Sums the sizes of every preinstallation step that downloads something; any size that cannot be
  // read fails the update.
  uint64_t total = 0;
  for (const manifest::Preinstallation& step : profile->Preinstallation) {
    if (!step.Download) continue;
    auto size = options_.downloader->ContentLength(*step.Download);
    if (!size)
      return stop(size.error(), "Could not get size of the Orvix Client download packages");
    total += *size;
  }
  base::Result<uint64_t> free = base::Error("free disk space cannot be read here");
  if (options_.disk_free) free = options_.disk_free(paths.WorkDir());
  if (!free) return stop(free.error(), "Could not get free disk space before auto-update");
  // Room for the package and for unpacking it; computed as the float product, truncated.
  const auto needed = static_cast<uint64_t>(1.5f * static_cast<float>(total));
  if (*free <= needed) {
    log::Logger()
        ->WithField("free", *free)
        .WithField("needed", needed)
        .Error(base::Sprintf(
            "There is not enough space to download and install the %s version of the Orvix Client",
            newest->String()));
    FailAutoUpdate("Not enough free disk space");
    return;
  }

  // The command is prepared before the old outcome file is removed, so a missing utility leaves
  // that earlier outcome in place.
  auto cmd = PrepareUpdateCommand(output);
  if (!cmd) {
    FailAutoUpdate("Auto update failed to start: " + cmd.error().Text());
    return;
  }
  // The outcome file read afterwards must be this run's: an old one would decide for it. One
  // not reported yet (its second look may still be pending) is reported before it goes.
  ReportPreviousUpdate(false);
  if (auto s = RemoveUpdateInfo(paths.WorkDir()); !s) {
    log::Logger()->WithError(s.error()).Warn("Failed to start auto update");
    FailAutoUpdate("Auto update failed to start: " + s.error().Text());
    return;
  }
  auto proc = cmd->Start();
  if (!proc) {
    log::Logger()->WithError(proc.error()).Warn("Failed to start auto update");
    FailAutoUpdate("Auto update failed to start: " + proc.error().Text());
    return;
  }
  log::Logger()->Debug("Auto update started successfully");

  // The update stops this agent on its way: the utility runs on in its own session, collected
  // by a task of its own, and the wait ends as soon as the agent starts stopping, so the
  // shutdown can take the lock and the outcome is left for the next start.
  auto done = std::make_shared<base::Channel<base::Result<core::ExitStatus>>>(1);
  // The collector gets its own reference to the channel. The channel holds one value and the
  // collector only uses TrySend, so it never blocks even when nobody receives any more.
  core::Detach(std::move(proc).value(),
               [done](base::Result<core::ExitStatus> status) { done->TrySend(std::move(status)); });
  // An empty receive means wait_ctx_ ended the wait before the utility exited, and the outcome
  // file is left for ReportPreviousUpdate.
  auto exited = done->Receive(wait_ctx_.token());
  if (!exited) {
    log::Logger()->Debug("Auto update is already in progress, terminating");
    return;
  }
  // ended holds the exit status turned into a Status, or the collector's own error.
  base::Status ended = *exited ? (*exited)->ToStatus() : base::Status(exited->error());
  if (!ended) log::Logger()->WithError(ended.error()).Warn("Failed to finish auto update");

  // The utility's exit status only says whether it could run and await the update; the
  // outcome file it wrote says how the update went.
  auto info = ReadUpdateInfo(paths.WorkDir());
  if (!info) {
    log::Logger()
        ->WithError(info.error())
        .Warn("Could not read error message from target-version.txt file");
    // When the utility failed and wrote no file, its exit error explains more than the missing
    // file; in every other case the read error is reported.
    const base::Error& cause =
        !ended && base::IsNotExist(info.error()) ? ended.error() : info.error();
    FailAutoUpdate("Auto update failed to finish, orvixclient-util exited unexpectedly with err: " +
                   cause.Text());
    return;
  }
  // Only kUpToDate counts as success. The file is then removed, so the next start does not report
  // it again.
  if (info->DeploymentStatus == static_cast<int>(DeploymentStatus::kUpToDate)) {
    log::Logger()->WithField("targetVersion", info->TargetVersion).Info("Auto update finished");
    NotifyAgent(DeploymentStatus::kUpToDate, "Auto update finished");
    if (options_.status != nullptr) options_.status->ClearStatus(base::kStatusUpdating);
    if (auto s = RemoveUpdateInfo(paths.WorkDir()); !s) {
      log::Logger()->WithError(s.error()).Warn(
          base::Sprintf("Could not remove %s", UpdateInfoPath(paths.WorkDir())));
    }
    return;
  }
  // Any other status fails with the utility's own message, and the file stays in place.
  FailAutoUpdate("Auto update failed to finish: " + info->Message);
}

void Service::AbandonUpdateWait() { stop_waiting_(); }

// The "version" run feeds only a debug log; its failure does not stop the update.
base::Result<core::Command> Service::PrepareUpdateCommand(const AutoUpdateLog& output) {
  auto path = util_.UtilBinaryPath();
  if (!path) {
    log::Logger()->WithError(path.error()).Error("Failed to get orvixclient-util for updating");
    return base::Error("failed to get orvixclient-util for updating");
  }
  log::Logger()
      ->WithField("client_version", options_.version)
      .WithField("orvixclient-util_path", *path)
      .Debug("orvixclient information prior to running update");
  {
    core::Command version(*path, {"version"});
    std::string out;
    auto append = [&out](std::string_view line) {
      out.append(line);
      out.push_back('\n');
    };
    version.set_stdout_handler(append);
    version.set_stderr_handler(append);
    auto ran = version.Run(options_.ctx);
    if (ran && ran->Success()) {
      // Drops the newline that append added after the last line.
      if (!out.empty()) out.pop_back();
      log::Logger()
          ->WithField("orvixclient-util_ver", out)
          .Debug("orvixclient-util information prior to running update");
    } else {
      log::Logger()
          ->WithError(ran ? ran->ToStatus().error() : ran.error())
          .Debug("orvixclient-util version failed");
    }
  }
  const config::PathsFromConfig& paths = options_.paths;
  const std::string level = std::string(log::LevelName(log::Logger()->level()));
  // The systemd-run-update subcommand is chosen only for the "systemd" service manager. The
  // utility receives this agent's paths and log level, and an empty level name is passed as
  // "unknown".
  core::Command cmd(*path, {options_.service_manager == "systemd" ? "systemd-run-update" : "update",
                            "-config-file", paths.ConfigFile(), "-dynamic-config",
                            paths.DynamicConfig(), "-work-dir", paths.WorkDir(), "-log-level",
                            level.empty() ? "unknown" : level, "-log-dir", paths.LogDir()});
  // The utility's output reaches the log through output's handlers, tagged with the utility's
  // path.
  cmd.set_new_session(true);
  cmd.set_stdout_handler(output.Stdout(*path));
  cmd.set_stderr_handler(output.Stderr(*path));
  return cmd;
}

// The version is parsed before mu_ is taken, and a closed service refuses with an error before any
// planning.
AutoUpdateResult Service::AutoUpdate(const std::string& current_version) {
  auto current = semver::Version::Parse(current_version);
  if (!current) return {.status = base::Error("failed to parse Orvix Client version")};
  std::lock_guard lock(mu_);
  if (closed_) return {.status = base::Error("deployment service is closed")};
  return AutoUpdateInternal(*current, true);
}

// Runs the same planning with updates_enabled false, without taking mu_, and keeps only the
// status.
base::Status Service::AutoUpdateDryRun(const std::string& current_version) {
  auto current = semver::Version::Parse(current_version);
  if (!current) return base::Error("failed to parse Orvix Client version");
  return AutoUpdateInternal(*current, false).status;
}

// Plans the agent alone: it is the only installed version, the only desired plugin at "*", and it
// gets a fresh dependency record not shared with the runtime.
AutoUpdateResult Service::AutoUpdateInternal(const semver::Version& current, bool updates_enabled) {
  const base::ComponentID& agent = base::AgentComponentID();
  ComponentsSlice installed;
  Add(installed, agent, current);
  const std::vector<config::DesiredPlugin> desired = {{.ID = agent, .Version = "*"}};
  PluginsDependencies dependencies;
  const manifest::Attributes attributes =
      options_.attributes ? options_.attributes() : manifest::Attributes{};
  Planner planner(PlanEnv(attributes), installed, &dependencies, updates_enabled);
  const Plan plan = planner.DownloadManifests(desired);
  const PluginsDependencies::Maps recorded = dependencies.Copy();
  // An agent manifest that records any dependency is refused before anything is installed.
  if (auto it = recorded.dependencies.find(agent);
      it != recorded.dependencies.end() && !it->second.empty()) {
    return {.status = base::Error("Orvix Client dependencies are not supported")};
  }
  // An empty plan means no newer agent version was planned, and the default result is returned.
  if (plan.empty()) {
    log::Logger()->Debug(
        base::Sprintf("Skipping Orvix Client update - nothing to install, installed: %s",
                      ComponentsText(installed)));
    return {};
  }
  const std::vector<Planned> ordered = SortByInstallationOrder(plan);
  ComponentsSlice to_deploy;
  for (const Planned& p : ordered) to_deploy.push_back(p.component);
  log::Logger()
      ->WithField("installed", ComponentsText(installed))
      .WithField("to_deploy", ComponentsText(to_deploy))
      .Info("Updating Orvix Client");
  // The reported version is the one planned for the agent, even if a later step fails.
  AutoUpdateResult result{.version = plan.at(agent).component.Version};
  const ComponentsSlice removals = GetToRemove(installed, desired, recorded.dependencies, plan);
  Executor executor(ExecEnv(attributes), installed);
  DeployErrors pre_errors, install_errors, uninstall_errors;
  // Preinstall, install and uninstall run in that order, each gathering its errors separately.
  PreinstallResult pre = executor.PreinstallAll(ordered, &pre_errors);
  InstallResult inst = executor.InstallAll(pre.preinstalled, ordered, &install_errors);
  executor.UninstallAll(desired, removals, ordered, pre, inst, &uninstall_errors);
  // The first non-empty set in this order is returned, so preinstall errors win, then uninstall
  // errors, then install errors.
  for (const DeployErrors* errors : {&pre_errors, &uninstall_errors, &install_errors}) {
    if (!errors->empty()) {
      result.status = errors->ToStatus();
      return result;
    }
  }
  // A cut-off run is no success even when no step failed.
  if (options_.ctx.Done()) result.status = options_.ctx.Err();
  return result;
}

// Returns whether an outcome file was seen. lstat treats a link as present, and ReadUpdateInfo
// then refuses it, which still counts as seen.
bool Service::ReportPreviousUpdate(bool log_missing) {
  const std::string& work = options_.paths.WorkDir();
  const std::string path = UpdateInfoPath(work);
  struct stat st;
  // An lstat failure other than ENOENT also counts as seen and falls through to the read, which
  // reports the problem.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (log_missing) {
      log::Logger()
          ->WithError(
              base::Error(base::Sprintf("version file does not exist in location: %s", path)))
          .Debug("The update info is not available");
    }
    return false;
  }
  auto info = ReadUpdateInfo(work);
  if (!info) {
    log::Logger()
        ->WithError(info.error())
        .Warn("Could not read Orvix Client version from previous run");
    return true;
  }
  log::Logger()
      ->WithField("targetVersion", info->TargetVersion)
      .Info("Found file with target Orvix version from Orvix Client update");
  if (info->DeploymentStatus == static_cast<int>(DeploymentStatus::kUpToDate)) {
    NotifyAgent(DeploymentStatus::kUpToDate, "Detected successful update of Orvix Client");
    if (auto s = RemoveUpdateInfo(work); !s) {
      log::Logger()->WithError(s.error()).Warn(base::Sprintf("Could not remove %s", path));
    }
    return true;
  }
  // An unknown status still means the update did not succeed.
  const int code = info->DeploymentStatus;
  // Codes 1 to 9 are used as they are, while 0, negatives and anything above 9, such as 42, report
  // kFailed.
  const DeploymentStatus status =
      code > 0 && code <= 9 ? static_cast<DeploymentStatus>(code) : DeploymentStatus::kFailed;
  NotifyAgent(status, base::Sprintf("Detected failed update of Orvix Client to version: %s, "
                                    "caused by: %s",
                                    info->TargetVersion, info->Message));
  return true;
}

void Service::CheckPreviousUpdate() {
  // A true result means an outcome was found and handled; only a missing file leads to the delayed
  // recheck.
  if (ReportPreviousUpdate(true)) return;
  // The update writes its outcome after the manifest's steps, one of which restarts this
  // agent: the file may appear only after this start looked.
  std::lock_guard lock(mu_);
  if (closed_) return;
  recheck_ = std::jthread([this](std::stop_token st) {
    // The sleep observes the thread's stop token. A false result from SleepFor or a finished
    // options_.ctx ends the thread without looking.
    if (!options_.clock->SleepFor(kRecheckDelay, st) || options_.ctx.Done()) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    ReportPreviousUpdate(false);
  });
}

// Each component directory under the installed manifests directory that still has a top-level
// manifest.yaml is migrated. Errors are gathered per component and joined, and a missing installed
// directory means nothing to migrate.
base::Status Service::MigratePluginsLocation() {
  namespace fs = std::filesystem;
  const std::string work = options_.paths.WorkDir();
  const fs::path installed_dir = core::InstalledManifestsDir(work);
  const fs::path plugins_dir = core::PluginsDir(work);
  std::error_code ec;
  fs::directory_iterator it(installed_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return base::Error::FromErrno(ec.value(), "read dir " + installed_dir.string());
  }
  std::vector<std::string> errors;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      errors.push_back("read dir " + installed_dir.string() + ": " + ec.message());
      break;
    }
    // Symbolic links and non-directories are skipped, so only real component directories are
    // migrated.
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const fs::path component = it->path();
    std::vector<std::string> names;
    auto listed = core::ReadDirNames(component.string());
    if (!listed) {
      errors.push_back(listed.error().Text());
      continue;
    }
    log::Logger()
        ->WithField("component-id", component.filename().string())
        .Debug("Migrating the component to the new location");
    // Without a top-level manifest.yaml the component is skipped, including one that was already
    // migrated.
    if (std::find(listed->begin(), listed->end(), "manifest.yaml") == listed->end()) continue;
    auto migrate = [&]() -> base::Status {
      const fs::path old_manifest = component / "manifest.yaml";
      ORVIX_ASSIGN_OR_RETURN(std::string bytes, base::ReadFile(old_manifest.string()));
      ORVIX_ASSIGN_OR_RETURN(manifest::Manifest m, ParseOlderManifest(bytes));
      const std::string version = m.Version->String();
      const fs::path manifest_dir = component / version;
      ORVIX_RETURN_IF_ERROR(core::MakeDirAll(manifest_dir.string(), kMigratedDirMode));
      if (::rename(old_manifest.c_str(), (manifest_dir / "manifest.yaml").c_str()) != 0) {
        return base::Error::FromErrno(errno, "rename " + old_manifest.string());
      }
      // The plugin directory is named by the manifest's ID, not by the component directory's name.
      const fs::path plugin = plugins_dir / m.ID.str();
      // The manifest is moved before the plugin directory is read, so a failure from here on
      // leaves the manifest already in its version directory.
      ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> entries, core::ReadDirNames(plugin.string()));
      const fs::path target = plugin / version;
      ORVIX_RETURN_IF_ERROR(core::MakeDirAll(target.string(), kMigratedDirMode));
      for (const std::string& e : entries) {
        // For version 1.2.0 with entries "bin" and "1.2.0", only "bin" moves, to 1.2.0/bin.
        if (e == version) continue;  // already the version directory
        if (::rename((plugin / e).c_str(), (target / e).c_str()) != 0) {
          return base::Error::FromErrno(errno, "rename " + (plugin / e).string());
        }
      }
      return {};
    };
    if (auto s = migrate(); !s) errors.push_back(s.error().Text());
  }
  if (errors.empty()) return {};
  std::string joined;
  // The errors are joined one per line into a single error.
  for (const std::string& e : errors) joined += (joined.empty() ? "" : "\n") + e;
  return base::Error(joined);
}

}  // namespace orvix::deploy
