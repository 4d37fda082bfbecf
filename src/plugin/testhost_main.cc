// A small host standing in for the agent in process-level tests: it starts plugin instances
// with the real lifecycle, process groups and orphan collection, and stops them on SIGTERM.
//
//   plugin_testhost --work DIR [--cgroup-root R] [--stdio] [--ready FILE] --plugin ID:PROGRAM...
//
// Without --cgroup-root it runs without control groups. Once every instance has started, the
// pids ("ID pid" lines) are written to the ready file. On SIGTERM or SIGINT every instance is
// stopped, the groups are deleted and "zombies=N" (children left uncollected) is printed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "plugin/groups.h"
#include "plugin/plugin.h"
#include "plugin/reaper.h"
#include "plugin/test_host.h"

int main(int argc, char** argv) {
  using namespace orvix;
  // Signals are taken by sigwait below; threads started from here on inherit the mask, and
  // plugin processes start with a clean one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string work, cgroup_root, ready;
  bool stdio = false;
  std::vector<std::pair<std::string, std::string>> plugins;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--work") {
      work = next();
    } else if (arg == "--cgroup-root") {
      cgroup_root = next();
    } else if (arg == "--ready") {
      ready = next();
    } else if (arg == "--stdio") {
      stdio = true;
    } else if (arg == "--plugin") {
      std::string spec = next();
      size_t colon = spec.find(':');
      if (colon == std::string::npos) {
        std::cerr << "--plugin wants ID:PROGRAM\n";
        return 2;
      }
      plugins.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }

  plugin::OrphanReaper reaper(base::SystemClock(), std::chrono::milliseconds(100));
  std::unique_ptr<plugin::ProcessGroups> groups;
  if (cgroup_root.empty()) {
    groups = std::make_unique<plugin::NullProcessGroups>();
  } else {
    // The probes of this machine would name its real service group; tests lay out their own.
    host::ContainerInfo containers(host::ContainerOptions{
        .root = "/nonexistent-root", .cgroup_root = cgroup_root, .env = [](const std::string&) {
          return std::optional<std::string>();
        }});
    groups = plugin::NewGroups({.cgroup_root = cgroup_root, .containers = &containers});
  }
  plugin::testing::TestHost host(base::SystemClock(), std::move(groups),
                                 plugin::RuntimeConfig{.work_dir = work, .log_output = true});
  std::vector<std::unique_ptr<plugin::Plugin>> instances;
  std::string pids;
  for (const auto& [id, program] : plugins) {
    auto& p = instances.emplace_back(std::make_unique<plugin::Plugin>(
        *base::InstanceID::Parse("0"), host,
        plugin::testing::ScriptManifest(id, program, {}, "[process]", stdio ? "stdio" : "")));
    if (auto st = p->Start(); !st.ok()) std::cerr << "start " << id << ": " << st.error().Text();
    pids += id + " " + std::to_string(p->Pid()) + "\n";
  }
  if (!ready.empty()) {
    std::ofstream(ready + ".tmp") << pids;
    std::filesystem::rename(ready + ".tmp", ready);
  }

  int sig = 0;
  ::sigwait(&stop_signals, &sig);
  for (auto& p : instances) p->Stop();
  instances.clear();
  if (auto st = host.Groups().Delete(); !st.ok()) std::cerr << st.error().Text() << "\n";
  core::ReapOrphans();
  std::cout << "zombies=" << plugin::testing::ZombieChildren() << std::endl;
  return 0;
}
