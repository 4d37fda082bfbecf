// Test support: a scratch control-group tree <cgroup2 mount>/orvix-test-XXXXXX laid out like a
// host's (system.slice/orvixclient.service), emptied and removed when dropped.
#ifndef ORVIX_PLUGIN_TEST_CGROUP_H_
#define ORVIX_PLUGIN_TEST_CGROUP_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/container.h"

namespace orvix::plugin::testing {

// The mount point of the cgroup2 file system, "" when there is none.
inline std::string Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "... mount-point options - fstype source super-options"
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string fstype;
    rest >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string field, mount;
    for (int i = 0; i < 5 && head >> field; ++i) {
      if (i == 4) mount = field;
    }
    return mount;
  }
  return "";
}

class ScratchCgroup {
 public:
  ScratchCgroup() {
    const std::string mount = Cgroup2Mount();
    if (mount.empty()) {
      why_ = "no cgroup2 file system is mounted";
      return;
    }
    std::mt19937 rng(std::random_device{}());
    const std::string root = mount + "/orvix-test-" + std::to_string(rng() % 1000000);
    if (::mkdir(root.c_str(), 0755) != 0) {
      why_ = "cannot create a scratch control group below " + mount + ": " + strerror(errno);
      return;
    }
    root_ = root;
    service_ = root_ + "/system.slice/orvixclient.service";
    std::error_code ec;
    std::filesystem::create_directories(service_, ec);
    if (ec) {
      why_ = "cannot create " + service_ + ": " + ec.message();
      service_.clear();
    }
  }
  ~ScratchCgroup() {
    if (root_.empty()) return;
    Empty(root_);
    Remove(root_);
  }
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;

  bool usable() const { return !service_.empty(); }
  const std::string& why() const { return why_; }
  // Set as the agent's cgroup root.
  const std::string& root() const { return root_; }
  // The agent's group below it.
  const std::string& service() const { return service_; }

  // Container probes that answer "no container" whatever the machine is.
  host::ContainerInfo NoContainer() const {
    return host::ContainerInfo(host::ContainerOptions{
        .root = "/nonexistent-root", .cgroup_root = root_, .env = [](const std::string&) {
          return std::optional<std::string>();
        }});
  }

  // Process ids of the group and below.
  static std::vector<pid_t> Procs(const std::string& dir) {
    std::vector<pid_t> out;
    std::error_code ec;
    std::ifstream in(dir + "/cgroup.procs");
    pid_t pid;
    while (in >> pid) out.push_back(pid);
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_directory()) {
        auto more = Procs(e.path().string());
        out.insert(out.end(), more.begin(), more.end());
      }
    }
    return out;
  }

 private:
  static void Empty(const std::string& dir) {
    for (int i = 0; i < 200 && !Procs(dir).empty(); ++i) {
      std::ofstream(dir + "/cgroup.kill") << "1";
      for (pid_t p : Procs(dir)) ::kill(p, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static void Remove(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_directory()) Remove(e.path().string());
    }
    ::rmdir(dir.c_str());
  }

  std::string root_;
  std::string service_;
  std::string why_;
};

// The control group of a process relative to the cgroup2 mount ("0::/a/b" -> "/a/b").
inline std::string CgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return "";
}

}  // namespace orvix::plugin::testing

#endif  // ORVIX_PLUGIN_TEST_CGROUP_H_
