// The diagnostic REST API of the real agent against orvix-devcloud, measured side by side in
// one run:
//  - requests/s of /info/orvixclient, /info/plugins and /stats (JSON, CSV, text) over keep-alive
//    connections from two client threads, the agent running 20 orvix-sample-plugin instances
//    after its first configuration (the entity id), each beside a bare server of the same HTTP
//    library sending the bytes the agent sent (goals: ratio >= 0.5 and >= 2000 requests/s);
//  - the idle cost of the server: the agent without plugins 30 s after registration with `rest`
//    on and off, VmRSS, anonymous memory and threads (goal: < 1 MiB).
//   agent_restapi_bench [--idle-seconds=30] [--run-seconds=2] [--rounds=1] [--no-idle]
//                       [--agent=PATH]
// --rounds measures each endpoint that many times, the agent and the bare server alternating,
// and reports each round and the median ratio; --agent runs another build of the agent (an
// older one, to compare two builds in one session).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "background.h"
#include "keepalive_rate.h"
#include "proc_stats.h"
#include "tests/agent_files.h"
#include "tests/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kToken[] = "agent-restapi-bench-access-token";
constexpr int kInstances = 20;
constexpr int kClientThreads = 2;

std::string Scenario() {
  orvix::testing::DesiredPlugin sample{.id = "acme.sample"};
  for (int i = 0; i < kInstances; ++i) sample.instances.emplace_back("i" + std::to_string(i), true);
  return orvix::testing::Scenario(orvix::testing::DesiredPluginsRecords({sample}) +
                                  orvix::testing::EntityRecord("e-1"));
}

struct Run {
  std::string dir;
  orvix::bench::Background cloud;
  orvix::bench::Background agent;
  int rest_port = 0;

  // Starts the cloud and the agent in `dir`; with plugins, the scenario above and the sample
  // plugin installed.
  bool Start(const std::string& d, bool plugins, bool rest, const std::string& agent_bin) {
    dir = d;
    std::filesystem::create_directories(dir + "/w");
    std::vector<std::string> env = orvix::bench::EnvironmentWithoutOrvixSettings();
    std::vector<std::string> cloud_args = {"-access-token", kToken};
    if (plugins) {
      std::ofstream(dir + "/scenario.yaml") << Scenario();
      cloud_args.insert(cloud_args.end(), {"-scenario", dir + "/scenario.yaml"});
      std::filesystem::create_directories(dir + "/w/manifests/installed/acme.sample/1.0.0");
      std::ofstream(dir + "/w/manifests/installed/acme.sample/1.0.0/manifest.yaml")
          << orvix::testing::SamplePluginManifest("acme.sample", ORVIX_SAMPLE_PLUGIN_BIN);
    }
    if (!cloud.Start(ORVIX_DEVCLOUD_BIN, cloud_args, env)) return false;
    int grpc = 0;
    if (std::sscanf(cloud.FirstLine().c_str(), "orvix-devcloud listening grpc=127.0.0.1:%d",
                    &grpc) != 1) {
      std::fprintf(stderr, "agent_restapi_bench: orvix-devcloud did not start\n");
      return false;
    }
    rest_port = orvix::testing::FreePort();
    std::ofstream(dir + "/w/config.yaml")
        << "insecure:\n  host: 127.0.0.1\n  port: " << grpc
        << "\n  disable-tls: true\ncloud-metadata:\n  address: 127.0.0.1:9\n"
           "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: 9\n"
           "rest:\n  enable: "
        << (rest ? "true" : "false") << "\n  host: 127.0.0.1\n  port: " << rest_port
        << "\n  stats: true\n";
    env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    return agent.Start(
        agent_bin,
        {"start", "-work-dir", dir + "/w", "-pid-file", dir + "/w/pid", "-log-dir", dir + "/w/log"},
        env);
  }
  bool Registered(std::chrono::seconds within) {
    const auto t0 = Clock::now();
    while (!std::filesystem::exists(dir + "/w/orvixclientid")) {
      if (Clock::now() - t0 > within) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void Stop() {
    agent.Stop();
    cloud.Stop();
  }
};

// The number of sample instances /info/plugins lists as running and healthy: until the first
// health answers the listing is shorter than it stays.
size_t ListedInstances(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(std::chrono::seconds(2));
  cli.set_read_timeout(std::chrono::seconds(5));
  auto res = cli.Get("/info/plugins", {{"Host", "localhost"}});
  if (!res || res->status != 200) return 0;
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (!j.is_object() || !j.contains("acme.sample") || !j["acme.sample"].is_object()) return 0;
  size_t healthy = 0;
  for (const auto& [id, fields] : j["acme.sample"].items()) {
    if (fields.value("state", "") == "Running" &&
        fields.value("status_code", "") == "STATUS_CODE_OK") {
      ++healthy;
    }
  }
  return healthy;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 30;
  int run_seconds = 2;
  int rounds = 1;
  bool idle_phase = true;
  std::string agent_bin = ORVIXCLIENT_BIN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(a.substr(9)));
    if (a.rfind("--agent=", 0) == 0) agent_bin = a.substr(8);
    if (a == "--no-idle") idle_phase = false;
    if (a.rfind("--idle-seconds=", 0) == 0) idle_seconds = std::stoi(a.substr(15));
    if (a.rfind("--run-seconds=", 0) == 0) run_seconds = std::stoi(a.substr(14));
  }
  char tmpl[] = "/tmp/orvix-restapi-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  int status = 0;

  // Throughput with 20 plugin instances, beside the bare server.
  {
    Run run;
    if (!run.Start(dir + "/plugins", true, true, agent_bin) ||
        !run.Registered(std::chrono::seconds(30))) {
      std::fprintf(stderr, "agent_restapi_bench: the agent did not register\n");
      return 1;
    }
    const auto t0 = Clock::now();
    while (ListedInstances(run.rest_port) < kInstances &&
           Clock::now() - t0 < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const size_t listed = ListedInstances(run.rest_port);
    std::printf("agent with %zu healthy sample plugin instances listed by /info/plugins\n",
                listed);
    if (listed < kInstances) status = 2;

    const std::vector<std::string> paths = {"/info/orvixclient", "/info/plugins", "/stats",
                                            "/stats?format=csv", "/stats?format=text"};
    std::map<std::string, std::pair<std::string, std::string>> bodies;  // body, content type
    httplib::Client cli("127.0.0.1", run.rest_port);
    for (const std::string& p : paths) {
      auto res = cli.Get(p, {{"Host", "localhost"}});
      if (!res || res->status != 200) {
        std::fprintf(stderr, "agent_restapi_bench: %s did not answer\n", p.c_str());
        return 1;
      }
      bodies[p] = {res->body, res->get_header_value("Content-Type")};
    }
    httplib::Server bare;
    bare.set_keep_alive_max_count(1'000'000);
    bare.set_tcp_nodelay(true);
    bare.Get(".*", [&bodies](const httplib::Request& req, httplib::Response& res) {
      std::string key = req.path;
      if (req.has_param("format")) key += "?format=" + req.get_param_value("format");
      const auto& [body, type] = bodies[key];
      res.set_header("Cache-Control", "no-cache");
      res.set_content(body, type);
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_thread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::printf("agent %s (pid %d)\n", agent_bin.c_str(), run.agent.proc->pid());
    std::printf("%-22s %8s %12s %12s %7s\n", "endpoint", "bytes", "agent req/s", "bare req/s",
                "ratio");
    for (const std::string& p : paths) {
      auto measure = [&](int port) {
        auto rate =
            orvix::bench::KeepAliveRate(port, p, std::chrono::seconds(run_seconds), kClientThreads);
        return rate.wrong ? -1 : rate.per_second;
      };
      std::vector<std::tuple<double, double, double>> runs;  // ratio, agent, bare req/s
      for (int r = 0; r < rounds; ++r) {
        const double agent = measure(run.rest_port);
        const double plain = measure(bare_port);
        runs.emplace_back(agent / plain, agent, plain);
        if (rounds > 1) {
          std::printf("  %-20s %8s %12.0f %12.0f %7.2f\n", p.c_str(), "", agent, plain,
                      agent / plain);
        }
      }
      std::sort(runs.begin(), runs.end());
      const auto [ratio, agent, plain] = runs[runs.size() / 2];
      const bool ok = agent >= 2000 && ratio >= 0.5;
      std::printf("%-22s %8zu %12.0f %12.0f %7.2f%s%s\n", p.c_str(), bodies[p].first.size(), agent,
                  plain, ratio, rounds > 1 ? " (median)" : "", ok ? "" : "  (below goal)");
      std::fflush(stdout);
      if (!ok && status == 0) status = 2;
    }
    bare.stop();
    bare_thread.join();
    run.Stop();
  }

  // Idle cost of the server: the same agent without plugins, rest on and off.
  struct Idle {
    int64_t rss = -1, anon = -1, threads = -1;
  } idle[2];
  for (int on = 1; idle_phase && on >= 0; --on) {
    Run run;
    if (!run.Start(dir + (on ? "/rest-on" : "/rest-off"), false, on == 1, agent_bin) ||
        !run.Registered(std::chrono::seconds(30))) {
      std::fprintf(stderr, "agent_restapi_bench: the agent did not register\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const int pid = run.agent.proc->pid();
    idle[on] = {orvix::bench::ProcValue(pid, "VmRSS"), orvix::bench::ProcValue(pid, "RssAnon"),
                orvix::bench::ProcValue(pid, "Threads")};
    run.Stop();
  }
  if (idle_phase) {
    const double rss_delta = static_cast<double>(idle[1].rss - idle[0].rss) / 1024;
    const double anon_delta = static_cast<double>(idle[1].anon - idle[0].anon) / 1024;
    std::printf(
        "idle agent %d s after registration, rest on / off: VmRSS %.1f / %.1f MiB (%+.2f), "
        "anonymous %.1f / %.1f MiB (%+.2f), threads %lld / %lld (goal: < 1 MiB more)\n",
        idle_seconds, static_cast<double>(idle[1].rss) / 1024,
        static_cast<double>(idle[0].rss) / 1024, rss_delta,
        static_cast<double>(idle[1].anon) / 1024, static_cast<double>(idle[0].anon) / 1024,
        anon_delta, static_cast<long long>(idle[1].threads),
        static_cast<long long>(idle[0].threads));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
