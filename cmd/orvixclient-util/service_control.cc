// "client-*", "systemd-run-*" and "init-*": stopping, restarting and disabling the agent's own
// service.
#include "orvixclient-util/service_control.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "base/clock.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "core/command.h"
#include "core/fd.h"
#include "core/filepath.h"
#include "log/logger.h"
#include "orvixclient-util/caller.h"
#include "orvixclient-util/commands.h"
#include "orvixclient-util/frame.h"
#include "orvixclient-util/systemd.h"
#include "orvixclient-util/update.h"

namespace orvix::utilcmd {
namespace {

// Root's own, and changeable by no one else.
bool RootOwned(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

// Logs a failed connection here and returns the same result, so callers can pass the error on
// without logging it again.
base::Result<SystemdManager> ConnectLogged() {
  auto bus = SystemdManager::Connect();
  if (!bus) log::Logger()->WithError(bus.error()).Error("Cannot connect to dbus");
  return bus;
}

// Runs a system program as root with its output in the log; a non-zero exit is the error.
base::Status RunSystemProgram(const std::string& name, std::vector<std::string> args) {
  // The program is looked up only in the root-owned system directories, never through the caller's
  // PATH.
  ORVIX_ASSIGN_OR_RETURN(std::string path, FindSystemProgram(name));
  core::Command cmd(path, std::move(args));
  // A fixed environment, root credentials and "/" as working directory keep the program
  // independent of what the calling user set up.
  cmd.set_env(SystemProgramEnvironment());
  cmd.set_credential(core::Credential{.uid = 0, .gid = 0});
  cmd.set_dir("/");
  const log::Entry entry = log::Logger()->WithField("cmd", cmd.String());
  // Each line is logged as it arrives under the command's field, standard output at Info and
  // standard error at Warn; the entry is copied into each handler.
  cmd.set_stdout_handler([entry](std::string_view line) { entry.Info(line); });
  cmd.set_stderr_handler([entry](std::string_view line) { entry.Warn(line); });
  ORVIX_ASSIGN_OR_RETURN(core::ExitStatus status, cmd.Run());
  // A non-zero exit becomes the error, wrapped with the program name.
  return status.ToStatus().ok() ? base::Status()
                                : base::Status(status.ToStatus().error().Wrap(name));
}

// readlink does not add a terminating NUL, so the string is built from the returned length.
base::Result<std::string> OwnExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n < 0)
    return base::Errorf("failed to get binary path: %w", base::Error::FromErrno(errno, "readlink"));
  return std::string(buf, static_cast<size_t>(n));
}

// The log directory as the command in the unit (which runs as root) will use it: absolute and
// without links, and the caller's own unless the caller is root.
base::Result<std::string> UnitLogDir(const std::string& dir, uid_t caller) {
  // Only a root caller may leave the log directory out; the empty result then means no -log-dir is
  // passed to the unit.
  if (dir.empty() && caller != 0) return base::Error("a log directory is required");
  if (dir.empty()) return dir;
  char resolved[PATH_MAX];
  // realpath removes links and "." or ".." parts, so the checks below and the unit see the
  // directory actually reached.
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    return base::Error::FromErrno(errno, "resolve log directory " + dir);
  }
  struct stat st;
  if (::stat(resolved, &st) != 0) return base::Error::FromErrno(errno, "stat " + dir);
  if (!S_ISDIR(st.st_mode)) return base::Errorf("%s is not a directory", dir);
  // Ownership is checked on the resolved target, so a link to a directory owned by someone else is
  // refused for a non-root caller.
  if (caller != 0 && st.st_uid != caller) {
    return base::Errorf("log directory %s is not owned by the calling user", dir);
  }
  return std::string(resolved);
}

}  // namespace

// Directories are tried in order and the first match wins. Both the directory and the file must be
// root's and writable by neither group nor others (mode & 022 == 0), and the file needs at least
// one execute bit: 0755 passes, 0775 fails because 0775 & 022 is 020.
base::Result<std::string> FindSystemProgram(std::string_view name,
                                            const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    struct stat dst;
    if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !RootOwned(dst)) continue;
    const std::string path = core::JoinPath({dir, name});
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !RootOwned(st) ||
        (st.st_mode & 0111) == 0) {
      continue;
    }
    return path;
  }
  return base::Errorf("exec: %q: executable file not found in the system directories",
                      std::string(name));
}

std::vector<std::string> SystemProgramEnvironment() {
  // Any PATH or LANG of the caller is dropped; LANG=C keeps the programs' messages in the C
  // locale.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};
  // Not trusted from another user's environment: secure_getenv says nothing then.
  if (const char* bus = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS"); bus != nullptr) {
    // secure_getenv returns null when the process runs set-user-ID, so the bus address is passed
    // on only when the caller's environment can be trusted.
    env.push_back(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + bus);
  }
  return env;
}

// Real and effective user become 0 and the saved user is left as it was; the real user from before
// is kept for Restore, and ok_ records whether the change worked.
RootUser::RootUser() : original_(::getuid()) { ok_ = ::setresuid(0, 0, -1) == 0; }

// Restores the real user if no explicit Restore did; its error is dropped here.
RootUser::~RootUser() { Restore().ok(); }

base::Status RootUser::Restore() {
  // restored_ makes Restore run once, so the explicit call and the destructor do not both set the
  // user back. Only the real user is set back; the effective user stays 0.
  if (!ok_ || restored_) return {};
  restored_ = true;
  if (::setresuid(original_, 0, -1) != 0) return base::Error::FromErrno(errno, "setresuid");
  return {};
}

// The signals are blocked before the waiter thread starts, so the thread inherits the mask and
// both threads leave them pending for sigtimedwait instead of taking their default action.
SignalContext::SignalContext() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  waiter_ = std::jthread([set, cancel = cancel_](std::stop_token st) {
    // The 100 ms timeout lets the loop notice a stop request within about a tenth of a second; a
    // signal taken by sigtimedwait cancels the context and ends the thread.
    const timespec tick{0, 100'000'000};
    while (!st.stop_requested()) {
      if (::sigtimedwait(&set, nullptr, &tick) > 0) {
        cancel();
        return;
      }
    }
  });
}

// The waiter is stopped and joined first, then the context is cancelled so anything still using it
// ends, and only then is the old mask put back; a signal that came after the waiter stopped stays
// pending until that point.
SignalContext::~SignalContext() {
  waiter_.request_stop();
  waiter_.join();
  cancel_();
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

// client-restart, client-stop, client-disable

base::Status ClientServiceCommand::Run() {
  // The real user becomes root so systemd sees a root caller; errno still holds the setresuid
  // failure when it is reported.
  RootUser root;
  if (!root.ok()) {
    log::Logger()->Error("Cannot set uid to 0");
    return base::Error::FromErrno(errno, "setuid 0");
  }
  // The work runs in a lambda so its early returns still reach the Restore below.
  base::Status result = [&]() -> base::Status {
    ORVIX_ASSIGN_OR_RETURN(SystemdManager bus, ConnectLogged());
    // name_ chooses the action: "client-stop" stops, "client-restart" restarts, and any other name
    // disables the unit files.
    if (name_ == "client-stop") {
      auto s = bus.StopUnit(kClientUnit, "replace");
      if (!s) log::Logger()->WithError(s.error()).Error("cannot stop orvixclient.service");
      return s;
    }
    if (name_ == "client-restart") {
      // Clearing a failed state before the restart is best effort: its failure is only logged and
      // the restart is still attempted.
      if (auto s = bus.ResetFailedUnit(kClientUnit); !s) {
        log::Logger()->WithError(s.error()).Warn("cannot reset failed unit");
      }
      auto s = bus.RestartUnit(kClientUnit, "replace");
      if (!s) log::Logger()->WithError(s.error()).Error("cannot restart orvixclient.service");
      return s;
    }
    auto s = bus.DisableUnitFiles({kClientUnit});
    if (!s) log::Logger()->WithError(s.error()).Error("cannot disable orvixclient.service");
    return s;
  }();
  if (auto s = root.Restore(); !s) {
    log::Logger()->WithError(s.error()).Error("Cannot set UID to origin");
  }
  return result;
}

// systemd-run-*

base::Status SystemdRunCommand::Run() {
  // The update variant has its own path, which also waits for the unit; the others return once
  // systemd-run has started the unit.
  if (name_ == "systemd-run-update") return RunUpdate();
  RootUser root;
  // Without root the wrapped command runs directly in this process.
  if (!root.ok()) {
    log::Logger()->Error("Cannot set UID to 0. Falling back to regular update.");
    return wrapped_->Run();
  }
  base::Status result;
  {
    // The signal context is scoped so its thread is joined and the mask restored before the user
    // is set back.
    SignalContext signals;
    result = StartInUnit(signals.ctx(), root.original(), "");
    // A termination signal means this process is being stopped, most likely by the very
    // command it started: running it again here would do it twice.
    if (!result && !signals.ctx().Done()) {
      log::Logger()
          ->WithError(result.error())
          .Warn("Running in a transient unit failed, running the command here");
      // The fallback runs the wrapped command with the options it was given.
      result = wrapped_->Run();
    }
  }
  if (auto s = root.Restore(); !s) {
    log::Logger()->WithError(s.error()).Error("Cannot restore original UID");
  }
  return result;
}

// Builds a systemd-run call that reruns this same executable with the wrapped command's options
// inside a transient service unit. An empty unit name becomes "<executable base
// name>-<uuid>.service", so /usr/bin/orvixclient-util gives "orvixclient-util-<uuid>.service".
base::Status SystemdRunCommand::StartInUnit(const base::Context& ctx, uid_t caller,
                                            const std::string& unit_name) {
  ORVIX_ASSIGN_OR_RETURN(std::string exe, OwnExecutable());
  std::string unit = unit_name;
  if (unit.empty()) {
    ORVIX_ASSIGN_OR_RETURN(base::UUID id, base::NewRandomUUID());
    unit = base::Sprintf("%s-%s.service", core::BasePath(exe), base::UUIDString(id));
  }
  ORVIX_ASSIGN_OR_RETURN(std::string systemd_run, FindSystemProgram("systemd-run"));
  // The options are passed on as the wrapped command read them, paths made absolute (the unit
  // starts in "/") and the log directory resolved.
  std::vector<std::string> args = {"--unit", unit};
  // The type of the wrapped command decides the options: an update gets its configuration paths
  // and work directory, a client service command only its name and log options.
  if (auto* update = dynamic_cast<UpdateCommand*>(wrapped_.get()); update != nullptr) {
    // The options are parsed into the update command here only so they can be read back and passed
    // to the unit.
    ORVIX_RETURN_IF_ERROR(update->ParseOnly(args_));
    ORVIX_ASSIGN_OR_RETURN(std::string log_dir, UnitLogDir(update->log_options().dir, caller));
    if (caller != 0) {
      // A non-root caller's user id reaches the unit's environment, e.g. caller 1000 gives
      // "--setenv=<kUpdateCallerEnv>=1000"; a root caller adds nothing.
      args.push_back(base::Sprintf("--setenv=%s=%d", kUpdateCallerEnv, caller));
    }
    // Empty configuration paths stay empty; the work directory is always converted.
    auto path_of = [](const std::string& p) { return p.empty() ? p : FromCallerDir(p); };
    args.insert(args.end(),
                {"--", exe, "update", "-config-file", path_of(update->config_file()),
                 "-dynamic-config", path_of(update->dynamic_config()), "-local-config",
                 path_of(update->local_config()), "-work-dir", FromCallerDir(update->work_dir()),
                 "-log-level", update->log_options().level});
    if (!log_dir.empty()) args.insert(args.end(), {"-log-dir", log_dir});
  } else {
    auto* client = dynamic_cast<ClientServiceCommand*>(wrapped_.get());
    // Any other wrapped command cannot be run in a unit.
    if (client == nullptr) return NotAvailable(Name());
    ORVIX_ASSIGN_OR_RETURN(std::string log_dir, UnitLogDir(client->log_options().dir, caller));
    args.insert(args.end(), {"--", exe, client->Name(), "-log-level", client->log_options().level});
    if (!log_dir.empty()) args.insert(args.end(), {"-log-dir", log_dir});
  }
  core::Command cmd(systemd_run, args);
  cmd.set_env(SystemProgramEnvironment());
  cmd.set_dir("/");
  std::string out, err;
  // Output is collected rather than logged line by line, so standard error can be judged as a
  // whole below.
  cmd.set_stdout_handler([&out](std::string_view line) { out.append(line).append("\n"); });
  cmd.set_stderr_handler([&err](std::string_view line) { err.append(line).append("\n"); });
  log::Logger()->WithField("args", args).Debug("Running systemd-run");
  auto status = cmd.Run(ctx);
  if (!err.empty()) {
    auto entry = log::Logger()->WithField("systemd-run", "stderr");
    // systemd-run reports the unit it started on standard error, so that text is logged at Info
    // and any other standard error at Error.
    if (err.find("Running as unit") != std::string::npos) {
      entry.Info(err);
    } else {
      entry.Error(err);
    }
  }
  if (!out.empty()) log::Logger()->WithField("systemd-run", "stdout").Info(out);
  if (!status) {
    // When the context ended, its own error is returned, so callers can tell a signal from a
    // failure through ctx.Done().
    if (ctx.Done()) return ctx.Err();
    return base::Errorf("failed to start systemd-run: %w", status.error());
  }
  // systemd-run ran but exited non-zero.
  if (auto s = status->ToStatus(); !s) return base::Errorf("systemd-run failed: %w", s.error());
  return {};
}

namespace {

// Waits for the main process of the update's unit to end, checking once a second. A unit that
// has no main process (any more) or is already unloaded ends the wait at once.
base::Status AwaitUnit(const base::Context& ctx, const std::string& unit) {
  // A separate bus connection, only for reading the unit's main process.
  auto bus = SystemdManager::Connect();
  if (!bus) return base::Errorf("cannot crete dbus connection: %w", bus.error());
  auto pid = bus->MainPID(unit);
  if (!pid) {
    // A unit already unloaded by the time it is looked up counts as finished.
    if (pid.error().Text().find("NoSuchUnit") != std::string::npos) {
      log::Logger()->WithField("unit", unit).Debug("Update service unit process exited.");
      return {};
    }
    log::Logger()
        ->WithError(base::Errorf("cannot get service property: %w", pid.error()))
        .Error("Failed to get PID of started service unit.");
    // Any other lookup error means the update may still run but cannot be followed.
    return base::Error("update was stared but cannot be awaited");
  }
  log::Logger()
      ->WithField("variant", base::Sprintf("%d", *pid))
      .WithField("pid", *pid)
      .Debug("Got MainPID of update service unit.");
  // Process 0 would address this process's own group and never fail.
  if (*pid == 0) {
    log::Logger()->Debug("Update service unit process exited.");
    return {};
  }
  // A handle on the process, so a reused process id is never mistaken for the update.
  core::UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  // pidfd_open failing is taken to mean the process has already ended.
  if (!handle.valid()) {
    log::Logger()->Debug("Update service unit process exited.");
    return {};
  }
  log::Logger()->WithField("pid", *pid).Debug("Waiting for update service unit process to exit.");
  while (true) {
    // The sleep ends early when the context is cancelled.
    base::SystemClock().SleepFor(std::chrono::seconds(1), ctx.token());
    if (ctx.Done()) {
      log::Logger()->Debug("Canceled wait for update service unit process. ");
      return ctx.Err();
    }
    // Signal 0 sent through the handle only checks the process; a failure is taken as its end.
    if (::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0) != 0) {
      log::Logger()->Debug("Update service unit process exited.");
      return {};
    }
  }
}

}  // namespace

// Runs the update in this process; the wrapped command was not initialised yet, so it parses args_
// first.
base::Status SystemdRunCommand::UpdateFallback(uid_t caller) {
  // The update in this process reads the configuration as the original caller.
  if (caller != 0) ::setenv(kUpdateCallerEnv, std::to_string(caller).c_str(), 1);
  ORVIX_RETURN_IF_ERROR(wrapped_->Init(args_));
  return wrapped_->Run();
}

base::Status SystemdRunCommand::RunUpdate() {
  // Its wait (or the update it falls back to) must not end when the agent that started it does.
  OutliveTheCaller();
  // Without root the update runs here, and no caller id is set in the environment.
  RootUser root;
  if (!root.ok()) {
    log::Logger()->Error("Cannot set UID to 0. Falling back to regular update.");
    return UpdateFallback(0);
  }
  base::Status result;
  {
    SignalContext signals;
    auto exe = OwnExecutable();
    auto id = base::NewRandomUUID();
    // The name is chosen here so the same unit can be awaited; if the executable or UUID cannot be
    // had, an empty name leaves naming to StartInUnit.
    const std::string unit =
        exe && id ? base::Sprintf("%s-%s.service", core::BasePath(*exe), base::UUIDString(*id))
                  : std::string();
    base::Status started = StartInUnit(signals.ctx(), root.original(), unit);
    // A start ended by a termination signal is not retried here and counts as success.
    if (!started && signals.ctx().Done()) {
      result = {};
    } else if (!started) {
      log::Logger()
          ->WithError(started.error())
          .Error("Failed to run update service unit. Falling back to regular update.");
      result = UpdateFallback(root.original());
    } else if (auto waited = AwaitUnit(signals.ctx(), unit); !waited && !signals.ctx().Done()) {
      result = base::Errorf("cannot await update service unit: %w", waited.error());
    }
  }
  if (auto s = root.Restore(); !s) {
    log::Logger()->WithError(s.error()).Error("Cannot restore original UID");
  }
  return result;
}

// init-restart, init-stop, init-disable

base::Status InitServiceCommand::Run() {
  // A failed chkconfig is only logged; the service is still stopped.
  if (name_ == "init-disable") {
    if (auto s = RunSystemProgram("chkconfig", {"--del", "orvixclient"}); !s) {
      log::Logger()->WithError(s.error()).Error("Could not disable orvixclient init service");
    }
  }
  // Only "init-restart" restarts; "init-stop" and "init-disable" both stop, and the status
  // returned is that of the service program.
  const bool restart = name_ == "init-restart";
  auto s = RunSystemProgram("service", {"orvixclient", restart ? "restart" : "stop"});
  if (!s) {
    log::Logger()->WithError(s.error()).Error(restart ? "Could not restart orvixclient init service"
                                                      : "Could not stop orvixclient init service");
  }
  return s;
}

}  // namespace orvix::utilcmd
