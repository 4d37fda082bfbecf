/*
 * Supervises one plugin instance as a state machine over Installed, Stopped, Running, Stopping and
 * Failed. Start, Stop and Restart take mu_ and dispatch through start, stop and restart into the
 * start, stop and failure sequences. Every change goes through setState, which bumps a generation,
 * notifies the owner and wakes waiters on cond_. A started process is shared with a monitor task,
 * which waits for the exit, raises it, calls down under mu_ and only then collects the child, so
 * signals by pid or process group cannot reach a reused id. A failure arms a cancellable recovery
 * task that restarts after a backoff measured from the last attempt.
 */
#include "plugin/plugin.h"

#include <signal.h>

#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "core/directories.h"
#include "core/paths.h"
#include "sched/task.h"
#include "vellum/headers.h"

namespace orvix::plugin {
namespace {

// Cap of DefaultRestartDelay only; a delay function from the config is not bound by it.
constexpr base::Duration kMaxRestartDelay = std::chrono::seconds(900);

// Indexed by the Kind value, so the order of the names must follow the enum's.
std::string_view KindName(int kind) {
  static constexpr std::string_view kNames[] = {"Installed", "Stopped", "Running", "Stopping",
                                                "Failed"};
  return kNames[kind];
}

// Whole seconds since the epoch, truncated, as the health reports carry them.
int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Issues from the plugin and instance id strings alone; the stdio hand-over reaches this through
// the owner.
base::Result<plugincert::CertificateData> Owner::IssueCertificates(
    const base::ComponentID& plugin, const base::InstanceID& instance) {
  return plugincert::GeneratePluginCertificate(plugin.str(), instance.str());
}

// Any value outside the enum falls through to its decimal form, e.g. 99 gives "99". restarting()
// compares the owner's health text with this output.
std::string StatusCodeText(int code) {
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::kUnspecified:
      return "STATUS_CODE_UNSPECIFIED";
    case StatusCode::kOK:
      return "STATUS_CODE_OK";
    case StatusCode::kBroken:
      return "STATUS_CODE_BROKEN";
    case StatusCode::kStopped:
      return "STATUS_CODE_STOPPED";
    case StatusCode::kRestarting:
      return "STATUS_CODE_RESTARTING";
    case StatusCode::kStartFailed:
      return "STATUS_CODE_START_FAILED";
    case StatusCode::kNotResponding:
      return "STATUS_CODE_NOT_RESPONDING";
    case StatusCode::kHealthcheckFailed:
      return "STATUS_CODE_HEALTHCHECK_FAILED";
    case StatusCode::kConfigurationIssue:
      return "STATUS_CODE_CONFIGURATION_ISSUE";
    case StatusCode::kFailed:
      return "STATUS_CODE_FAILED";
    case StatusCode::kStarting:
      return "STATUS_CODE_STARTING";
    case StatusCode::kUpdating:
      return "STATUS_CODE_UPDATING";
    case StatusCode::kStopping:
      return "STATUS_CODE_STOPPING";
    case StatusCode::kUpdateFailed:
      return "STATUS_CODE_UPDATE_FAILED";
    case StatusCode::kJWTExpired:
      return "STATUS_CODE_JWT_EXPIRED";
    case StatusCode::kCritical:
      return "STATUS_CODE_CRITICAL";
    case StatusCode::kWarning:
      return "STATUS_CODE_WARNING";
    case StatusCode::kInvalid:
      return "STATUS_CODE_INVALID";
  }
  return std::to_string(code);
}

// Backoff that doubles from 1 s: attempt 0 gives 1 s, 3 gives 8 s and 9 gives 512 s, while a
// negative attempt counts as 0.
base::Duration DefaultRestartDelay(int attempt) {
  // 2^10 s already exceeds the cap; larger attempts never shift past it.
  if (attempt < 0) attempt = 0;
  if (attempt >= 10) return kMaxRestartDelay;
  return std::min<base::Duration>(kMaxRestartDelay, std::chrono::seconds(int64_t{1} << attempt));
}

// One started process.
struct Plugin::Proc {
  // The pid is kept beside the process so reports and down's comparisons read a plain value.
  std::unique_ptr<core::Process> process;
  pid_t pid = -1;

  // The certificate hand-over, which holds the child's standard input open until the process
  // ends, so a plugin may take end of file as the sign that the agent is gone. The mutex keeps
  // the monitor's close from racing a write still under way.
  std::mutex stdin_mu;
  std::unique_ptr<plugincert::CertificateHandOver> handover;

  // Raised once the monitor noticed the exit.
  std::mutex exited_mu;
  std::condition_variable_any exited_cv;
  bool exited = false;

  void RaiseExited() {
    std::lock_guard lock(exited_mu);
    exited = true;
    exited_cv.notify_all();
  }
  // True when raised before `st` stops.
  bool WaitExited(std::stop_token st) {
    std::unique_lock lock(exited_mu);
    // With a stop token, wait returns the predicate's value, so a stop before the exit yields
    // false.
    return exited_cv.wait(lock, st, [&] { return exited; });
  }
  void CloseStdin() {
    std::lock_guard lock(stdin_mu);
    // Does nothing when certificates are not handed over on stdin.
    if (handover) handover->Close();
  }
};

// options.clock is dereferenced here, so it must be set and must outlive the plugin; a manifest
// without a version gets a default-constructed one.
Plugin::Plugin(base::InstanceID instance_id, Owner& owner, manifest::Manifest manifest,
               PluginOptions options)
    : instance_id_(std::move(instance_id)),
      owner_(owner),
      options_(options),
      clock_(*options.clock),
      id_(manifest.ID),
      version_(manifest.Version.value_or(semver::Version())),
      log_(log::Logger()->WithFields(
          {{"plugin_id", manifest.ID.str()}, {"instance_id", instance_id_.str()}})),
      manifest_(std::move(manifest)) {}

// closing_ stops further recovery and graceful-shutdown tasks; a running process and its group are
// killed before the tasks are joined.
Plugin::~Plugin() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (cancel_recovery_) cancel_recovery_();
    // A process still running must not outlive its supervisor unwatched.
    if (running_) {
      (void)running_->process->SignalGroup(SIGKILL);
      (void)running_->process->Signal(SIGKILL);
    }
  }
  // Loops because a task being joined may spawn another (a recovery restart spawns a monitor); the
  // list is swapped out so tasks_mu_ is free while joining.
  while (true) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(tasks_mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) break;
    tasks.clear();  // joins
  }
}

void Plugin::spawn(std::string name, std::function<void()> fn) {
  // The done flag is set only after fn returns, so joinFinished can reap the task without
  // blocking.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(Task{sched::Run(
                            [fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            },
                            {sched::WithFuncName(std::move(name))}),
                        done});
}

void Plugin::joinFinished() {
  // Finished tasks are moved out under the lock; destroying this local list at return joins them
  // with no lock held.
  std::list<Task> finished;
  {
    std::lock_guard lock(tasks_mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  // These have returned from their function; joining them waits for no lock.
}

base::Status Plugin::Start() {
  std::unique_lock lock(mu_);
  return start(lock);
}

void Plugin::Stop() {
  std::unique_lock lock(mu_);
  // Nothing to stop in these states; otherwise the caller blocks until Stopped is reached.
  if (kind_ == Kind::kInstalled || kind_ == Kind::kStopped) return;
  log_.Debug("Stopping plugin");
  stop(lock);
  // From Running, Stopped comes only from the monitor's down seeing the stopping pid exit;
  // cond_.wait releases mu_ so down can run.
  waitStopped(lock);
}

base::Status Plugin::Restart() {
  std::unique_lock lock(mu_);
  auto st = restart(lock);
  if (!st.ok()) {
    return base::Errorf("plugin instance cannot be restarted because it failed to start: %w",
                        st.error());
  }
  return {};
}

std::string Plugin::State() const {
  // Reads the atomic copy of the kind, so no lock is taken.
  return std::string(KindName(static_cast<int>(state_name_.load())));
}

bool Plugin::HealthCheck() const {
  std::lock_guard lock(mu_);
  return health_check_;
}

pid_t Plugin::Pid() const {
  std::lock_guard lock(mu_);
  // -1 whenever no process is running.
  return running_ ? running_->pid : -1;
}

void Plugin::waitStopped(std::unique_lock<std::mutex>& lock) {
  cond_.wait(lock, [&] { return kind_ == Kind::kStopped; });
}

// Runs under mu_. Cancelling on the way out of Failed cuts a pending recovery sleep short, and the
// generation bump lets a recovery that already woke see that the state moved on.
void Plugin::setState(Kind kind) {
  // Leaving Failed ends its recovery task, whatever led out of it.
  if (kind_ == Kind::kFailed && cancel_recovery_) cancel_recovery_();
  kind_ = kind;
  ++generation_;
  state_name_.store(kind);
  owner_.StateChanged(id_, instance_id_);
  // Any state but Running drops the process, so startSequence assigns running_ after
  // setState(kRunning).
  if (kind != Kind::kRunning) running_.reset();
  if (kind != Kind::kFailed) {
    cancel_recovery_ = nullptr;
    // The recovery context lives only while Failed.
    recovery_ctx_.reset();
  }
  cond_.notify_all();
}

// True while the owner's health text is RESTARTING, which restart reports first; the start and
// stop paths then leave out their own Starting, Stopping and Stopped reports.
bool Plugin::restarting() {
  return owner_.HealthStatusText(id_, instance_id_) ==
         StatusCodeText(static_cast<int>(StatusCode::kRestarting));
}

// Start and update time are both set to now on every report.
void Plugin::report(StatusCode code, int64_t pid) {
  const int64_t now = UnixSeconds(clock_.Now());
  owner_.SetHealthInfo(HealthInfo{.plugin_id = id_,
                                  .instance_id = instance_id_,
                                  .status_code = static_cast<int>(code),
                                  .start_time = now,
                                  .update_time = now,
                                  .pid = pid});
}

// --- the transition table ---

base::Status Plugin::start(std::unique_lock<std::mutex>&) {
  // Installed resolves the starters once and resets the backoff before its first start; Running is
  // a no-op, while Stopping and Failed refuse.
  switch (kind_) {
    case Kind::kInstalled:
      ORVIX_RETURN_IF_ERROR(resolveManifestMacros());
      attempt_ = 0;
      last_attempt_ = {};
      setState(Kind::kStopped);
      return startSequence();
    case Kind::kStopped:
      return startSequence();
    case Kind::kRunning:
      return {};
    case Kind::kStopping:
      return base::Error("plugin is in stopping state");
    case Kind::kFailed:
      return base::Error("plugin is in failed state");
  }
  return {};
}

base::Status Plugin::restart(std::unique_lock<std::mutex>& lock) {
  // From Running or Failed, restart reports RESTARTING, stops and waits for Stopped before
  // starting again; a Stopping plugin ignores the request.
  switch (kind_) {
    case Kind::kInstalled:
    case Kind::kStopped:
      report(StatusCode::kRestarting, -1);
      return start(lock);
    case Kind::kRunning:
      report(StatusCode::kRestarting, running_->pid);
      stop(lock);
      waitStopped(lock);
      return start(lock);
    case Kind::kStopping:
      return {};
    case Kind::kFailed:
      report(StatusCode::kRestarting, -1);
      stop(lock);
      waitStopped(lock);
      return start(lock);
  }
  return {};
}

void Plugin::stop(std::unique_lock<std::mutex>&) {
  switch (kind_) {
    case Kind::kRunning:
      stopSequence(restarting());
      return;
    case Kind::kFailed:
      stopFailed(restarting());
      return;
    default:
      return;
  }
}

// Runs under mu_ with the pid of an exited process. While Stopping, only the pid being stopped
// finishes the stop, so an older process's exit cannot complete a newer stop.
void Plugin::down(pid_t pid) {
  switch (kind_) {
    case Kind::kRunning:
      failureSequence(pid);
      return;
    case Kind::kStopping:
      if (pid == stopping_pid_) {
        setState(Kind::kStopped);
        owner_.StopHealthChecks(id_, instance_id_);
        owner_.SelfTelemetry().Stop(id_, instance_id_);
      }
      return;
    default:
      return;
  }
}

// --- sequences ---

base::Status Plugin::resolveManifestMacros() {
  // Takes the first profile whose constraints hold; counting goes on only to log when several
  // match. chosen points into manifest_, so its starters are resolved in place.
  const auto attributes = owner_.SystemAttributes();
  manifest::Profile* chosen = nullptr;
  size_t count = 0;
  for (auto& profile : manifest_.Profiles) {
    if (!profile.Constraints.Holds(attributes)) continue;
    if (count++ == 0) chosen = &profile;
  }
  if (chosen == nullptr) return base::Error("unable to select manifest profile");
  if (count > 1) log_.Info("Multiple resolved profiles, choosing the first one");
  const RuntimeConfig config = owner_.Config();
  return chosen->ResolveStarters(id_, instance_id_, version_, config.work_dir,
                                 std::to_string(config.svc_port), config.log_dir,
                                 owner_.InstalledVersions());
}

base::Status Plugin::startSequence() {
  // Reaps tasks that finished since the last start so tasks_ does not grow across restarts.
  joinFinished();
  const bool is_restarting = restarting();
  if (!is_restarting) report(StatusCode::kStarting, -1);
  // attempt_ feeds the backoff, and last_attempt_ is the point startRecovery measures the delay
  // from.
  ++attempt_;
  last_attempt_ = clock_.SteadyNow();

  // The starter.
  auto starter = [&]() -> base::Result<std::optional<manifest::ExecutableStarter>> {
    auto match = manifest::ResolveProfile(manifest_, owner_.SystemAttributes());
    if (!match.profile) return base::Error("cannot resolve profile for starter");
    if (match.count > 1) {
      log_.WithField("resolved_profile_count", match.count)
          .Info("Multiple profiles resolved, using the first one");
    }
    log_.WithField("profile", match.profile->Name).Debug("Profile chosen");
    if (match.profile->Starters.empty()) return std::optional<manifest::ExecutableStarter>();
    const auto& first = match.profile->Starters.front();
    // Only the first starter is used, and it must be an executable one.
    if (!first.Executable) return base::Error("unrecognized starter type");
    return std::optional<manifest::ExecutableStarter>(*first.Executable);
  }();
  if (!starter) {
    log_.WithError(starter.error()).Error("Failed to create plugin starter");
    return starter.error();
  }
  if (!*starter) {
    log_.Warn("The profile does not have any starters, skipping plugin start");
    return {};
  }
  const manifest::ExecutableStarter& exe = **starter;
  const RuntimeConfig config = owner_.Config();

  // Directories.
  const std::string log_dir =
      core::PluginsLogDir(config.work_dir, config.log_dir, id_, instance_id_);
  const std::string outbox = core::PluginOutboxDir(config.work_dir, id_);
  const std::string storage = core::PluginsStorageDir(config.work_dir, id_, instance_id_);
  // Each directory failure goes through failedStart, so recovery later retries the whole start.
  if (auto st = core::MakeDirAll(log_dir, 0760); !st.ok()) {
    log_.WithError(st.error()).Error("Couldn't create log dir for a plugin");
    failedStart();
    return st;
  }
  log_.WithField("plugin_log_dir_path", log_dir).Debug("Created log dir for a plugin");
  {
    // 0777 narrowed by the umask: plugins of other users drop files here.
    std::error_code ec;
    std::filesystem::create_directories(outbox, ec);
    if (ec) {
      auto err = base::Error::FromErrno(ec.value(), "mkdir " + outbox);
      log_.WithError(err).Error("Creating outbox directory for a plugin failed");
      failedStart();
      return err;
    }
  }
  log_.WithField("outbox_dir_path", outbox).Debug("Created outbox dir for a plugin");
  if (auto st = core::MakeDirAll(storage, 0750); !st.ok()) {
    failedStart();
    return st;
  }
  log_.WithField("plugin_storage_dir_path", storage).Debug("Created storage dir for a plugin");

  // The process.
  core::LineHandler out, err;
  // Each output line becomes an Info entry tagged with its stream.
  if (config.log_output) {
    auto to_log = [this](std::string src) {
      return [entry = log_.WithField("src", std::move(src))](std::string_view line) {
        entry.Info(line);
      };
    };
    out = to_log("stdout");
    err = to_log("stderr");
  }
  core::Command cmd = exe.Command(out, err);
  // Always a new process group, so SignalGroup reaches everything that stayed in it.
  SetupProcess(cmd, true, config.override_hostname, config.proxy);
  const bool stdio_certificates = exe.Certificates == "stdio";
  // The stdin pipe exists only for stdio certificates; the hand-over takes it after Start.
  cmd.set_stdin_pipe(stdio_certificates);
  // The child joins its control group before exec. Without one it still runs: its process
  // group is then all that holds its descendants.
  if (auto st = owner_.Groups().Add(id_, instance_id_, cmd); !st.ok()) {
    log_.WithError(st.error())
        .Warn("Could not create the plugin's control group, it runs in its process group only");
  }
  log_.WithField("commandline", cmd.String())
      .WithField("workingdir", cmd.dir())
      .WithField("outbox", outbox)
      .WithField("log_dir", log_dir)
      .WithField("storage_dir", storage)
      .Info("Starting the plugin");

  auto started = cmd.Start();
  if (!started) {
    failedStart();
    log_.WithError(started.error()).Error("Failed to run plugin command");
    return base::Errorf("start plugin: %s: %w", cmd.path(), started.error());
  }
  // Shared with the monitor task, which must keep it alive after running_ is reset.
  auto proc = std::make_shared<Proc>();
  proc->process = std::move(*started);
  proc->pid = proc->process->pid();
  if (stdio_certificates) {
    proc->handover = std::make_unique<plugincert::CertificateHandOver>(
        id_.str(), instance_id_.str(), proc->process->TakeStdin(),
        [this](std::string_view, std::string_view) {
          return owner_.IssueCertificates(id_, instance_id_);
        },
        options_.handover_timeout);
  }
  report(StatusCode::kStarting, proc->pid);
  log_.WithField("pid", proc->pid).Info("Plugin started");
  // Started but outside its control group; it still runs and is held only by its process group.
  if (const auto& cg = proc->process->cgroup_error()) {
    log_.WithError(*cg).Warn(
        "Could not add the plugin to its control group, it runs in its process group only");
  }

  setState(Kind::kRunning);
  running_ = proc;
  // The monitor's down needs mu_, which the caller holds, so it cannot act on an exit before this
  // start has returned.
  spawn("plugin monitor", [this, proc] { monitor(proc); });

  if (stdio_certificates) {
    // A failed hand-over stops the process like a normal stop, waits until the monitor has seen it
    // exit, and then marks the start failed, which arms recovery.
    if (auto st = handOver(*proc); !st.ok()) {
      stopSequence(is_restarting);
      proc->WaitExited({});
      failedStart();
      return st;
    }
  }

  // watchdog_ decides in failureSequence whether a crash restarts; with health checks the owner
  // reports status, otherwise UNSPECIFIED is reported.
  watchdog_ = exe.HasProcessWatchdog();
  health_check_ = exe.HasHealthWatchdog();
  if (health_check_) {
    owner_.StartHealthChecks(id_, instance_id_);
  } else {
    report(StatusCode::kUnspecified, proc->pid);
  }
  owner_.SelfTelemetry().Start(base::Context::Background(clock_), proc->pid,
                               UnixSeconds(clock_.Now()), id_, instance_id_);
  return {};
}

base::Status Plugin::handOver(Proc& proc) {
  // Held for the whole hand-over, so the monitor's CloseStdin waits until writing stops.
  std::lock_guard lock(proc.stdin_mu);
  return proc.handover->Start(base::Context::Background(clock_));
}

void Plugin::failedStart() {
  // Failed, with its recovery context, must exist before startRecovery, which returns without one.
  setFailed();
  report(StatusCode::kStartFailed, -1);
  startRecovery();
}

void Plugin::setFailed() {
  setState(Kind::kFailed);
  auto [ctx, cancel] = base::WithCancel(owner_.ServiceContext());
  recovery_ctx_ = ctx;
  cancel_recovery_ = cancel;
}

void Plugin::startRecovery() {
  // No recovery while the destructor runs or outside a Failed state's context.
  if (closing_ || !recovery_ctx_) return;
  const base::Context ctx = *recovery_ctx_;
  const auto delay = owner_.Config().restart_delay;
  // A configured delay function replaces the default; with the default, attempt_ 3 restarts 8 s
  // after last_attempt_.
  const base::Duration d = delay ? delay(attempt_) : DefaultRestartDelay(attempt_);
  // A restart time before the last attempt (a negative delay) means no automatic restart.
  std::optional<base::SteadyTime> restart_at;
  if (last_attempt_ + d >= last_attempt_) restart_at = last_attempt_ + d;
  // Without a restart time the wait is unbounded and ends only with the context.
  const base::Duration wait = restart_at ? *restart_at - clock_.SteadyNow() : base::Duration::max();
  if (restart_at && wait > base::Duration::zero()) {
    // Rounded to the nearest second for the log.
    log_.WithField("delay", std::chrono::duration_cast<std::chrono::seconds>(
                                wait + std::chrono::milliseconds(500)))
        .Debug("Delaying restart of failed plugin");
  }
  // The generation captured here names this Failed state; recoverFromFailed compares it before
  // acting.
  spawn("recoverFromFailed", [this, generation = generation_, ctx, restart_at] {
    recoverFromFailed(generation, ctx, restart_at);
  });
}

void Plugin::recoverFromFailed(uint64_t generation, base::Context ctx,
                               std::optional<base::SteadyTime> restart_at) {
  // Measured from the last attempt, not from when this task got to run.
  const base::Duration wait = restart_at ? *restart_at - clock_.SteadyNow() : base::Duration::max();
  if (!clock_.SleepFor(wait, ctx.token())) return;
  if (ctx.Done()) return;
  std::unique_lock lock(mu_);
  // Only for the Failed state this task was started for: a stop, restart or new failure
  // overtook it otherwise.
  if (kind_ != Kind::kFailed || generation_ != generation || closing_) return;
  (void)restart(lock);
}

// Recovery is cancelled before leaving Failed; while restarting, the Stopping and Stopped reports
// are left out so RESTARTING stays visible.
void Plugin::stopFailed(bool is_restarting) {
  if (!is_restarting) report(StatusCode::kStopping, -1);
  if (cancel_recovery_) cancel_recovery_();
  setState(Kind::kStopped);
  if (!is_restarting) report(StatusCode::kStopped, -1);
}

void Plugin::stopSequence(bool is_restarting) {
  // A copy, because setState(kStopping) resets running_.
  std::shared_ptr<Proc> proc = running_;
  if (!is_restarting) report(StatusCode::kStopping, proc->pid);
  setState(Kind::kStopping);
  // down compares this pid to finish the stop.
  stopping_pid_ = proc->pid;
  log_.WithField("pid", proc->pid).Debug("Attempting graceful shutdown");

  // grace bounds both the wait for SIGTERM to take effect and the shutdown message; release
  // cancels its timer on every return.
  auto [grace, cancel_grace] = base::WithTimeout(base::Context::Background(clock_), options_.grace);
  base::CancelOnExit release(cancel_grace);
  if (auto st = proc->process->SignalGroup(SIGTERM); !st.ok()) {
    log_.WithError(st.error()).Warn("Sending SIGTERM failed");
  }
  vellum::VellumMessage msg;
  msg.Headers.AppendValue(vellum::kVersion, vellum::kVersionValue);
  msg.Headers.AppendValue(vellum::kMessageVersion, vellum::kVersionValue);
  msg.Headers.AppendValue(vellum::kContentType, vellum::kPluginShutdownRequest);
  msg.Headers.AppendValue(vellum::kContentVersion, vellum::kVersionValue);
  if (!closing_) {
    // The message is sent from a task so the wait below runs alongside it; a failure after the
    // grace period has ended is expected and not logged.
    spawn("sendGracefulShutdown", [this, grace = grace, msg = std::move(msg)]() mutable {
      auto st = owner_.SendMessageToPlugin(grace, std::move(msg), id_, instance_id_);
      if (!st.ok() && !grace.Done()) {
        log_.WithError(st.error()).Error("Sending graceful shutdown request failed");
      }
    });
  }

  // Waits up to the grace period while still holding mu_; this works only because the monitor
  // raises exited before taking mu_.
  const bool exited = proc->WaitExited(grace.token());
  // The control group is emptied whether or not the leader exited; the process group is left to
  // the kills below.
  killLeftovers(*proc, /*process_group=*/false);

  // A further wait, bounded by gone_wait and the service context, for the leader to be gone after
  // the control-group kill.
  auto [gone_ctx, cancel_gone] = base::WithTimeout(owner_.ServiceContext(), options_.gone_wait);
  base::CancelOnExit release_gone(cancel_gone);
  // Exited() also catches an exit that the monitor has not raised yet.
  if (!proc->WaitExited(gone_ctx.token()) && !proc->process->Exited()) {
    log_.WithField("pid", proc->pid)
        .Debug(std::string(exited ? "The process should have exited but the process is still "
                                    "running"
                                  : "Graceful period is over and the process is still running") +
               ", killing plugin");
    if (auto st = proc->process->SignalGroup(SIGKILL); !st.ok()) {
      log_.WithError(st.error()).Error("Forced termination failed");
    }
  }
  // Members of the process group that ignored SIGTERM go too, also without control groups.
  // Safe: the monitor collects the leader only after this sequence, so its group id is ours.
  (void)proc->process->SignalGroup(SIGKILL);
  if (!is_restarting) report(StatusCode::kStopped, -1);
}

void Plugin::killLeftovers(Proc& proc, bool process_group) {
  // A group that was never added is only logged; the do-nothing implementation always succeeds
  // here.
  if (auto st = owner_.Groups().KillAll(id_, instance_id_); !st.ok()) {
    log_.WithError(st.error()).Error("could not kill children processes of the plugin");
  }
  if (process_group) (void)proc.process->SignalGroup(SIGKILL);
}

void Plugin::failureSequence(pid_t pid) {
  // Health checks and telemetry stop and FAILED is reported even for a stale pid; the kill and
  // recovery below need the running process's pid.
  owner_.StopHealthChecks(id_, instance_id_);
  owner_.SelfTelemetry().Stop(id_, instance_id_);
  report(StatusCode::kFailed, -1);
  if (!running_ || pid != running_->pid) return;
  // The leader has ended but is not collected yet: its group id still names only its group.
  killLeftovers(*running_, /*process_group=*/true);
  // Without a process watchdog the plugin stays Failed, with a recovery context but no recovery
  // task.
  if (!watchdog_) {
    log_.Warn("Plugin is now in failed state");
    setFailed();
    return;
  }
  // A run longer than stable_run resets the backoff, so with the default the next restart comes
  // after 1 s.
  if (clock_.SteadyNow() - last_attempt_ > options_.stable_run) attempt_ = 0;
  setFailed();
  startRecovery();
}

void Plugin::monitor(std::shared_ptr<Proc> proc) {
  // WaitExit leaves the child uncollected, so its pid and process group id stay reserved until
  // Collect.
  auto status = proc->process->WaitExit();
  int exit_code = -1;
  // exit_code stays -1 when the process was killed by a signal or the wait failed.
  if (status && status->exited) exit_code = status->code;
  log_.WithField("pid", proc->pid).WithField("exit_code", exit_code).Info("Plugin exited");
  // Ends the hand-over's hold on stdin, and the owner's sender for this instance stops.
  proc->CloseStdin();
  owner_.TerminateSender(id_, instance_id_);
  // Raised before taking mu_: stopSequence waits for it while holding mu_, so the other order
  // would deadlock.
  proc->RaiseExited();
  {
    std::lock_guard lock(mu_);
    // down decides by state: a crash while Running, or the end of a stop while Stopping.
    down(proc->pid);
  }
  // Collected only now: until here every signal to its pid or group was safe.
  proc->process->Collect();
}

}  // namespace orvix::plugin
