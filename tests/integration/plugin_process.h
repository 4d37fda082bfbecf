// Running a plugin program by hand, as the agent will: in a process group of its own, its
// certificates handed over on a standard input that stays open, its output lines collected.
// For tests of the plugin peers (orvix-sample-plugin, tests/peers/plugin-peer.mjs) against the
// in-process TestPluginServer.
#ifndef ORVIX_TESTS_INTEGRATION_PLUGIN_PROCESS_H_
#define ORVIX_TESTS_INTEGRATION_PLUGIN_PROCESS_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/command.h"
#include "plugincert/handover.h"
#include "tests/integration/program.h"

namespace orvix::testing {

class PluginProcess {
 public:
  // Starts the program with the agent's environment plus `env` (as RunProgram); standard input
  // is a pipe kept by the returned object.
  static std::unique_ptr<PluginProcess> Start(const std::string& program,
                                              std::vector<std::string> args,
                                              const std::map<std::string, std::string>& env = {}) {
    std::unique_ptr<PluginProcess> p(new PluginProcess());
    core::Command cmd(program, std::move(args));
    cmd.set_env(MergedEnvironment(env));
    cmd.set_new_process_group(true);
    cmd.set_stdin_pipe(true);
    cmd.set_stdout_handler([raw = p.get()](std::string_view line) { raw->AddLine(line); });
    cmd.set_stderr_handler([raw = p.get()](std::string_view line) {
      std::lock_guard lock(raw->mu_);
      raw->stderr_.append(line).append("\n");
    });
    auto proc = cmd.Start();
    EXPECT_TRUE(proc.has_value()) << proc.error().Text();
    if (!proc) return nullptr;
    p->pid_ = (*proc)->pid();
    p->stdin_ = (*proc)->TakeStdin();
    p->waiter_ = std::thread([raw = p.get(), proc = std::move(*proc)]() mutable {
      auto status = proc->Wait();
      std::lock_guard lock(raw->mu_);
      raw->exit_ = status ? *status : core::ExitStatus{};
      raw->cv_.notify_all();
    });
    return p;
  }

  ~PluginProcess() {
    // Whatever is left of the group, and what spawned itself away into other sessions. Once the
    // output has ended they are all gone (they all hold it), and their pids may be reused.
    if (!WaitExit(std::chrono::milliseconds(0))) {
      ::kill(-pid_, SIGKILL);
      for (const std::string& line : Lines()) {
        if (line.starts_with("spawned pid=")) ::kill(std::atoi(line.c_str() + 12), SIGKILL);
      }
    }
    stdin_.Reset();
    if (waiter_.joinable()) waiter_.join();
  }

  pid_t pid() const { return pid_; }

  // The certificate hand-over of the agent, issued for the given identity by the process's
  // authority (or by `issuer`).
  base::Status HandOver(const std::string& plugin_id, const std::string& instance_id,
                        plugincert::CertificateHandOver::Issuer issuer = nullptr) {
    handover_ = std::make_unique<plugincert::CertificateHandOver>(plugin_id, instance_id,
                                                                  std::move(stdin_), issuer);
    return handover_->Start(base::Context::Background());
  }
  // The child reads end of file.
  void CloseStdin() {
    stdin_.Reset();
    if (handover_) handover_->Close();
  }
  void Signal(int sig) { ::kill(pid_, sig); }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string Output() const {
    std::string out;
    for (const auto& line : Lines()) out += line + "\n";
    std::lock_guard lock(mu_);
    return out + stderr_;
  }
  // The first output line (past or future) that starts with `prefix`.
  std::optional<std::string> WaitLine(const std::string& prefix,
                                      std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_) {
        if (line.starts_with(prefix)) {
          found = line;
          return true;
        }
      }
      return exit_.has_value();
    });
    return found;
  }
  // The exit status once the program and everything holding its output have ended.
  std::optional<core::ExitStatus> WaitExit(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return exit_.has_value(); });
    return exit_;
  }

  static constexpr std::chrono::milliseconds kWait{30000};

 private:
  PluginProcess() = default;
  void AddLine(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  core::UniqueFd stdin_;
  std::unique_ptr<plugincert::CertificateHandOver> handover_;
  std::thread waiter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string stderr_;
  std::optional<core::ExitStatus> exit_;
};

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_PLUGIN_PROCESS_H_
