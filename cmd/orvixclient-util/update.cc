/*
 * Runs the update command. RunUpdate ignores hang-ups and broken pipes, resolves the work
 * directory, runs UpdateInner and then records the outcome with SaveErrorToFile. UpdateInner reads
 * the configuration and cleans old logs with the caller's rights, and only then calls BecomeRoot.
 * As root it builds a deploy::Service whose downloads pass through UpdateDownloader and whose work
 * directory is a fresh root-only temporary directory. ProgramRollback copies the executables
 * beside the utility before AutoUpdate runs. Depending on the outcome, the copies are then
 * discarded, or they are restored and the agent is restarted through RestartClientService.
 */
#include "orvixclient-util/update.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/client_status.h"
#include "base/file.h"
#include "base/strings.h"
#include "build/version.h"
#include "config/config.h"
#include "config/dynamic.h"
#include "core/beneath.h"
#include "core/fd.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "core/util.h"
#include "deploy/selfupdate.h"
#include "deploy/service.h"
#include "host/system_facts.h"
#include "http/client.h"
#include "log/logger.h"
#include "logcollect/collect.h"
#include "manifest/manifest.h"
#include "orvixclient-util/caller.h"
#include "orvixclient-util/elevated.h"
#include "orvixclient-util/service_control.h"
#include "orvixclient-util/systemd.h"
#include "tuf/repository.h"

namespace orvix::utilcmd {
namespace {

// The deployment collaborators the utility has no use for.
class NullNotifier final : public deploy::StatusNotifier {
 public:
  // Every per-component status is dropped: the utility reports its outcome only through the file
  // SaveErrorToFile writes.
  void NotifyOne(const base::ComponentID&, deploy::DeploymentStatus, std::string_view) override {}
};

// The repository as the update sees it: only signed packages (a step naming nothing but a web
// address would run unchecked code as root), each refused before it is fetched when it does not
// fit the free space where it goes.
class UpdateDownloader final : public tuf::Downloader {
 public:
  // Borrows the repository downloader without owning it; UpdateInner keeps `repository` alive for
  // as long as this wrapper is in use.
  explicit UpdateDownloader(tuf::Downloader* inner) : inner_(inner) {}
  // Listing and manifest fetches pass straight through, so only DownloadResource adds checks.
  base::Result<std::map<std::string, tuf::ManifestInfo>> ListLatestManifests() override {
    return inner_->ListLatestManifests();
  }
  base::Result<std::string> DownloadLatestManifest(
      const std::string& id, const std::optional<semver::Version>& installed) override {
    return inner_->DownloadLatestManifest(id, installed);
  }
  base::Result<std::string> DownloadManifest(const std::string& id,
                                             const semver::Version& version) override {
    return inner_->DownloadManifest(id, version);
  }
  base::Status DownloadResource(const manifest::Download& step,
                                const std::string& within) override {
    // A step without an artifact name is refused before any length query or transfer, so it never
    // reaches the inner downloader.
    if (step.Artifact.empty()) {
      return base::Errorf("the update downloads only signed repository content, not %s", step.URL);
    }
    // The package length is asked first and compared with the free space of the destination
    // directory. For example, a 40 MB package with 25 MB free is refused without fetching a byte.
    // Either query failing aborts the step with that query's error.
    ORVIX_ASSIGN_OR_RETURN(uint64_t length, inner_->ContentLength(step));
    ORVIX_ASSIGN_OR_RETURN(uint64_t free, FreeSpace(within));
    if (length > free) {
      return base::Errorf("not enough free space in %s for %s: %d bytes needed, %d free", within,
                          step.Artifact, length, free);
    }
    // The inner downloader fetches into `within` only after both checks pass.
    return inner_->DownloadResource(step, within);
  }
  base::Result<uint64_t> ContentLength(const manifest::Download& step) override {
    return inner_->ContentLength(step);
  }

 private:
  tuf::Downloader* inner_;
};

// Takes the uid from the user named kAgentUser and the gid from a group of the same name, not from
// that user's primary group. Either lookup failing or finding no entry is logged and yields
// nullopt, which SaveErrorToFile then passes on as "no agent owner".
std::optional<deploy::FileOwner> AgentOwner() {
  // getpwnam_r keeps the entry's strings in this caller-supplied buffer, and `pw` points into it,
  // so the buffer must stay alive while `pw` is read.
  std::vector<char> buf(16384);
  struct passwd pw, *pwp = nullptr;
  if (::getpwnam_r(kAgentUser, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) {
    log::Logger()->Error(base::Sprintf("Could not obtain user id of %s user", kAgentUser));
    return std::nullopt;
  }
  struct group gr, *grp = nullptr;
  std::vector<char> gbuf(16384);
  if (::getgrnam_r(kAgentUser, &gr, gbuf.data(), gbuf.size(), &grp) != 0 || grp == nullptr) {
    log::Logger()->Error(base::Sprintf("Could not obtain group id of %s user", kAgentUser));
    return std::nullopt;
  }
  return deploy::FileOwner{.uid = pw.pw_uid, .gid = gr.gr_gid};
}

// Becomes root in every id, so the manifest's steps (shells drop a set-user-ID identity) and
// the service manager see root. The configuration has been read by then.
base::Status BecomeRoot() {
  // setgroups(0, nullptr) drops every supplementary group the caller brought. Any call that fails
  // stops the update with its errno, before the TUF setup and any manifest step.
  if (::setresgid(0, 0, 0) != 0) return base::Error::FromErrno(errno, "setresgid 0");
  if (::setgroups(0, nullptr) != 0) return base::Error::FromErrno(errno, "setgroups");
  if (::setresuid(0, 0, 0) != 0) return base::Error::FromErrno(errno, "setresuid 0");
  return {};
}

// The primary group of a user, for reading as that user.
gid_t GroupOf(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *pwp = nullptr;
  // When the uid has no passwd entry or the lookup fails, the uid itself is used as the gid. For
  // example, an unknown uid 1001 reads as group 1001.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwp) != 0 || pwp == nullptr) return uid;
  return pw.pw_gid;
}

// Copies one program by name, relative to the two directory descriptors, so later renames of the
// directories' paths do not change which files are read or written.
base::Status CopyProgram(int src_dir, int dst_dir, const std::string& name, const struct stat& st) {
  // O_NOFOLLOW makes the open fail if the name has turned into a symlink since Save's fstatat.
  int in = ::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::Error::FromErrno(errno, "open " + name);
  core::UniqueFd src(in);
  // O_EXCL makes the create fail if a copy already exists; Save recreates the copy directory empty
  // before the first copy.
  int out =
      ::openat(dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return base::Error::FromErrno(errno, "create copy of " + name);
  core::UniqueFd dst(out);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(src.get(), buf, sizeof buf);
    // An interrupted read or write is retried. The inner loop advances `off` until all n bytes are
    // written, so short writes are handled.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "read " + name);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(dst.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Error::FromErrno(errno, "write copy of " + name);
      off += w;
    }
  }
  // The owner first: changing it clears the set-user-ID bit the mode then restores.
  if (::fchown(dst.get(), st.st_uid, st.st_gid) != 0) {
    return base::Error::FromErrno(errno, "chown copy of " + name);
  }
  // Masking with 07777 keeps the set-user-ID, set-group-ID, sticky and permission bits of the
  // original. For example, the set-user-ID utility's 04755 is kept.
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) {
    return base::Error::FromErrno(errno, "chmod copy of " + name);
  }
  // The copy reaches disk before the update may replace the original.
  if (::fsync(dst.get()) != 0) return base::Error::FromErrno(errno, "sync copy of " + name);
  return {};
}

// Performs the update. `target` is set from the engine's result even when the update fails, so the
// outcome file can still name the version that was attempted.
base::Status UpdateInner(const UpdateOptions& o, const std::string& work_dir,
                         std::optional<semver::Version>* target) {
  SignalContext signals;
  // Empty paths stay empty so that an option not given remains unset; every other path is resolved
  // through FromCallerDir.
  auto path_of = [](const std::string& p) { return p.empty() ? p : FromCallerDir(p); };

  // The caller's files, with the caller's rights.
  std::optional<std::pair<uid_t, gid_t>> as;
  // The caller's uid, with its primary group, applies only when the option is set and the real uid
  // is root; otherwise `as` stays empty.
  if (o.caller_uid && ::getuid() == 0) as.emplace(*o.caller_uid, GroupOf(*o.caller_uid));
  ORVIX_ASSIGN_OR_RETURN(config::Config cfg,
                         LoadCallerConfig(work_dir, path_of(o.config_file),
                                          path_of(o.dynamic_config), path_of(o.local_config), as));
  // A log directory given as an option overrides the configured one.
  if (!o.log_dir.empty()) cfg.Log.Dir = path_of(o.log_dir);

  if (cfg.Dynamic != nullptr) {
    // A non-empty proxy from the dynamic configuration is put into HTTPS_PROXY before the HTTP
    // client is created. Both log lines mask the URL, and a failed setenv is only logged.
    if (std::optional<std::string> proxy = cfg.Dynamic->Proxy(); proxy && !proxy->empty()) {
      if (::setenv("HTTPS_PROXY", proxy->c_str(), 1) != 0) {
        log::Logger()
            ->WithField("proxy", config::MaskProxyURL(*proxy))
            .Error("Failed to set HTTPS_PROXY environmental variable");
      } else {
        log::Logger()->Info(
            base::Sprintf("Orvix Client is using %s proxy", config::MaskProxyURL(*proxy)));
      }
    }
  }
  // Old installation logs are removed only when the caller named a log directory.
  if (!o.log_dir.empty()) {
    // A directory the caller names: cleaned with the caller's rights.
    std::optional<AsCaller> as_caller;
    // `as_caller` lives until the end of this block, so the cleanup below runs while it is in
    // effect. It takes the caller's ids when root acts for a caller, and otherwise its default
    // form.
    if (as) {
      as_caller.emplace(as->first, as->second);
    } else {
      as_caller.emplace();
    }
    // A cleanup failure is logged and the update goes on.
    if (auto s = logcollect::CleanupOldInstallationLogs(cfg.Log.Dir); !s) {
      log::Logger()->WithError(s.error()).Error("Could not remove old installation log files");
    }
  }
  // Every id is root from here on. The configuration reading and log cleanup above have already
  // run with the caller's rights.
  ORVIX_RETURN_IF_ERROR(BecomeRoot());
  const config::TUFConfig tuf_config = config::ResolveTUFConfig(cfg);
  log::Logger()
      ->WithField("work_dir", work_dir)
      .WithField("config_file", o.config_file)
      .WithField("dynamic_config", o.dynamic_config)
      .WithField("tuf_base_url", tuf_config.TUFBaseURL)
      .Info("Resolved configuration");

  std::unique_ptr<http::Client> client = http::NewCurlClient();
  // The repository downloader is built from the resolved TUF base URL and root metadata, with the
  // configured per-resource timeout; a failure stops the update before any manifest is fetched.
  ORVIX_ASSIGN_OR_RETURN(std::unique_ptr<tuf::Downloader> repository,
                         tuf::NewDownloader(base::Context::Background(), client.get(),
                                            cfg.OrvixService.DownloadResourceTimeout,
                                            tuf_config.TUFBaseURL, tuf_config.RootJSON));
  // Every download a manifest step makes passes through this wrapper's checks.
  UpdateDownloader downloader(repository.get());

  // The manifest's steps work in a directory of root's own: the work directory is the agent
  // user's, who could swap a package between its check and its use.
  ORVIX_ASSIGN_OR_RETURN(std::unique_ptr<RootOnlyDir> temp,
                         RootOnlyDir::Make("/var/tmp/orvixclient-update-"));
  // The copy differs from the caller's configuration only in its work directory, so every path
  // derived for the engine points into the root-only temporary directory.
  config::Config engine_cfg = cfg;
  engine_cfg.WorkDir = temp->path();
  const std::string program_dir = core::ExecutableDir();
  host::SystemFacts facts;
  NullNotifier notifier;
  base::NullClientStatusSetter status;
  // The attributes lambda captures `facts` by reference, so `facts` must outlive `svc`. The host
  // counts as a container when its container instance id is non-empty.
  deploy::Service svc({.ctx = signals.ctx(),
                       .paths = config::PathsFromConfig(engine_cfg, program_dir),
                       .downloader = &downloader,
                       .notifier = &notifier,
                       .status = &status,
                       .tuf = tuf_config,
                       .program_dir = program_dir,
                       .attributes =
                           [&facts] {
                             return manifest::GetSystemAttributes(facts.PkgMgr(),
                                                                  facts.ServiceManager());
                           },
                       .in_container = !facts.ContainerInstanceID().value.empty()});

  // The programs are copied aside before AutoUpdate, so any change a step makes to them can be
  // undone. If Save fails, the update stops before any step runs.
  ORVIX_ASSIGN_OR_RETURN(ProgramRollback rollback, ProgramRollback::Save(program_dir));
  // The running build's version is what AutoUpdate starts from.
  deploy::AutoUpdateResult result = svc.AutoUpdate(build::kVersion);
  // The service is closed before the rollback copy is discarded or restored.
  svc.Close();
  *target = result.version;
  // On success the copies are removed; failing to remove them only warns.
  if (result.status.ok()) {
    if (auto s = rollback.Discard(); !s) {
      log::Logger()->WithError(s.error()).Warn("Could not remove the rollback copy");
    }
    return {};
  }
  // When no version was chosen, or every program still matches its copy, the failure is returned
  // unchanged and the copies are removed, ignoring any error from removing them.
  if (!result.version || !rollback.Changed()) {
    // The programs are as they were: the running agent stays.
    rollback.Discard().ok();
    return result.status;
  }
  log::Logger()->WithError(result.status.error()).Error("Update failed, restoring the programs");
  // If the restore fails, the update's error is returned wrapped with the restore error's text,
  // and no restart is attempted.
  if (auto s = rollback.Restore(); !s) {
    log::Logger()->WithError(s.error()).Error("Could not restore the programs");
    return result.status.error().Wrap(base::Sprintf("rollback failed (%s)", s.error().Text()));
  }
  // The agent is restarted only after its programs are back. A failed restart is logged, and the
  // update's own error is still what the function returns.
  if (auto s = RestartClientService(); !s) {
    log::Logger()->WithError(s.error()).Error("Could not restart the restored agent");
  }
  return result.status;
}

}  // namespace

// With an empty work directory there is nowhere to write the outcome, so this returns before
// anything else runs and no outcome file is written.
base::Status RunUpdate(const UpdateOptions& o) {
  if (o.work_dir.empty()) return base::Error("work-dir flag cannot be empty");
  // Ignoring the signals comes first, so a hang-up or closed pipe during configuration loading
  // cannot end the run either.
  OutliveTheCaller();
  const std::string work_dir = FromCallerDir(o.work_dir);
  std::optional<semver::Version> target;
  base::Status result = UpdateInner(o, work_dir, &target);
  // The outcome is saved for every result with whatever target UpdateInner set; the target is
  // nullopt when the update failed before AutoUpdate ran.
  SaveErrorToFile(work_dir, result, target);
  return result;
}

void OutliveTheCaller() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
}

void SaveErrorToFile(const std::string& work_dir, const base::Status& err,
                     const std::optional<semver::Version>& target) {
  // A Status is true when it is ok. An ok status gives an empty message and kUpToDate, an error
  // gives its text and kFailed; the test expects these as statuses 1 and 5.
  deploy::UpdateInfo info{
      .TargetVersion = target ? target->String() : std::string(),
      .Message = err ? std::string() : err.error().Text(),
      .DeploymentStatus = static_cast<int>(err ? deploy::DeploymentStatus::kUpToDate
                                               : deploy::DeploymentStatus::kFailed)};
  const std::string path = deploy::UpdateInfoPath(work_dir);
  // The work directory is named by the caller: it must be the agent's (or root's), and is
  // opened without following a link, so the file cannot be sent where root alone may write.
  const std::optional<deploy::FileOwner> owner = AgentOwner();
  // O_NOFOLLOW makes the open fail when the work directory path is itself a symlink; the
  // linked-directory test relies on this.
  const int raw = ::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  core::UniqueFd dir(raw);
  struct stat st;
  // The directory is accepted only when root, the agent user (when known) or the process's real
  // uid owns it. Any other owner, or a failed open or fstat, is logged and nothing is written.
  if (raw < 0 || ::fstat(dir.get(), &st) != 0 ||
      (st.st_uid != 0 && (!owner || st.st_uid != owner->uid) && st.st_uid != ::getuid())) {
    log::Logger()
        ->WithField("work_dir", work_dir)
        .Error(base::Sprintf("Could not write to %s file", path));
    return;
  }
  // The file is written relative to the checked descriptor, so swapping the path afterwards has no
  // effect. `owner` may be nullopt when the agent user or group is unknown.
  auto s = deploy::WriteUpdateInfoAt(dir.get(), info, owner);
  if (!s) {
    // An error whose text starts with "chown" is reported as an ownership failure; any other error
    // is reported as a write failure.
    if (s.error().Text().starts_with("chown")) {
      log::Logger()->WithError(s.error()).Error(
          base::Sprintf("Could not set proper ownership of %s file", path));
    } else {
      log::Logger()->WithError(s.error()).Error(base::Sprintf("Could not write to %s file", path));
    }
  }
}

base::Result<ProgramRollback> ProgramRollback::Save(const std::string& dir) {
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd src, core::OpenDir(dir));
  struct stat dst_st;
  if (::fstat(src.get(), &dst_st) != 0) return base::Error::FromErrno(errno, "stat " + dir);
  // The directory must be owned by root, and neither group nor others may write to it (mode bits
  // 022). For example, 0755 passes, while 0775 and 0777 are refused.
  if (dst_st.st_uid != 0 || (dst_st.st_mode & 022) != 0) {
    return base::Errorf("%s is not a directory only root can change", dir);
  }
  // A copy directory left by an earlier run is removed first, so CopyProgram's O_EXCL never meets
  // an old file.
  ORVIX_RETURN_IF_ERROR(core::RemoveBeneath(src.get(), kRollbackDirName));
  if (::mkdirat(src.get(), kRollbackDirName, 0700) != 0) {
    return base::Error::FromErrno(errno, "create rollback directory in " + dir);
  }
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd dst,
                         core::OpenBeneath(src.get(), kRollbackDirName, O_RDONLY | O_DIRECTORY));
  // The owner and mode are set to root:root and 0700 on the opened descriptor, whatever the umask
  // and the parent directory did to mkdirat's result.
  if (::fchown(dst.get(), 0, 0) != 0 || ::fchmod(dst.get(), 0700) != 0) {
    return base::Error::FromErrno(errno, "secure rollback directory");
  }
  ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> names, core::ReadDirNames(dir));
  std::vector<std::string> programs;
  for (const std::string& name : names) {
    // The copy directory itself is never copied into itself.
    if (name == kRollbackDirName) continue;
    struct stat st;
    // An entry that vanished since the listing is skipped. A symlink is examined as a link, not
    // followed, and so fails the regular-file test below.
    if (::fstatat(src.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only regular files with at least one execute bit are kept. For example, a README at 0644 is
    // skipped, while files at 0755 or 04755 are copied. Any copy failure aborts Save.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    ORVIX_RETURN_IF_ERROR(CopyProgram(src.get(), dst.get(), name, st));
    programs.push_back(name);
  }
  // Syncing the directory makes the new entries persist alongside the synced file contents.
  if (::fsync(dst.get()) != 0) return base::Error::FromErrno(errno, "sync rollback directory");
  log::Logger()
      ->WithField("dir", dir)
      .WithField("programs", programs)
      .Debug("Kept the programs for a rollback");
  return ProgramRollback(dir, std::move(programs));
}

// Returns at the first program that differs. lstat is used so that a program replaced by a symlink
// differs in mode. In the test, the agent rewritten as "broken" (6 bytes, against 9 for "old
// agent") is caught by the size comparison.
bool ProgramRollback::Changed() const {
  for (const std::string& name : programs_) {
    const std::string now = core::JoinPath({dir_, name});
    const std::string kept = core::JoinPath({dir_, kRollbackDirName, name});
    struct stat a, b;
    // A program the update removed, or a copy that is gone, counts as changed.
    if (::lstat(now.c_str(), &a) != 0 || ::lstat(kept.c_str(), &b) != 0) return true;
    if (a.st_mode != b.st_mode || a.st_uid != b.st_uid || a.st_gid != b.st_gid ||
        a.st_size != b.st_size) {
      return true;
    }
    // Contents are compared only once mode, owner, group and size all match; a read failure on
    // either side counts as changed.
    auto x = base::ReadFile(now);
    auto y = base::ReadFile(kept);
    if (!x || !y || *x != *y) return true;
  }
  return false;
}

base::Status ProgramRollback::Restore() {
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd dir, core::OpenDir(dir_));
  base::Status first;
  for (const std::string& name : programs_) {
    const std::string from = std::string(kRollbackDirName) + "/" + name;
    // Renaming a copy over its program replaces it in one step, or recreates it if the update
    // removed it. Only the first failure is kept, and the remaining programs are still tried.
    if (::renameat(dir.get(), from.c_str(), dir.get(), name.c_str()) != 0 && first) {
      first = base::Error::FromErrno(errno, "restore " + name);
    }
  }
  ::fsync(dir.get());
  // After any failure the copy directory is left as it is, together with the copies that were not
  // moved back.
  if (!first) return first;
  return core::RemoveBeneath(dir.get(), kRollbackDirName);
}

base::Status ProgramRollback::Discard() {
  ORVIX_ASSIGN_OR_RETURN(core::UniqueFd dir, core::OpenDir(dir_));
  return core::RemoveBeneath(dir.get(), kRollbackDirName);
}

// Restarts the agent's service. The systemd path is taken only when the host reports systemd as
// its service manager; any other value falls back to the service program.
base::Status RestartClientService() {
  host::SystemFacts facts;
  if (facts.ServiceManager() == "systemd") {
    auto bus = SystemdManager::Connect();
    if (!bus) return bus.error();
    // Clearing the unit's failed state first lets a unit that systemd marked failed be started
    // again. A failure here only warns and the restart is still queued.
    if (auto s = bus->ResetFailedUnit(kClientUnit); !s) {
      log::Logger()->WithError(s.error()).Warn("cannot reset failed unit");
    }
    // "replace" lets this restart job replace a conflicting queued job for the unit; the call
    // returns once the job is queued.
    return bus->RestartUnit(kClientUnit, "replace");
  }
  // Elsewhere the service program is located with FindSystemProgram and run as uid and gid 0 from
  // "/" with SystemProgramEnvironment. A non-zero exit becomes an error through ToStatus.
  ORVIX_ASSIGN_OR_RETURN(std::string service, FindSystemProgram("service"));
  core::Command cmd(service, {"orvixclient", "restart"});
  cmd.set_env(SystemProgramEnvironment());
  cmd.set_credential(core::Credential{.uid = 0, .gid = 0});
  cmd.set_dir("/");
  ORVIX_ASSIGN_OR_RETURN(core::ExitStatus status, cmd.Run());
  return status.ToStatus();
}

}  // namespace orvix::utilcmd
