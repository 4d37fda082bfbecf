// The life of one plugin instance: a state machine that starts the instance's process from its
// manifest's executable starter, hands it its certificates on standard input, places it in its
// process group and control group, watches it, stops it gracefully or by force and, when it dies
// on its own, restarts it after an exponential back-off. Every change is reported as a health
// status.
//
//   plugin::Plugin p(instance_id, owner, manifest);
//   p.Start();    // Installed -> Stopped -> Running (or Failed, restarted later)
//   p.Restart();
//   p.Stop();     // -> Stopped; waits for the process
//
// States: "Installed", "Stopped", "Running", "Stopping", "Failed".
#ifndef ORVIX_PLUGIN_PLUGIN_H_
#define ORVIX_PLUGIN_PLUGIN_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "log/logger.h"
#include "manifest/manifest.h"
#include "plugin/groups.h"
#include "plugincert/certificates.h"
#include "plugincert/handover.h"
#include "semver/semver.h"
#include "vellum/vellum.h"

namespace orvix::plugin {

// The status codes of health reports (numbered as on the wire).
enum class StatusCode : int {
  kUnspecified = 0,
  kOK = 1,
  kBroken = 2,
  kStopped = 3,
  kRestarting = 4,
  kStartFailed = 5,
  kNotResponding = 6,
  kHealthcheckFailed = 7,
  kConfigurationIssue = 8,
  kFailed = 9,
  kStarting = 10,
  kUpdating = 11,
  kStopping = 12,
  kUpdateFailed = 13,
  kJWTExpired = 14,
  kCritical = 253,
  kWarning = 254,
  kInvalid = 255,
};

// "STATUS_CODE_RESTARTING" and so on; the number itself for codes without a name.
std::string StatusCodeText(int code);

// One health report of an instance.
struct HealthInfo {
  base::ComponentID plugin_id;
  base::InstanceID instance_id;
  int status_code = 0;
  int64_t start_time = 0;   // Unix seconds
  int64_t update_time = 0;  // Unix seconds
  int64_t pid = -1;         // -1 when there is no process
  std::string message;

  bool operator==(const HealthInfo&) const = default;
};

// Per-instance self telemetry: resource metrics of one plugin process.
class InstanceTelemetry {
 public:
  virtual ~InstanceTelemetry() = default;
  // `ctx` outlives the plugin service's context on purpose: Stop ends it.
  virtual void Start(const base::Context& ctx, int64_t pid, int64_t start_time_unix,
                     const base::ComponentID& plugin, const base::InstanceID& instance) = 0;
  virtual void Stop(const base::ComponentID& plugin, const base::InstanceID& instance) = 0;
};

// The plugin service's settings an instance reads at every start.
struct RuntimeConfig {
  std::string work_dir;
  std::string log_dir;            // "" for work_dir/log
  std::string override_hostname;  // passed to the process when not empty
  std::string proxy;              // HTTPS proxy passed to the process when not empty
  int svc_port = 0;               // the port the local plugin server actually bound
  bool log_output = false;        // the process's output goes into the agent's log
  // Restart delay by attempt number; empty for DefaultRestartDelay.
  std::function<base::Duration(int attempt)> restart_delay;
};

// min(900 s, 1 s * 2^attempt), without overflow for any attempt.
base::Duration DefaultRestartDelay(int attempt);

// What an instance needs from the plugin service that owns it. Every call may come with the
// instance's lock held, so none of them may wait for that instance.
class Owner {
 public:
  virtual ~Owner() = default;

  // Ends when the plugin service stops: recoveries end with it.
  virtual base::Context ServiceContext() const = 0;
  virtual RuntimeConfig Config() const = 0;
  virtual ProcessGroups& Groups() = 0;
  // For macro expansion and profile selection.
  virtual manifest::InstalledVersions InstalledVersions() const = 0;
  virtual manifest::Attributes SystemAttributes() const = 0;

  // Delivers a message to the instance (the graceful shutdown request); called on a task of
  // its own, with a context that ends after the grace period.
  virtual base::Status SendMessageToPlugin(const base::Context& ctx, vellum::VellumMessage msg,
                                           const base::ComponentID& plugin,
                                           const base::InstanceID& instance) = 0;
  // Ends the instance's message stream (its process exited).
  virtual void TerminateSender(const base::ComponentID& plugin,
                               const base::InstanceID& instance) = 0;

  virtual void SetHealthInfo(const HealthInfo& info) = 0;
  // The instance's state (its name) changed; called with the instance's lock held, so it must
  // not wait for anything that may call the instance.
  virtual void StateChanged(const base::ComponentID& /*plugin*/,
                            const base::InstanceID& /*instance*/) {}
  // The text of the status the health store holds for the instance ("" when none).
  virtual std::string HealthStatusText(const base::ComponentID& plugin,
                                       const base::InstanceID& instance) = 0;
  virtual void StartHealthChecks(const base::ComponentID& plugin,
                                 const base::InstanceID& instance) = 0;
  virtual void StopHealthChecks(const base::ComponentID& plugin,
                                const base::InstanceID& instance) = 0;
  virtual InstanceTelemetry& SelfTelemetry() = 0;

  // Issues the certificate an instance receives on its standard input at every start whose
  // starter asks for "stdio". By default from the agent's authority (created on first use);
  // the hand-over logs a failure.
  virtual base::Result<plugincert::CertificateData> IssueCertificates(
      const base::ComponentID& plugin, const base::InstanceID& instance);
};

struct PluginOptions {
  base::Clock* clock = &base::SystemClock();
  // How long the certificate hand-over may take.
  base::Duration handover_timeout = plugincert::kHandOverTimeout;
  // How long a stopped plugin may take to exit before it is killed.
  base::Duration grace = std::chrono::seconds(7);
  // How long a killed plugin may take to disappear.
  base::Duration gone_wait = std::chrono::seconds(1);
  // A plugin that ran longer than this before dying is restarted at once, attempts reset.
  base::Duration stable_run = std::chrono::seconds(180);
};

class Plugin {
 public:
  Plugin(base::InstanceID instance_id, Owner& owner, manifest::Manifest manifest,
         PluginOptions options = {});
  // Cancels a pending restart, kills a process still running and waits for the instance's
  // tasks. The owner must outlive this.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Installed: expands the starter macros, then starts. Stopped: starts. Running: nothing.
  // Fails with "plugin is in stopping state" or "plugin is in failed state" in those states.
  base::Status Start();
  // Stops the process and waits until the instance is Stopped; nothing when Installed or
  // Stopped. A Failed instance's pending restart is cancelled.
  void Stop();
  // Stop then start, reported as RESTARTING throughout. Fails with "plugin instance cannot be
  // restarted because it failed to start: %w".
  base::Status Restart();
  // The state name; never waits.
  std::string State() const;
  bool HealthCheck() const;
  const base::ComponentID& ID() const { return id_; }
  const semver::Version& Version() const { return version_; }
  const base::InstanceID& InstanceID() const { return instance_id_; }
  // The running process's id, -1 when none.
  pid_t Pid() const;

 private:
  enum class Kind { kInstalled, kStopped, kRunning, kStopping, kFailed };
  struct Proc;

  // State operations, under mu_.
  base::Status start(std::unique_lock<std::mutex>& lock);
  base::Status restart(std::unique_lock<std::mutex>& lock);
  void stop(std::unique_lock<std::mutex>& lock);
  void down(pid_t pid);

  base::Status resolveManifestMacros();
  base::Status startSequence();
  void stopSequence(bool restarting);
  void failedStart();
  void failureSequence(pid_t pid);
  void stopFailed(bool restarting);
  void setState(Kind kind);
  void setFailed();
  void startRecovery();
  void recoverFromFailed(uint64_t generation, base::Context ctx,
                         std::optional<base::SteadyTime> restart_at);
  void monitor(std::shared_ptr<Proc> proc);
  base::Status handOver(Proc& proc);
  void killLeftovers(Proc& proc, bool process_group);
  bool restarting();
  void report(StatusCode code, int64_t pid);
  void waitStopped(std::unique_lock<std::mutex>& lock);

  // Tasks of this instance; started under mu_, joined without it.
  void spawn(std::string name, std::function<void()> fn);
  void joinFinished();

  const base::InstanceID instance_id_;
  Owner& owner_;
  const PluginOptions options_;
  base::Clock& clock_;
  const base::ComponentID id_;
  const semver::Version version_;
  log::Entry log_;

  mutable std::mutex mu_;
  std::condition_variable_any cond_;
  manifest::Manifest manifest_;
  bool health_check_ = false;
  bool watchdog_ = false;
  Kind kind_ = Kind::kInstalled;
  uint64_t generation_ = 0;  // changes with every state change
  std::atomic<Kind> state_name_{Kind::kInstalled};
  int attempt_ = 0;
  base::SteadyTime last_attempt_{};
  std::shared_ptr<Proc> running_;              // Running
  pid_t stopping_pid_ = -1;                    // Stopping
  std::optional<base::Context> recovery_ctx_;  // Failed
  base::CancelFunc cancel_recovery_;           // Failed
  bool closing_ = false;

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
};

}  // namespace orvix::plugin

#endif  // ORVIX_PLUGIN_PLUGIN_H_
