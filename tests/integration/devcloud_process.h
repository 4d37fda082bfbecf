// One orvix-devcloud program run by a test: started, its ports read from its ready line, its
// control API at hand, and stopped (SIGTERM) when the test ends.
#ifndef ORVIX_TESTS_INTEGRATION_DEVCLOUD_PROCESS_H_
#define ORVIX_TESTS_INTEGRATION_DEVCLOUD_PROCESS_H_

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "tests/agent_files.h"

namespace orvix::testing {

// One running orvix-devcloud; stopped with SIGTERM and collected by Stop or the destructor.
class DevCloudProcess {
 public:
  ~DevCloudProcess() { Stop(); }

  // Starts the program and waits for its ready line.
  void Start(std::vector<std::string> args) {
    core::Command cmd(ORVIX_DEVCLOUD_BIN, std::move(args));
    cmd.set_stdout_handler([this](std::string_view line) {
      std::lock_guard lock(mu_);
      out_.emplace_back(line);
      cv_.notify_all();
    });
    cmd.set_stderr_handler([this](std::string_view line) {
      std::lock_guard lock(mu_);
      err_.append(line).append("\n");
    });
    auto proc = cmd.Start();
    ASSERT_TRUE(proc.has_value()) << proc.error().Text();
    proc_ = std::move(proc).value();
    waiter_ = std::thread([this] {
      auto status = proc_->Wait();
      std::lock_guard lock(mu_);
      exit_ = status ? *status : core::ExitStatus{};
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !out_.empty() || ended_; }));
    ASSERT_FALSE(out_.empty()) << "no ready line; stderr: " << err_;
    ASSERT_EQ(std::sscanf(out_[0].c_str(),
                          "orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d",
                          &grpc_port_, &control_port_),
              2)
        << out_[0];
    if (auto at = out_[0].find(" metadata=127.0.0.1:"); at != std::string::npos) {
      metadata_port_ = std::atoi(out_[0].c_str() + at + std::strlen(" metadata=127.0.0.1:"));
    }
  }

  // Sends the signal and waits; the exit status of the program.
  core::ExitStatus Stop(int sig = SIGTERM) {
    if (proc_ == nullptr) return exit_;
    (void)proc_->Signal(sig);
    if (waiter_.joinable()) waiter_.join();
    proc_.reset();
    return exit_;
  }

  int grpc_port() const { return grpc_port_; }
  int control_port() const { return control_port_; }
  // 0 unless the cloud metadata server runs.
  int metadata_port() const { return metadata_port_; }

  // The agent's configuration file for this cloud (without TLS); settings may follow it.
  std::string PlaintextAgentConfig() const { return testing::PlaintextAgentConfig(grpc_port_); }

  httplib::Client Control() const { return httplib::Client("127.0.0.1", control_port_); }
  // POSTs a JSON body to the control API; fails the test unless it is accepted.
  void Post(const std::string& path, const nlohmann::json& body) const {
    auto res = Control().Post(path, body.dump(), "application/json");
    ASSERT_TRUE(res) << path;
    ASSERT_EQ(res->status, 200) << path << ": " << res->body;
  }
  // The calls recorded so far, optionally of one method.
  nlohmann::json Calls(const std::string& method = "") const {
    auto res = Control().Get(method.empty() ? "/calls" : "/calls?method=" + method);
    if (!res || res->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(res->body);
  }

 private:
  std::unique_ptr<core::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::string err_;
  bool ended_ = false;
  core::ExitStatus exit_;
  int grpc_port_ = 0;
  int control_port_ = 0;
  int metadata_port_ = 0;
};

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_DEVCLOUD_PROCESS_H_
