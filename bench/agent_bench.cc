// The agent program against orvix-devcloud on loopback: time from start to registered (the
// client-id file written after the first registration), and the resident memory of the idle
// agent 30 s later with the CPU it used meanwhile. Goals: registered < 150 ms, idle VmRSS
// < 20 MiB, anonymous < 8 MiB, idle CPU near zero.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "core/command.h"
#include "proc_stats.h"
#include "tests/agent_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kToken[] = "agent-bench-access-token";

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 30;
  std::string agent_bin = ORVIXCLIENT_BIN;  // --agent=PATH measures another build of it
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--idle-seconds=", 0) == 0) idle_seconds = std::stoi(a.substr(15));
    if (a.rfind("--agent=", 0) == 0) agent_bin = a.substr(8);
  }
  char tmpl[] = "/tmp/orvix-agent-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/w");

  std::vector<std::string> env = orvix::bench::EnvironmentWithoutOrvixSettings();
  int status = 0;
  {
    orvix::bench::Background cloud;
    if (!cloud.Start(ORVIX_DEVCLOUD_BIN, {"-access-token", kToken}, env)) return 1;
    int port = 0;
    if (std::sscanf(cloud.FirstLine().c_str(), "orvix-devcloud listening grpc=127.0.0.1:%d",
                    &port) != 1) {
      std::fprintf(stderr, "agent_bench: orvix-devcloud did not start\n");
      return 1;
    }
    std::ofstream(dir + "/w/config.yaml") << orvix::testing::PlaintextAgentConfig(port);
    env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);

    orvix::bench::Background agent;
    const auto t0 = Clock::now();
    if (!agent.Start(agent_bin,
                     {"start", "-work-dir", dir + "/w", "-pid-file", dir + "/w/pid", "-log-dir",
                      dir + "/w/log"},
                     env)) {
      return 1;
    }
    const std::string id_file = dir + "/w/orvixclientid";
    while (!std::filesystem::exists(id_file) && Clock::now() - t0 < std::chrono::seconds(20)) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto registered = Clock::now() - t0;
    if (!std::filesystem::exists(id_file)) status = 1;
    const int pid = agent.proc->pid();
    const int64_t ticks_before = orvix::bench::CpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle_cpu =
        orvix::bench::CpuPercent(orvix::bench::CpuTicks(pid) - ticks_before, idle_seconds);
    const int64_t rss = orvix::bench::ProcValue(pid, "VmRSS");
    const int64_t anon = orvix::bench::ProcValue(pid, "RssAnon");
    // Shared library pages count in full in VmRSS; the proportional and private figures say
    // what this agent adds to a host that runs other programs on the same libraries.
    const int64_t pss = orvix::bench::ProcValue(pid, "Pss", "smaps_rollup");
    const int64_t priv = orvix::bench::ProcValue(pid, "Private_Clean", "smaps_rollup") +
                         orvix::bench::ProcValue(pid, "Private_Dirty", "smaps_rollup");
    std::printf(
        "agent start to registered: %.1f ms (goal < 150)\n"
        "idle agent after %d s: VmRSS %.1f MiB (goal < 20), Pss %.1f MiB, private %.1f MiB, "
        "anonymous %.1f MiB (goal < 8), CPU %.2f %% of one core while idle\n",
        std::chrono::duration<double, std::milli>(registered).count(), idle_seconds,
        static_cast<double>(rss) / 1024, static_cast<double>(pss) / 1024,
        static_cast<double>(priv) / 1024, static_cast<double>(anon) / 1024, idle_cpu);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
