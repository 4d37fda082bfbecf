// Mailbox latency, from a message queued at orvix-devcloud to its effect, through the real agent:
// a "sync-configuration" command to the agent's next SyncConfiguration call, and plugin messages
// (1 KiB in one chunk; 1 MiB in 64 KiB chunks) to their arrival at a sample plugin instance the
// agent runs (the plugin's own arrival stamp). Each message is queued once the previous one has
// had its effect and the poller has gone back to a waiting poll, as messages from the cloud come
// one by one. Prints p50 and p99.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "tests/agent_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr char kToken[] = "mailbox-bench-token";
constexpr int kRounds = 200;
// Longer than the poller's pause between polls, so that every message meets a waiting poll.
constexpr auto kGap = 150ms;

std::string Scenario() {
  return orvix::testing::Scenario(
      orvix::testing::DesiredPluginsRecords({{.id = "bench.sample", .instances = {{"i1", true}}}}) +
      orvix::testing::EntityRecord("e-1"));
}

struct Summary {
  double p50, p99;
};
Summary Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  return {at(0.50), at(0.99)};
}
void Print(const char* what, const std::vector<double>& ms) {
  if (ms.empty()) {
    std::printf("%-44s no samples\n", what);
    return;
  }
  Summary s = Percentiles(ms);
  std::printf("%-44s p50 %6.2f ms (goal < 20)  p99 %6.2f ms (goal < 150)  n=%zu\n", what, s.p50,
              s.p99, ms.size());
}

// The sample plugin's "message" events (relayed in the agent's output): when each bench message
// arrived, by the plugin's own clock (the same host clock as the devcloud's).
class Arrivals {
 public:
  void Line(std::string_view line) {
    if (line.find("message content_type=bench") == std::string_view::npos) return;
    const size_t at = line.find("at_us=");
    if (at == std::string_view::npos) return;
    const int64_t us = std::strtoll(std::string(line.substr(at + 6, 20)).c_str(), nullptr, 10);
    std::lock_guard lock(mu_);
    arrivals_.push_back(us);
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; });
  }
  int64_t At(size_t i) {
    std::lock_guard lock(mu_);
    return arrivals_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> arrivals_;
};

bool Post(httplib::Client& control, const nlohmann::json& body) {
  auto res = control.Post("/mailbox", body.dump(), "application/json");
  return res && res->status == 200;
}

size_t CountCalls(httplib::Client& control, const char* method) {
  auto res = control.Get(std::string("/calls?method=") + method);
  return res ? nlohmann::json::parse(res->body).size() : 0;
}

nlohmann::json PluginMessage(size_t size, size_t chunk) {
  nlohmann::json body = {{"plugin", "bench.sample"},
                         {"instance", "i1"},
                         {"content_type", "bench"},
                         {"payload-text", std::string(size, 'p')}};
  if (chunk > 0) body["chunk_size"] = chunk;
  return body;
}

int Run(const std::string& dir) {
  const std::vector<std::string> env = orvix::bench::EnvironmentWithoutOrvixSettings();
  std::ofstream(dir + "/scenario.yaml") << Scenario();
  orvix::bench::Background cloud;
  if (!cloud.Start(ORVIX_DEVCLOUD_BIN,
                   {"-access-token", kToken, "-scenario", dir + "/scenario.yaml"}, env)) {
    return 1;
  }
  int port = 0, control_port = 0;
  if (std::sscanf(cloud.FirstLine().c_str(),
                  "orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d", &port,
                  &control_port) != 2) {
    std::fprintf(stderr, "mailbox_bench: orvix-devcloud did not start\n");
    return 1;
  }
  httplib::Client control("127.0.0.1", control_port);

  std::ofstream(dir + "/w/config.yaml") << orvix::testing::PlaintextAgentConfig(port)
                                        // The plugin's event lines show in the agent's output.
                                        << "plugins:\n  log-output: true\n";
  std::filesystem::create_directories(dir + "/w/manifests/installed/bench.sample/1.0.0");
  std::ofstream(dir + "/w/manifests/installed/bench.sample/1.0.0/manifest.yaml")
      << orvix::testing::SamplePluginManifest("bench.sample", ORVIX_SAMPLE_PLUGIN_BIN);
  std::vector<std::string> agent_env = env;
  agent_env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
  agent_env.push_back("ORVIX_INITIAL_REGISTRATION_DELAY=100ms");

  Arrivals arrivals;
  orvix::bench::Background agent;
  agent.on_line = [&](std::string_view line) { arrivals.Line(line); };
  if (!agent.Start(ORVIXCLIENT_BIN,
                   {"start", "-work-dir", dir + "/w", "-pid-file", dir + "/w/pid", "-log-dir",
                    dir + "/w/log", "-log-to-stdout"},
                   agent_env)) {
    return 1;
  }
  // Ready when the instance takes a first message (it is polled for once it is healthy).
  if (!Post(control, PluginMessage(16, 0)) || !arrivals.WaitFor(1, 90s)) {
    std::fprintf(stderr, "mailbox_bench: the sample plugin instance took no message\n");
    return 1;
  }
  std::this_thread::sleep_for(kGap);
  int status = 0;

  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const size_t before = CountCalls(control, "SyncConfiguration");
    const auto start = Clock::now();
    if (!Post(control,
              {{"plugin", "quorvane.orvixclient"}, {"content_type", "sync-configuration"}})) {
      status = 1;
      break;
    }
    while (CountCalls(control, "SyncConfiguration") == before && Clock::now() - start < 10s) {
      std::this_thread::sleep_for(200us);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(kGap);
  }
  Print("sync-configuration to SyncConfiguration call", ms);

  size_t delivered = 1;
  for (auto [what, size, chunk] :
       {std::tuple{"plugin message 1 KiB to the sample plugin", 1024, 0},
        std::tuple{"plugin message 1 MiB (64 KiB chunks) to plugin", 1 << 20, 64 << 10}}) {
    ms.clear();
    for (int i = 0; i < kRounds && status == 0; ++i) {
      if (!Post(control, PluginMessage(size, chunk)) || !arrivals.WaitFor(++delivered)) {
        status = 1;
        break;
      }
      // From the moment the devcloud queued it.
      auto box = nlohmann::json::parse(control.Get("/mailbox")->body);
      const int64_t queued = box["deliveries"].back().value("queued_unix_us", int64_t{0});
      ms.push_back(static_cast<double>(arrivals.At(delivered - 1) - queued) / 1000.0);
      std::this_thread::sleep_for(kGap);
    }
    Print(what, ms);
  }
  return status;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/orvix-mailbox-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/w");
  const int status = Run(dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
