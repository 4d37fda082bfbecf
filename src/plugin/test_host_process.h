// Test support: plugin_testhost run as a process of its own, its output collected.
//
//   HostProcess host(PLUGIN_TESTHOST_BIN, {"--work", dir, "--ready", ready, ...});
//   auto pids = ReadyPids(ready);  // plugin id -> pid
//   ::kill(host.pid(), SIGTERM);
//   auto status = host.Finish();
#ifndef ORVIX_PLUGIN_TEST_HOST_PROCESS_H_
#define ORVIX_PLUGIN_TEST_HOST_PROCESS_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "plugin/test_host.h"

namespace orvix::plugin::testing {

// "ID pid" lines of a test host's ready file, once it exists.
inline std::map<std::string, pid_t> ReadyPids(const std::string& path) {
  std::map<std::string, pid_t> out;
  if (!WaitFor([&] { return std::filesystem::exists(path); })) return out;
  std::ifstream in(path);
  std::string id;
  pid_t pid;
  while (in >> id >> pid) out[id] = pid;
  return out;
}

class HostProcess {
 public:
  // Runs `program` with `args`, behind `wrapper` when given (a program that runs the rest of
  // its command line: unshare, setpriv).
  HostProcess(const std::string& program, const std::vector<std::string>& args,
              std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv;
    std::string path = program;
    if (!wrapper.empty()) {
      path = wrapper.front();
      argv.assign(wrapper.begin() + 1, wrapper.end());
      argv.push_back(program);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    core::Command cmd(path, argv);
    cmd.set_stdout_handler([this](std::string_view l) { Append(l); });
    cmd.set_stderr_handler([this](std::string_view l) { Append(l); });
    auto started = cmd.Start();
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (started) proc_ = std::move(*started);
    waiter_ = std::thread([this] {
      if (!proc_) return;
      auto status = proc_->Wait();
      std::lock_guard lock(mu_);
      status_ = std::move(status);
      cv_.notify_all();
    });
  }
  ~HostProcess() {
    if (proc_) (void)proc_->Signal(SIGKILL);  // nothing once collected
    if (waiter_.joinable()) waiter_.join();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool started() const { return proc_ != nullptr; }
  // The pid of the program started (of the wrapper, when it forks the host).
  pid_t wrapper_pid() const { return proc_->pid(); }
  // The host's own pid: the wrapper's once set_host_pid named its child.
  pid_t pid() const { return host_pid_.value_or(proc_->pid()); }
  void set_host_pid(pid_t pid) { host_pid_ = pid; }

  std::string Output() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  // Until the output holds `text` `count` times; false when the host ended first or after
  // the timeout.
  bool WaitOutput(const std::string& text, size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return Count(out_, text) >= count || status_.has_value();
    }) && Count(out_, text) >= count;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
      ++n;
    }
    return n;
  }
  // Waits for the end of the host and of its output.
  base::Result<core::ExitStatus> Finish() {
    if (waiter_.joinable()) waiter_.join();
    std::lock_guard lock(mu_);
    return status_.value_or(base::Error("no status"));
  }

 private:
  void Append(std::string_view l) {
    std::lock_guard lock(mu_);
    out_.append(l).append("\n");
    cv_.notify_all();
  }

  std::unique_ptr<core::Process> proc_;
  std::optional<pid_t> host_pid_;
  std::thread waiter_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<base::Result<core::ExitStatus>> status_;
  std::string out_;
};

}  // namespace orvix::plugin::testing

#endif  // ORVIX_PLUGIN_TEST_HOST_PROCESS_H_
