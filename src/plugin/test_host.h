// A small host standing in for the plugin service in tests and benchmarks: it owns the instances'
// surroundings (context, settings, groups, health store), records every status report and issues
// real certificates from the process's authority.
#ifndef ORVIX_PLUGIN_TEST_HOST_H_
#define ORVIX_PLUGIN_TEST_HOST_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "manifest/manifest.h"
#include "plugin/groups.h"
#include "plugin/plugin.h"

namespace orvix::plugin::testing {

// Counts instance starts and stops under its own lock, so the count can be read while instances
// run.
class CountingTelemetry : public InstanceTelemetry {
 public:
  void Start(const base::Context&, int64_t, int64_t, const base::ComponentID&,
             const base::InstanceID&) override {
    std::lock_guard lock(mu_);
    ++starts_;
  }
  void Stop(const base::ComponentID&, const base::InstanceID&) override {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  int starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  mutable std::mutex mu_;
  int starts_ = 0;
  int stops_ = 0;
};

// Stands in for the service as the instances' Owner: the fields declared after mu_ are only
// touched under it, and installed callbacks are copied out under the lock and called after it is
// released, so a callback may call back into the host or block without deadlocking it.
class TestHost : public Owner {
 public:
  using MessageFn = std::function<base::Status(const base::Context&, vellum::VellumMessage,
                                               const base::ComponentID&, const base::InstanceID&)>;
  using IssueFn = std::function<base::Result<plugincert::CertificateData>(const base::ComponentID&,
                                                                          const base::InstanceID&)>;
  using InstanceFn = std::function<void(const base::ComponentID&, const base::InstanceID&)>;

  // The service context is a cancellable child of a background context on clock; the destructor
  // cancels it so work holding ServiceContext sees the host go.
  TestHost(base::Clock& clock, std::unique_ptr<ProcessGroups> groups, RuntimeConfig config)
      : config_(std::move(config)), groups_(std::move(groups)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
    ctx_.emplace(ctx);
    cancel_ = cancel;
  }
  ~TestHost() override { cancel_(); }

  void set_on_message(MessageFn fn) {
    std::lock_guard lock(mu_);
    on_message_ = std::move(fn);
  }
  // Replaces the real certificates of the process's authority.
  void set_issuer(IssueFn fn) {
    std::lock_guard lock(mu_);
    issuer_ = std::move(fn);
  }
  // Called when the instance's health checks start (it runs with the instance lock held: hand
  // the checking to a task of its own).
  void set_on_health_checks(InstanceFn fn) {
    std::lock_guard lock(mu_);
    on_health_checks_ = std::move(fn);
  }
  void CancelService() { cancel_(); }

  // Every report so far, in order.
  std::vector<HealthInfo> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // "STATUS_CODE_X pid" for each report from index `from` on ("-1" for no process).
  std::vector<std::string> ReportTexts(size_t from = 0) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (size_t i = from; i < reports_.size(); ++i) {
      out.push_back(StatusCodeText(reports_[i].status_code) + " " +
                    std::to_string(reports_[i].pid));
    }
    return out;
  }
  size_t ReportCount() const {
    std::lock_guard lock(mu_);
    return reports_.size();
  }
  // Waits (real time, bounded) until `pred` holds over the reports.
  bool WaitReports(const std::function<bool(const std::vector<HealthInfo>&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    // pred runs with mu_ held, so it must only look at the vector it is given: calling Reports or
    // another locking accessor from it would deadlock on the non-recursive mutex. SetHealthInfo
    // wakes the wait.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(reports_); });
  }
  int messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int terminated_senders() const {
    std::lock_guard lock(mu_);
    return terminated_;
  }
  CountingTelemetry& telemetry() { return telemetry_; }

  // Owner
  base::Context ServiceContext() const override { return *ctx_; }
  RuntimeConfig Config() const override { return config_; }
  ProcessGroups& Groups() override { return *groups_; }
  manifest::InstalledVersions InstalledVersions() const override { return {}; }
  manifest::Attributes SystemAttributes() const override {
    return manifest::GetSystemAttributes("dpkg", "none");
  }
  base::Status SendMessageToPlugin(const base::Context& ctx, vellum::VellumMessage msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance) override {
    // Counted even when no callback is installed; the message is then refused with an error.
    MessageFn fn;
    {
      std::lock_guard lock(mu_);
      ++messages_;
      fn = on_message_;
    }
    if (fn) return fn(ctx, std::move(msg), plugin, instance);
    return base::Error("plugin instance is not connected");
  }
  void TerminateSender(const base::ComponentID&, const base::InstanceID&) override {
    std::lock_guard lock(mu_);
    ++terminated_;
  }
  // Appends the report, keeps the latest status text per plugin and instance id pair, and wakes
  // WaitReports callers.
  void SetHealthInfo(const HealthInfo& info) override {
    std::lock_guard lock(mu_);
    reports_.push_back(info);
    status_[{info.plugin_id.str(), info.instance_id.str()}] = StatusCodeText(info.status_code);
    cv_.notify_all();
  }
  // The latest status text for the pair, or an empty string when it has never reported.
  std::string HealthStatusText(const base::ComponentID& plugin,
                               const base::InstanceID& instance) override {
    std::lock_guard lock(mu_);
    auto it = status_.find({plugin.str(), instance.str()});
    return it == status_.end() ? "" : it->second;
  }
  void StartHealthChecks(const base::ComponentID& plugin,
                         const base::InstanceID& instance) override {
    InstanceFn fn;
    {
      std::lock_guard lock(mu_);
      fn = on_health_checks_;
    }
    if (fn) fn(plugin, instance);
  }
  void StopHealthChecks(const base::ComponentID&, const base::InstanceID&) override {}
  InstanceTelemetry& SelfTelemetry() override { return telemetry_; }
  base::Result<plugincert::CertificateData> IssueCertificates(
      const base::ComponentID& plugin, const base::InstanceID& instance) override {
    IssueFn fn;
    {
      std::lock_guard lock(mu_);
      fn = issuer_;
    }
    // Without an installed issuer the Owner base implementation issues the certificates.
    if (fn) return fn(plugin, instance);
    return Owner::IssueCertificates(plugin, instance);
  }

 private:
  const RuntimeConfig config_;
  std::unique_ptr<ProcessGroups> groups_;
  // Holds the context made in the constructor; ServiceContext reads it without the lock since it
  // is set only there.
  std::optional<base::Context> ctx_;
  base::CancelFunc cancel_;
  CountingTelemetry telemetry_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HealthInfo> reports_;
  std::map<std::pair<std::string, std::string>, std::string> status_;
  MessageFn on_message_;
  IssueFn issuer_;
  InstanceFn on_health_checks_;
  int messages_ = 0;
  int terminated_ = 0;
};

// A manifest whose only profile starts `exe` with `args`.
inline manifest::Manifest ScriptManifest(const std::string& id, const std::string& exe,
                                         const std::vector<std::string>& args = {},
                                         const std::string& watchdogs = "[process]",
                                         const std::string& certificates = "") {
  // watchdogs is inserted as raw YAML, by default a one-item flow list.
  std::string yaml = "schema-version: \"1\"\nid: " + id +
                     "\nversion: 1.0.0\nprofiles:\n  - name: all\n    starters:\n"
                     "      - executable:\n          exe: \"" +
                     exe + "\"\n          watchdogs: " + watchdogs + "\n";
  if (!args.empty()) {
    yaml += "          args:\n";
    for (const auto& a : args) {
      // Each argument becomes a double-quoted YAML scalar with quotes and backslashes escaped: the
      // argument say "hi" is written as "say \"hi\"".
      std::string quoted;
      for (char c : a) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      yaml += "            - \"" + quoted + "\"\n";
    }
  }
  if (!certificates.empty()) yaml += "          certificates: " + certificates + "\n";
  auto m = manifest::Parse(yaml);
  // A manifest that fails to parse throws, with the generated YAML appended to the message for
  // diagnosis.
  if (!m) throw std::runtime_error(m.error().Text() + "\n" + yaml);
  return *m;
}

// Writes an executable shell script.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  {
    // The stream is closed at the end of this block, so the script is complete on disk before it
    // is made executable.
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

// A process's state letter and parent, from /proc.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
};
// Returns nullopt when the process is gone or its stat line cannot be parsed.
inline std::optional<ProcStat> StatOf(pid_t pid) {
  // Read with plain read(2): a process that ends mid-read fails the read (ESRCH), which a
  // stream turns into an exception.
  std::string stat;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  // Reads until end of file or error; a process vanishing mid-read leaves a partial line, which
  // the sscanf check below rejects when its fields are missing.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) stat.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // "pid (comm) S ppid ...": the command may hold any character.
  size_t close = stat.rfind(')');
  ProcStat s;
  long ppid = 0;
  // The command name sits in parentheses and may itself hold ')' or spaces, so parsing starts
  // after the last ')': for "42 (a) b) S 7 ..." the state is 'S' and the parent 7.
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %c %ld", &s.state, &ppid) != 2) {
    return std::nullopt;
  }
  s.ppid = static_cast<pid_t>(ppid);
  return s;
}
// Running (neither gone nor a zombie).
inline bool Alive(pid_t pid) {
  auto s = StatOf(pid);
  // A zombie has ended but is not yet collected, so it counts as not alive, like a pid with no
  // /proc entry.
  return s && s->state != 'Z';
}
// pid -> state letter of the children of `parent`.
inline std::map<pid_t, char> ChildrenOf(pid_t parent) {
  std::map<pid_t, char> out;
  std::error_code ec;
  // Scans every process in /proc, so pids are as that /proc numbers them; a directory error yields
  // an empty map, and processes that end mid-scan simply drop out.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Skips entries that are not process directories, such as self; the leading digit keeps stol
    // from throwing.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto s = StatOf(pid); s && s->ppid == parent) out[pid] = s->state;
  }
  return out;
}
// Zombies whose parent is this process.
inline int ZombieChildren() {
  int n = 0;
  for (const auto& [pid, state] : ChildrenOf(::getpid())) n += state == 'Z';
  return n;
}

// Waits (real time, bounded) until `pred` holds.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // pred is checked before each deadline test, so a condition already true returns at once;
  // otherwise it polls every 2 ms, and false means the timeout passed with pred still false.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvix::plugin::testing

#endif  // ORVIX_PLUGIN_TEST_HOST_H_
