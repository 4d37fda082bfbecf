// Plugin instances under the real lifecycle: how long a start takes until the plugin has read
// its hand-over, what each running instance costs the host in memory and threads, and the
// host's CPU while 20 instances idle. Prints figures beside their goals; its own main.
//
//   plugin_process_bench [--instances N] [--cpu-seconds S]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin/groups.h"
#include "plugin/plugin.h"
#include "plugin/test_host.h"

namespace {

using namespace orvix;
using Clock = std::chrono::steady_clock;

long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long Threads() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double CpuSeconds() {
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// True once the plugin's shell has read its hand-over and become `sleep`.
bool HasReadHandOver(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return comm >> name && name == "sleep";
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

  char tmpl[] = "/tmp/plugin_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string script =
      plugin::testing::WriteScript(dir + "/plugin.sh", "read line; exec sleep 100000");
  plugin::testing::TestHost host(base::SystemClock(), std::make_unique<plugin::NullProcessGroups>(),
                                 plugin::RuntimeConfig{.work_dir = dir + "/work"});

  // Warm the paths (directories, page cache) once.
  {
    plugin::Plugin warm(*base::InstanceID::Parse("warm"), host,
                        plugin::testing::ScriptManifest("warm", script, {}, "[process]", "stdio"));
    (void)warm.Start();
    warm.Stop();
  }
  const long rss0 = StatusKiB("VmRSS");
  const long threads0 = Threads();

  std::vector<std::unique_ptr<plugin::Plugin>> running;
  std::vector<double> start_ms, ready_ms;
  for (int i = 0; i < instances; ++i) {
    running.push_back(std::make_unique<plugin::Plugin>(
        *base::InstanceID::Parse("i" + std::to_string(i)), host,
        plugin::testing::ScriptManifest("bench", script, {}, "[process]", "stdio")));
    const auto t0 = Clock::now();
    if (auto st = running.back()->Start(); !st.ok()) {
      std::fprintf(stderr, "start failed: %s\n", st.error().Text().c_str());
      return 1;
    }
    const auto t1 = Clock::now();
    const pid_t pid = running.back()->Pid();
    while (!HasReadHandOver(pid)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto t2 = Clock::now();
    start_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ready_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
  }
  const long rss1 = StatusKiB("VmRSS");
  const long threads1 = Threads();

  auto pct = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  std::printf("starts: %d (shell plugin; certificates from a stub issuer)\n", instances);
  std::printf("  Start() returned:      median %.1f ms, p95 %.1f ms\n", pct(start_ms, 0.5),
              pct(start_ms, 0.95));
  std::printf("  hand-over read:        median %.1f ms, p95 %.1f ms   (goal: median < 500 ms)\n",
              pct(ready_ms, 0.5), pct(ready_ms, 0.95));
  std::printf(
      "host RSS: %ld KiB at 0, %ld KiB at %d instances: %.1f KiB per instance "
      "(goal < 1024 KiB)\n",
      rss0, rss1, instances, static_cast<double>(rss1 - rss0) / instances);
  std::printf("host threads: %ld at 0, %ld at %d instances: %.2f per instance\n", threads0,
              threads1, instances, static_cast<double>(threads1 - threads0) / instances);

  const double cpu0 = CpuSeconds();
  const auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  std::printf("host CPU over %.0f s with %d idle instances: %.3f %% of a core (goal < 1 %%)\n",
              wall, instances, 100.0 * (CpuSeconds() - cpu0) / wall);

  const auto s0 = Clock::now();
  for (auto& p : running) p->Stop();
  std::printf("stopping %d instances one after another: %.0f ms\n", instances,
              std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
  running.clear();
  std::filesystem::remove_all(dir);
  return 0;
}
