// Plugin instances under the real lifecycle: orvix-sample-plugin started from a manifest with a
// fresh certificate of the host's authority on standard input, connecting over mutual TLS to the
// PluginsService stand-in and answering the health check its start triggers. Measures how long
// a start takes until the message stream is open and until the health answer is in, the key
// generation inside it, what each running instance costs the host in memory and threads, and
// the host's CPU while the instances idle. Prints figures beside their goals; its own main.
//
//   plugin_process_bench [--instances N] [--cpu-seconds S]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/groups.h"
#include "proc_stats.h"
#include "plugin/plugin.h"
#include "plugin/test_cgroup.h"
#include "plugin/test_host.h"
#include "plugin/test_served_host.h"
#include "plugincert/certificates.h"
#include "plugincert/test_plugin_server.h"

namespace {

using namespace orvix;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User and system time of a process (or of a task: "self/task/<tid>"), in seconds.
double ProcessCpuSeconds(const std::string& pid) { return bench::TicksToSeconds(bench::CpuTicks(pid)); }
double ProcessCpuSeconds(pid_t pid) { return ProcessCpuSeconds(std::to_string(pid)); }

// User and system time of this process's threads that gRPC named ("grpcpp_sync_ser",
// "default-executo", ...): the PluginsService stand-in, which the agent replaces with its own
// server. Threads of the lifecycle keep the program's name.
double GrpcThreadsCpuSeconds() {
  std::string own;
  std::ifstream("/proc/self/comm") >> own;
  double total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string task = "self/task/" + e.path().filename().string();
    std::string comm;
    std::ifstream("/proc/" + task + "/comm") >> comm;
    if (comm != own) total += ProcessCpuSeconds(task);
  }
  return total;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string Manifest(const std::string& id) {
  return "schema-version: \"1\"\nid: " + id +
         "\nversion: 1.0.0\nprofiles:\n  - name: linux\n    starters:\n      - executable:\n"
         "          exe: " ORVIX_SAMPLE_PLUGIN_BIN
         "\n          args: [--port, $PLUGIN_SVC_PORT]\n"
         "          env: [PLUGIN_INSTANCE_STORAGE_DIR=$PLUGIN_INSTANCE_STORAGE_DIR]\n"
         "          certificates: stdio\n"
         "          watchdogs: [process, health]\n";
}

}  // namespace

int main(int argc, char** argv) {
  int instances = 20;
  int cpu_seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--instances") instances = std::stoi(argv[i + 1]);
    if (a == "--cpu-seconds") cpu_seconds = std::stoi(argv[i + 1]);
  }
  log::SetLogger([l = std::make_shared<log::StructuredLogger>(
                      std::make_shared<log::DiscardWriter>(),
                      std::make_shared<log::TextFormatter>(), log::Level::kError)] { return l; });

  // The authority, created once per agent process, is not part of a start.
  const auto& authority = plugincert::CaCertificateSingleton();
  if (!authority) {
    std::fprintf(stderr, "authority: %s\n", authority.error().Text().c_str());
    return 1;
  }
  std::vector<double> keygen_ms;
  for (int i = 0; i < instances; ++i) {
    const auto t0 = Clock::now();
    auto data = plugincert::GeneratePluginCertificate(authority, "acme.bench", "k");
    keygen_ms.push_back(Ms(Clock::now() - t0));
    if (!data) {
      std::fprintf(stderr, "certificate: %s\n", data.error().Text().c_str());
      return 1;
    }
  }

  auto server = plugincert::testing::TestPluginServer::Start(authority);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Text().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/plugin_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Control groups as the agent uses them, where this machine lets us.
  plugin::testing::ScratchCgroup cg;
  auto containers = cg.NoContainer();
  std::unique_ptr<plugin::ProcessGroups> groups =
      cg.usable() ? plugin::NewGroups({.cgroup_root = cg.root(), .containers = &containers})
                  : std::make_unique<plugin::NullProcessGroups>();
  const bool with_groups = !groups->Path().empty();
  plugin::testing::TestHost host(
      base::SystemClock(), std::move(groups),
      plugin::RuntimeConfig{.work_dir = dir + "/work", .svc_port = (*server)->port()});
  plugin::testing::ServedHost served(host, **server);
  auto manifest = manifest::Parse(Manifest("acme.bench"));
  if (!manifest) {
    std::fprintf(stderr, "manifest: %s\n", manifest.error().Text().c_str());
    return 1;
  }

  // Until the instance's health answer has become its status, reports from `from` on.
  auto healthy = [&](const std::string& instance, size_t from) {
    return host.WaitReports([&](const std::vector<plugin::HealthInfo>& reports) {
      for (size_t i = from; i < reports.size(); ++i) {
        if (reports[i].instance_id.str() == instance &&
            reports[i].status_code == static_cast<int>(plugin::StatusCode::kOK)) {
          return true;
        }
      }
      return false;
    });
  };

  // Warm the paths (directories, page cache, the server's first connection) once.
  {
    plugin::Plugin warm(*base::InstanceID::Parse("warm"), host, *manifest::Clone(*manifest));
    const size_t from = host.ReportCount();
    if (auto st = warm.Start(); !st.ok() || !healthy("warm", from)) {
      std::fprintf(stderr, "warm-up start failed\n");
      return 1;
    }
    warm.Stop();
  }
  (*server)->WaitDisconnected("acme.bench", "warm");
  const long rss0 = bench::ProcValue("self", "VmRSS");
  const long threads0 = bench::ProcValue("self", "Threads");

  std::vector<std::unique_ptr<plugin::Plugin>> running;
  std::vector<double> start_ms, stream_ms, health_ms;
  for (int i = 0; i < instances; ++i) {
    const std::string instance = "i" + std::to_string(i);
    running.push_back(std::make_unique<plugin::Plugin>(*base::InstanceID::Parse(instance), host,
                                                       *manifest::Clone(*manifest)));
    const size_t from = host.ReportCount();
    const auto t0 = Clock::now();
    if (auto st = running.back()->Start(); !st.ok()) {
      std::fprintf(stderr, "start failed: %s\n", st.error().Text().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    if (!(*server)->WaitConnected("acme.bench", instance)) {
      std::fprintf(stderr, "instance %s never opened its stream\n", instance.c_str());
      return 1;
    }
    const auto t2 = Clock::now();
    if (!healthy(instance, from)) {
      std::fprintf(stderr, "instance %s never answered its health check\n", instance.c_str());
      return 1;
    }
    const auto t3 = Clock::now();
    start_ms.push_back(Ms(t1 - t0));
    stream_ms.push_back(Ms(t2 - t0));
    health_ms.push_back(Ms(t3 - t0));
  }
  // Let the health checks' own threads end before counting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss1 = bench::ProcValue("self", "VmRSS");
  const long threads1 = bench::ProcValue("self", "Threads");
  std::vector<double> plugin_rss, plugin_threads;
  for (const auto& p : running) {
    plugin_rss.push_back(static_cast<double>(bench::ProcValue(p->Pid(), "VmRSS")));
    plugin_threads.push_back(static_cast<double>(bench::ProcValue(p->Pid(), "Threads")));
  }

  std::printf("%d starts of orvix-sample-plugin, real certificates, control groups: %s\n",
              instances, with_groups ? "yes" : "no (not usable here)");
  std::printf("  key generation (RSA 2048 + sign): median %6.1f ms, p95 %6.1f ms\n",
              Percentile(keygen_ms, 0.5), Percentile(keygen_ms, 0.95));
  std::printf("  Start() returned (hand-over written): median %6.1f ms, p95 %6.1f ms\n",
              Percentile(start_ms, 0.5), Percentile(start_ms, 0.95));
  std::printf("  message stream open:                  median %6.1f ms, p95 %6.1f ms\n",
              Percentile(stream_ms, 0.5), Percentile(stream_ms, 0.95));
  std::printf(
      "  health answered:                      median %6.1f ms, p95 %6.1f ms   "
      "(goal: median < 500 ms)\n",
      Percentile(health_ms, 0.5), Percentile(health_ms, 0.95));
  std::printf(
      "host RSS: %ld KiB at 0, %ld KiB at %d instances: %.1f KiB per instance "
      "(goal < 1024 KiB)\n",
      rss0, rss1, instances, static_cast<double>(rss1 - rss0) / instances);
  std::printf("host threads: %ld at 0, %ld at %d instances: %.2f per instance\n", threads0,
              threads1, instances, static_cast<double>(threads1 - threads0) / instances);
  std::printf("each plugin process: RSS median %.0f KiB, threads median %.0f\n",
              Percentile(plugin_rss, 0.5), Percentile(plugin_threads, 0.5));

  double plugins_cpu0 = 0;
  for (const auto& p : running) plugins_cpu0 += ProcessCpuSeconds(p->Pid());
  const double cpu0 = CpuSeconds();
  const double grpc_cpu0 = GrpcThreadsCpuSeconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double host_cpu = CpuSeconds() - cpu0;
  const double grpc_cpu = GrpcThreadsCpuSeconds() - grpc_cpu0;
  double plugins_cpu = -plugins_cpu0;
  for (const auto& p : running) plugins_cpu += ProcessCpuSeconds(p->Pid());
  std::printf("host CPU over %.0f s with %d idle instances: %.3f %% of a core (goal < 1 %%)\n",
              wall, instances, 100.0 * host_cpu / wall);
  std::printf(
      "  of which the PluginsService stand-in's gRPC threads: %.3f %%, the lifecycle: %.3f %%\n",
      100.0 * grpc_cpu / wall, 100.0 * (host_cpu - grpc_cpu) / wall);
  std::printf("  the %d plugin processes together: %.3f %% of a core\n", instances,
              100.0 * plugins_cpu / wall);

  const auto s0 = Clock::now();
  for (auto& p : running) p->Stop();
  std::printf("stopping %d instances one after another: %.0f ms\n", instances,
              Ms(Clock::now() - s0));
  running.clear();
  (void)host.Groups().Delete();
  std::filesystem::remove_all(dir);
  return 0;
}
