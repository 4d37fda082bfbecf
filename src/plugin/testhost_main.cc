// A small host standing in for the agent in process-level tests: it starts plugin instances
// with the real lifecycle, process groups, certificates and orphan collection, and stops them on
// SIGTERM.
//
//   plugin_testhost --work DIR [--cgroup-root R] [--stdio] [--serve] [--ready FILE]
//                   [--plugin ID:PROGRAM]... [--manifest INSTANCE:FILE]...
//
// --plugin starts a program as instance "0" of plugin ID (certificates on standard input with
// --stdio); --manifest starts an instance from a manifest file, its macros expanded. --serve
// serves the instances the PluginsService stand-in on 127.0.0.1 ($PLUGIN_SVC_PORT), which
// delivers shutdown requests and asks each start with a "health" watchdog once for its health.
// Without --cgroup-root it runs without control groups. Once every instance has started, the
// pids ("ID pid" lines) are written to the ready file. On SIGTERM or SIGINT every instance is
// stopped, the groups are deleted and "zombies=N" (children left uncollected) is printed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/groups.h"
#include "plugin/plugin.h"
#include "plugin/reaper.h"
#include "plugin/test_host.h"
#include "plugin/test_served_host.h"
#include "plugincert/test_plugin_server.h"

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
  bool stdio = false, serve = false;
  std::vector<std::pair<std::string, std::string>> plugins, manifests;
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
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg == "--plugin" || arg == "--manifest") {
      std::string spec = next();
      size_t colon = spec.find(':');
      if (colon == std::string::npos) {
        std::cerr << arg << (arg == "--plugin" ? " wants ID:PROGRAM\n" : " wants INSTANCE:FILE\n");
        return 2;
      }
      (arg == "--plugin" ? plugins : manifests)
          .emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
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
  std::unique_ptr<plugincert::testing::TestPluginServer> server;
  if (serve) {
    auto started =
        plugincert::testing::TestPluginServer::Start(plugincert::CaCertificateSingleton());
    if (!started) {
      std::cerr << started.error().Text() << "\n";
      return 1;
    }
    server = std::move(*started);
  }
  plugin::testing::TestHost host(
      base::SystemClock(), std::move(groups),
      plugin::RuntimeConfig{
          .work_dir = work, .svc_port = server ? server->port() : 0, .log_output = true});
  std::optional<plugin::testing::ServedHost> served;
  if (server) served.emplace(host, *server);

  std::vector<std::pair<base::InstanceID, manifest::Manifest>> starts;
  for (const auto& [id, program] : plugins) {
    starts.emplace_back(
        *base::InstanceID::Parse("0"),
        plugin::testing::ScriptManifest(id, program, {}, "[process]", stdio ? "stdio" : ""));
  }
  for (const auto& [instance, file] : manifests) {
    auto id = base::InstanceID::Parse(instance);
    std::ifstream in(file);
    auto m = manifest::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!id || !m) {
      std::cerr << "--manifest " << instance << ":" << file << ": "
                << (id ? m.error() : id.error()).Text() << "\n";
      return 2;
    }
    starts.emplace_back(std::move(*id), std::move(*m));
  }
  std::vector<std::unique_ptr<plugin::Plugin>> instances;
  std::string pids;
  for (auto& [instance, m] : starts) {
    const std::string id = m.ID.str();
    auto& p =
        instances.emplace_back(std::make_unique<plugin::Plugin>(instance, host, std::move(m)));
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
  served.reset();
  if (auto st = host.Groups().Delete(); !st.ok()) std::cerr << st.error().Text() << "\n";
  core::ReapOrphans();
  std::cout << "zombies=" << plugin::testing::ZombieChildren() << std::endl;
  return 0;
}
