// Telemetry through the real agent's pipeline to orvix-devcloud's OTLP sink over TLS, each figure
// beside its goal:
//  (a) 10,000 spans/s (100 spans a request) for 60 s, the sender's requests gzip-compressed and
//      plain: the agent's CPU (goal <= 3 % of one core), VmRSS and VmHWM (goal <= 30 MiB), every
//      acknowledged span delivered once. For comparison, the OpenTelemetry Collector testbed's
//      Trace10kSPS OTLP limits are 20 % CPU and 100 MiB (30 % with gzip).
//  (b) Saturation: a closed-loop generator (several connections, each sending its next request
//      when the last one is answered) against the agent and against a raw pass-through gRPC
//      forwarder (otlp_forwarder.h) to the same sink with the exporter's TLS and gzip, alternated
//      twice; the spans per second the sink received, medians, as a ratio (goal >= 0.7).
//  (c) 1,000 metric series every 10 s for 2 min: every point delivered once, CPU (goal <= 1 %),
//      no RSS growth after the second interval.
// "gzip on/off" in (a) is both compressions on the way: the sender's requests (which the agent
// inflates) and the agent's exports (otel: pipeline: export-compression: gzip or none). An agent
// build that does not know the setting exports with gzip either way.
//
//   otel_bench [--parts=abc] [--agent=PATH]... [--spans-seconds=60] [--saturation-seconds=10]
//              [--series-seconds=120] [--series-interval=10] [--series=1000]
//              [--quick]   (10 s of spans, 5 s windows of saturation, 30 s of series every 5 s)
// Several --agent flags run (a) and (c) with each agent program in turn, to compare builds side
// by side; (b) uses the first.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "otlp_forwarder.h"
#include "proc_stats.h"
#include "tests/loopback.h"

namespace {

namespace col_trace = ::opentelemetry::proto::collector::trace::v1;
namespace col_metrics = ::opentelemetry::proto::collector::metrics::v1;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "otel-bench-access-token";
constexpr char kScenario[] = R"(
- revision: 1
  hash: rev-1
  records:
    - component: quorvane.orvixclient
      key: config
      type: EntityIdConfiguration
      payload-text: bench-entity
)";

// One orvix-devcloud (TLS) and one agent whose pipeline exports to it, in a scratch directory.
class World {
 public:
  explicit World(std::string agent_program, bool export_gzip = true)
      : agent_program_(std::move(agent_program)), export_gzip_(export_gzip) {}
  bool Start() {
    char tmpl[] = "/tmp/orvix-otel-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ + "/w");
    std::ofstream(dir_ + "/scenario.yaml") << kScenario;
    std::vector<std::string> env;
    for (const auto& e : orvix::bench::EnvironmentWithoutOrvixSettings()) {
      if (e.rfind("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=", 0) != 0) env.push_back(e);
    }
    if (!cloud_.Start(ORVIX_DEVCLOUD_BIN,
                      {"-access-token", kToken, "-tls", "-ca-file", dir_ + "/ca.pem", "-scenario",
                       dir_ + "/scenario.yaml", "-otlp-keep-mib", "16"},
                      env)) {
      return false;
    }
    if (std::sscanf(cloud_.FirstLine().c_str(),
                    "orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d", &grpc_port_,
                    &control_port_) != 2) {
      std::fprintf(stderr, "otel_bench: orvix-devcloud did not start\n");
      return false;
    }
    pipeline_port_ = orvix::testing::FreePort();
    std::ofstream(dir_ + "/w/config.yaml")
        << "insecure:\n  host: 127.0.0.1\n  port: " << grpc_port_
        << "\n  disable-tls: false\ncloud-metadata:\n  address: 127.0.0.1:9\n"
        << "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: " << grpc_port_
        << "\n  pipeline:\n    port: " << pipeline_port_
        << "\n    export-compression: " << (export_gzip_ ? "gzip" : "none") << "\n";
    env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    env.push_back("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + dir_ + "/ca.pem");
    env.push_back("ORVIX_INITIAL_REGISTRATION_DELAY=100ms");
    if (!agent_.Start(agent_program_,
                      {"start", "-work-dir", dir_ + "/w", "-pid-file", dir_ + "/w/pid", "-log-dir",
                       dir_ + "/w/log"},
                      env)) {
      return false;
    }
    const auto t0 = Clock::now();
    while (!(orvix::testing::Listening(pipeline_port_) &&
             std::filesystem::exists(dir_ + "/w/orvixclientid"))) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) {
        std::fprintf(stderr, "otel_bench: the agent did not start\n");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(pipeline_port_),
                                   grpc::InsecureChannelCredentials());
    return true;
  }
  ~World() {
    agent_.Stop();
    cloud_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int agent_pid() const { return agent_.proc->pid(); }
  int pipeline_port() const { return pipeline_port_; }
  // A channel to the sink as the agent's exporter makes it: TLS with the test authority.
  std::shared_ptr<grpc::Channel> SinkChannel() const {
    std::ifstream in(dir_ + "/ca.pem");
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs.assign(std::istreambuf_iterator<char>(in), {});
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(grpc_port_),
                               grpc::SslCredentials(tls));
  }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  nlohmann::json Get(const std::string& path) {
    httplib::Client c("127.0.0.1", control_port_);
    auto res = c.Get(path);
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

 private:
  const std::string agent_program_;
  const bool export_gzip_;
  std::string dir_;
  orvix::bench::Background cloud_;
  orvix::bench::Background agent_;
  int grpc_port_ = 0;
  int control_port_ = 0;
  int pipeline_port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
};

// Waits (up to 60 s) until `done` holds.
template <typename Pred>
bool WaitFor(Pred done) {
  const auto t0 = Clock::now();
  while (!done()) {
    if (Clock::now() - t0 > std::chrono::seconds(60)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// One request of 100 spans in one resource and scope, with ids from `next_id` on.
col_trace::ExportTraceServiceRequest TraceRequest(uint64_t& next_id) {
  col_trace::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* attr = rs->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("otel-bench");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("otel-bench");
  for (int s = 0; s < 100; ++s, ++next_id) {
    auto* span = ss->add_spans();
    std::string trace_id(16, '\0'), span_id(8, '\0');
    for (int b = 0; b < 8; ++b) {
      trace_id[b] = span_id[b] = static_cast<char>(next_id >> (8 * b));
    }
    span->set_trace_id(trace_id);
    span->set_span_id(span_id);
    span->set_name("GET /api/orders/{id}");
    span->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    span->set_start_time_unix_nano(1'700'000'000'000'000'000ull + next_id * 1000);
    span->set_end_time_unix_nano(1'700'000'000'000'000'000ull + next_id * 1000 + 250'000);
    auto* a = span->add_attributes();
    a->set_key("http.route");
    a->mutable_value()->set_string_value("/api/orders/{id}");
    a = span->add_attributes();
    a->set_key("http.status_code");
    a->mutable_value()->set_int_value(200);
  }
  return req;
}

// (a): paced spans; returns false when something did not arrive once.
bool Spans(const std::string& agent, int seconds, bool gzip) {
  World w(agent, gzip);
  if (!w.Start()) return false;
  auto stub = col_trace::TraceService::NewStub(w.channel());
  const int pid = w.agent_pid();
  const int64_t ticks0 = orvix::bench::CpuTicks(pid);
  const auto t0 = Clock::now();
  int64_t acked = 0, refused = 0;
  uint64_t next_id = 1;
  const int requests = seconds * 100;
  for (int i = 0; i < requests; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(10) * i);
    col_trace::ExportTraceServiceRequest req = TraceRequest(next_id);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    col_trace::ExportTraceServiceResponse resp;
    if (stub->Export(&ctx, req, &resp).ok()) {
      acked += 100;
    } else {
      ++refused;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t ticks = orvix::bench::CpuTicks(pid) - ticks0;
  const int64_t rss = orvix::bench::ProcValue(pid, "VmRSS");
  const int64_t hwm = orvix::bench::ProcValue(pid, "VmHWM");
  nlohmann::json stats;
  const bool arrived = WaitFor([&] {
    stats = w.Get("/otlp/stats");
    return !stats.is_null() && stats["traces"].value("distinct_spans", int64_t{0}) >= acked;
  });
  const int64_t distinct = stats.is_null() ? 0 : stats["traces"].value("distinct_spans", 0);
  const int64_t duplicate = stats.is_null() ? 0 : stats["traces"].value("duplicate_spans", 0);
  std::printf(
      "(a) %s: %d s at %.0f spans/s, gzip %s (sender and export): agent CPU %.2f %% of one core (goal <= 3; "
      "testbed limit %d), VmRSS %.1f MiB, VmHWM %.1f MiB (goal <= 30; testbed limit 100); "
      "acknowledged %lld, refused requests %lld, delivered %lld distinct, %lld duplicate%s\n",
      agent.c_str(), seconds, static_cast<double>(requests) * 100 / elapsed, gzip ? "on" : "off",
      orvix::bench::CpuPercent(ticks, elapsed), gzip ? 30 : 20, static_cast<double>(rss) / 1024,
      static_cast<double>(hwm) / 1024, static_cast<long long>(acked),
      static_cast<long long>(refused), static_cast<long long>(distinct),
      static_cast<long long>(duplicate), arrived && duplicate == 0 ? "" : " (NOT ALL ONCE)");
  std::fflush(stdout);
  return arrived && duplicate == 0 && distinct == acked;
}

// (b): the spans per second the sink receives while `connections` closed-loop senders push
// 100-span requests at `port` for `seconds` (after a second of warm-up); then waits until the sink
// is quiet so that the next run starts from nothing held.
struct ArmResult {
  double delivered_per_s = 0;
  int64_t acked = 0, refused = 0;
};

ArmResult Saturate(World& w, int port, int seconds, int connections,
                   const std::vector<col_trace::ExportTraceServiceRequest>& requests) {
  auto sink_items = [&w] {
    auto stats = w.Get("/otlp/stats");
    return stats.is_null() ? int64_t{-1} : stats["traces"].value("items", int64_t{0});
  };
  std::atomic<bool> stop{false};
  std::atomic<int64_t> acked{0}, refused{0};
  std::vector<std::thread> senders;
  for (int c = 0; c < connections; ++c) {
    senders.emplace_back([&, c] {
      grpc::ChannelArguments args;
      // A connection of its own per sender.
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      args.SetInt("orvix.bench.sender", c);
      auto stub = col_trace::TraceService::NewStub(grpc::CreateCustomChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
      for (size_t i = static_cast<size_t>(c); !stop.load(); i += static_cast<size_t>(connections)) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        col_trace::ExportTraceServiceResponse resp;
        if (stub->Export(&ctx, requests[i % requests.size()], &resp).ok()) {
          acked += 100;
        } else {
          // Refused (memory limit): a short pause instead of the 1 s the server asks for, so
          // that the sender stays saturating.
          ++refused;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int64_t items0 = sink_items();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t items1 = sink_items();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& t : senders) t.join();
  int64_t last = -2;
  WaitFor([&] {
    const int64_t now = sink_items();
    if (now == last) return true;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return false;
  });
  return {static_cast<double>(items1 - items0) / elapsed, acked.load(), refused.load()};
}

bool Saturation(const std::string& agent, int seconds) {
  World w(agent);
  if (!w.Start()) return false;
  // The agent's exporter: TLS and gzip.
  orvix::bench::OtlpForwarder forwarder(w.SinkChannel(), kToken, /*gzip=*/true);
  if (!forwarder.Start()) {
    std::fprintf(stderr, "otel_bench: the forwarder did not start\n");
    return false;
  }
  std::vector<col_trace::ExportTraceServiceRequest> requests;
  uint64_t next_id = 1;
  for (int i = 0; i < 256; ++i) requests.push_back(TraceRequest(next_id));
  constexpr int kConnections = 8;
  std::vector<double> agent_runs, forwarder_runs;
  for (int round = 0; round < 2; ++round) {
    for (bool through_agent : {true, false}) {
      const ArmResult r = Saturate(w, through_agent ? w.pipeline_port() : forwarder.port(), seconds,
                                   kConnections, requests);
      (through_agent ? agent_runs : forwarder_runs).push_back(r.delivered_per_s);
      std::printf(
          "(b) run %d, %s: %.0f spans/s delivered to the sink (acknowledged %lld, refused "
          "requests %lld)\n",
          round + 1, through_agent ? "agent" : "forwarder", r.delivered_per_s,
          static_cast<long long>(r.acked), static_cast<long long>(r.refused));
      std::fflush(stdout);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  const double a = median(agent_runs), f = median(forwarder_runs);
  const double ratio = f > 0 ? a / f : 0;
  std::printf(
      "(b) %s: saturation %d s windows, %d connections, 100 spans a request: agent %.0f "
      "spans/s, pass-through forwarder %.0f spans/s (medians of 2): ratio %.2f (goal >= "
      "0.7)\n",
      agent.c_str(), seconds, kConnections, a, f, ratio);
  return ratio > 0;
}

// (c): a batch of `series` gauge points every `interval` for `seconds`.
bool Series(const std::string& agent, int seconds, int interval, int series) {
  World w(agent);
  if (!w.Start()) return false;
  auto stub = col_metrics::MetricsService::NewStub(w.channel());
  const int pid = w.agent_pid();
  const int64_t ticks0 = orvix::bench::CpuTicks(pid);
  const auto t0 = Clock::now();
  const int rounds = seconds / interval;
  int64_t acked = 0;
  int64_t rss_after_second = 0;
  // VmRSS before each interval's request, to tell a level from a slope.
  std::string rss_trace;
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(interval) * r);
    const int64_t rss = orvix::bench::ProcValue(pid, "VmRSS");
    if (r == 2) rss_after_second = rss;
    char mib[32];
    std::snprintf(mib, sizeof mib, " %.1f", static_cast<double>(rss) / 1024);
    rss_trace += mib;
    col_metrics::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    auto* attr = rm->mutable_resource()->add_attributes();
    attr->set_key("service.name");
    attr->mutable_value()->set_string_value("otel-bench");
    auto* m = rm->add_scope_metrics()->add_metrics();
    m->set_name("bench.queue.depth");
    const uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                               std::chrono::nanoseconds(1));
    for (int s = 0; s < series; ++s) {
      auto* dp = m->mutable_gauge()->add_data_points();
      dp->set_time_unix_nano(now);
      dp->set_as_int(s + r);
      auto* a = dp->add_attributes();
      a->set_key("series");
      a->mutable_value()->set_string_value("series-" + std::to_string(s));
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    col_metrics::ExportMetricsServiceResponse resp;
    if (series > 0 && stub->Export(&ctx, req, &resp).ok()) acked += series;
  }
  std::this_thread::sleep_until(t0 + std::chrono::seconds(interval) * rounds);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t ticks = orvix::bench::CpuTicks(pid) - ticks0;
  const int64_t rss_end = orvix::bench::ProcValue(pid, "VmRSS");
  // The bench's points among everything the sink holds (the agent's own metrics too).
  int64_t delivered = 0;
  WaitFor([&] {
    delivered = 0;
    auto received = w.Get("/otlp/received?signal=metrics");
    if (!received.is_array()) return false;
    for (const auto& r : received) {
      for (const auto& e : r["request"].value("resourceMetrics", nlohmann::json::array())) {
        if (e.dump().find("\"otel-bench\"") == std::string::npos) continue;
        for (const auto& sm : e.value("scopeMetrics", nlohmann::json::array())) {
          for (const auto& mm : sm.value("metrics", nlohmann::json::array())) {
            delivered += static_cast<int64_t>(mm["gauge"]["dataPoints"].size());
          }
        }
      }
    }
    return delivered >= acked;
  });
  std::printf(
      "(c) %s: %d series every %d s for %d s: agent CPU %.2f %% of one core (goal <= 1), VmRSS "
      "%.1f MiB after the second interval, %.1f MiB at the end (goal: no growth); acknowledged "
      "%lld points, delivered %lld%s\n",
      agent.c_str(), series, interval, seconds, orvix::bench::CpuPercent(ticks, elapsed),
      static_cast<double>(rss_after_second) / 1024, static_cast<double>(rss_end) / 1024,
      static_cast<long long>(acked), static_cast<long long>(delivered),
      delivered == acked ? "" : " (NOT ALL ONCE)");
  std::printf("(c) VmRSS (MiB) before each interval:%s\n", rss_trace.c_str());
  std::fflush(stdout);
  return delivered == acked;
}

}  // namespace

int main(int argc, char** argv) {
  int spans_seconds = 60, saturation_seconds = 10, series_seconds = 120, series_interval = 10;
  int series_count = 1000;
  std::string parts = "abc";
  std::vector<std::string> agents;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      spans_seconds = 10, saturation_seconds = 5, series_seconds = 30, series_interval = 5;
    }
    if (a.rfind("--parts=", 0) == 0) parts = a.substr(8);
    if (a.rfind("--agent=", 0) == 0) agents.push_back(a.substr(8));
    if (a.rfind("--spans-seconds=", 0) == 0) spans_seconds = std::stoi(a.substr(16));
    if (a.rfind("--saturation-seconds=", 0) == 0) saturation_seconds = std::stoi(a.substr(21));
    if (a.rfind("--series-seconds=", 0) == 0) series_seconds = std::stoi(a.substr(17));
    if (a.rfind("--series-interval=", 0) == 0) series_interval = std::stoi(a.substr(18));
    if (a.rfind("--series=", 0) == 0) series_count = std::stoi(a.substr(9));
  }
  if (agents.empty()) agents.push_back(ORVIXCLIENT_BIN);
  bool ok = true;
  if (parts.find('a') != std::string::npos) {
    for (bool gzip : {true, false}) {
      for (const auto& agent : agents) ok = Spans(agent, spans_seconds, gzip) && ok;
    }
  }
  if (parts.find('b') != std::string::npos) ok = Saturation(agents[0], saturation_seconds) && ok;
  if (parts.find('c') != std::string::npos) {
    for (const auto& agent : agents) {
      ok = Series(agent, series_seconds, series_interval, series_count) && ok;
    }
  }
  return ok ? 0 : 1;
}
