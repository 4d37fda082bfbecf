// The agent program run in the background by a test: its output kept, signals sent to it,
// and its end awaited; killed if the test leaves it running.
#ifndef ORVIX_TESTS_INTEGRATION_AGENT_PROCESS_H_
#define ORVIX_TESTS_INTEGRATION_AGENT_PROCESS_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "tests/agent_files.h"
#include "tests/loopback.h"

extern "C" char** environ;

namespace orvix::testing {

// A devcloud scenario (-scenario) whose one revision gives the agent the entity identifier
// "entity-7".
inline std::string EntityScenario() { return Scenario(EntityRecord("entity-7")); }

// The agent program running in the background, its output kept.
class AgentProcess {
 public:
  ~AgentProcess() {
    if (!waiter_.joinable()) return;
    bool ended;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
    }
    if (!ended) Signal(SIGKILL);
    Wait();
  }
  // Starts `program` in `dir` with this process's environment less the agent's own variables
  // (ORVIX_*, ZOLT_URL), plus `extra_env` ("NAME=value"), which replaces a variable of the same
  // name (a program reads the first of two).
  void Start(const std::string& program, std::vector<std::string> args, const std::string& dir,
             const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    auto replaced = [&extra_env](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (const auto& e : extra_env) {
        if (e.rfind(name, 0) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (entry.rfind("ORVIX_", 0) == 0 || entry.rfind("ZOLT_URL=", 0) == 0) continue;
      if (replaced(entry)) continue;
      env.push_back(entry);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    core::Command cmd(program, std::move(args));
    cmd.set_dir(dir);
    cmd.set_env(env);
    cmd.set_stdout_handler([this](std::string_view l) { Add(l); });
    cmd.set_stderr_handler([this](std::string_view l) { Add(l); });
    auto p = cmd.Start();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    proc_ = std::move(*p);
    waiter_ = std::thread([this] {
      auto s = proc_->Wait();
      std::lock_guard lock(mu_);
      exit_ = s ? *s : core::ExitStatus{};
      ended_ = true;
      cv_.notify_all();
    });
  }
  void Signal(int sig) {
    if (proc_) (void)proc_->Signal(sig);
  }
  // Waits for the program to end (at most 20 s).
  core::ExitStatus Wait() {
    if (!waiter_.joinable()) return exit_;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return ended_; });
    }
    if (waiter_.joinable()) waiter_.join();
    return exit_;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void Add(std::string_view line) {
    std::lock_guard lock(mu_);
    out_.append(line).append("\n");
  }
  std::unique_ptr<core::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  core::ExitStatus exit_;
};

// Polls (up to `limit`, 20 s by default) until the predicate holds.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  for (int64_t i = 0; i < limit.count() * 20; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_AGENT_PROCESS_H_
