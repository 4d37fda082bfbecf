// A program run in the background by a benchmark: its first output line (a ready line) kept,
// stopped with SIGTERM at the end.
#ifndef ORVIX_BENCH_BACKGROUND_H_
#define ORVIX_BENCH_BACKGROUND_H_

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"

namespace orvix::bench {

// This process's environment without ORVIX_ variables, so that a program started for a
// benchmark sees only the settings the benchmark gives it.
inline std::vector<std::string> EnvironmentWithoutOrvixSettings() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("ORVIX_", 0) != 0) env.push_back(entry);
  }
  return env;
}

// A program in the background whose first output line is kept.
struct Background {
  std::unique_ptr<orvix::core::Process> proc;
  std::thread waiter;
  std::mutex mu;
  std::condition_variable cv;
  std::string first;
  // Sees every output line when set before Start.
  std::function<void(std::string_view)> on_line;

  // `env` empty: this process's environment.
  bool Start(const std::string& program, std::vector<std::string> args,
             std::vector<std::string> env = {}) {
    orvix::core::Command cmd(program, std::move(args));
    if (!env.empty()) cmd.set_env(std::move(env));
    cmd.set_stdout_handler([this](std::string_view line) {
      std::lock_guard lock(mu);
      if (first.empty()) first = line;
      cv.notify_all();
      if (on_line) on_line(line);
    });
    cmd.set_stderr_handler([](std::string_view) {});
    auto p = cmd.Start();
    if (!p) return false;
    proc = std::move(*p);
    waiter = std::thread([this] { (void)proc->Wait(); });
    return true;
  }
  std::string FirstLine() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return !first.empty(); });
    return first;
  }
  void Stop() {
    if (proc) (void)proc->Signal(SIGTERM);
    if (waiter.joinable()) waiter.join();
    proc.reset();
  }
  ~Background() { Stop(); }
};

// The repository address orvix-devcloud (started with -tuf-repo) prints in its ready line; empty,
// with a message naming the benchmark, when it did not start.
inline std::string DevCloudTufBase(Background& cloud, const char* bench) {
  const std::string line = cloud.FirstLine();
  const auto at = line.find(" tuf=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "%s: orvix-devcloud did not start: %s\n", bench, line.c_str());
    return {};
  }
  return line.substr(at + 5);
}

}  // namespace orvix::bench

#endif  // ORVIX_BENCH_BACKGROUND_H_
