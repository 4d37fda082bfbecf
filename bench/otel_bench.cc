// Telemetry through the real agent's pipeline to orvix-devcloud's OTLP sink over TLS, each figure
// beside its goal:
//  (a) 10,000 spans/s (100 spans a request) for 60 s, the sender's requests gzip-compressed and
//      plain: the agent's CPU (goal <= 3 % of one core), VmRSS and VmHWM (goal <= 30 MiB), every
//      acknowledged span delivered once. For comparison, the OpenTelemetry Collector testbed's
//      Trace10kSPS OTLP limits are 20 % CPU and 100 MiB (30 % with gzip).
//  (c) 1,000 metric series every 10 s for 2 min: every point delivered once, CPU (goal <= 1 %),
//      no RSS growth after the second interval.
// The pipeline's exporter always compresses with gzip (it has no setting); "gzip on/off" is the
// sender's side, which the agent decompresses.
//
//   otel_bench [--spans-seconds=60] [--series-seconds=120] [--series-interval=10]
//              [--quick]   (10 s of spans, 30 s of series every 5 s)
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
        << "\n  pipeline:\n    port: " << pipeline_port_ << "\n";
    env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    env.push_back("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + dir_ + "/ca.pem");
    env.push_back("ORVIX_INITIAL_REGISTRATION_DELAY=100ms");
    if (!agent_.Start(ORVIXCLIENT_BIN,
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
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  nlohmann::json Get(const std::string& path) {
    httplib::Client c("127.0.0.1", control_port_);
    auto res = c.Get(path);
    if (!res || res->status != 200) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

 private:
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

// (a): paced spans; returns false when something did not arrive once.
bool Spans(int seconds, bool gzip) {
  World w;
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
      "(a) %d s at %.0f spans/s, sender gzip %s: agent CPU %.2f %% of one core (goal <= 3; "
      "testbed limit %d), VmRSS %.1f MiB, VmHWM %.1f MiB (goal <= 30; testbed limit 100); "
      "acknowledged %lld, refused requests %lld, delivered %lld distinct, %lld duplicate%s\n",
      seconds, static_cast<double>(requests) * 100 / elapsed, gzip ? "on" : "off",
      orvix::bench::CpuPercent(ticks, elapsed), gzip ? 30 : 20, static_cast<double>(rss) / 1024,
      static_cast<double>(hwm) / 1024, static_cast<long long>(acked),
      static_cast<long long>(refused), static_cast<long long>(distinct),
      static_cast<long long>(duplicate), arrived && duplicate == 0 ? "" : " (NOT ALL ONCE)");
  return arrived && duplicate == 0 && distinct == acked;
}

// (c): a batch of `series` gauge points every `interval` for `seconds`.
bool Series(int seconds, int interval, int series) {
  World w;
  if (!w.Start()) return false;
  auto stub = col_metrics::MetricsService::NewStub(w.channel());
  const int pid = w.agent_pid();
  const int64_t ticks0 = orvix::bench::CpuTicks(pid);
  const auto t0 = Clock::now();
  const int rounds = seconds / interval;
  int64_t acked = 0;
  int64_t rss_after_second = 0;
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(interval) * r);
    if (r == 2) rss_after_second = orvix::bench::ProcValue(pid, "VmRSS");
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
    if (stub->Export(&ctx, req, &resp).ok()) acked += series;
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
      "(c) %d series every %d s for %d s: agent CPU %.2f %% of one core (goal <= 1), VmRSS "
      "%.1f MiB after the second interval, %.1f MiB at the end (goal: no growth); acknowledged "
      "%lld points, delivered %lld%s\n",
      series, interval, seconds, orvix::bench::CpuPercent(ticks, elapsed),
      static_cast<double>(rss_after_second) / 1024, static_cast<double>(rss_end) / 1024,
      static_cast<long long>(acked), static_cast<long long>(delivered),
      delivered == acked ? "" : " (NOT ALL ONCE)");
  return delivered == acked;
}

}  // namespace

int main(int argc, char** argv) {
  int spans_seconds = 60, series_seconds = 120, series_interval = 10;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") spans_seconds = 10, series_seconds = 30, series_interval = 5;
    if (a.rfind("--spans-seconds=", 0) == 0) spans_seconds = std::stoi(a.substr(16));
    if (a.rfind("--series-seconds=", 0) == 0) series_seconds = std::stoi(a.substr(17));
    if (a.rfind("--series-interval=", 0) == 0) series_interval = std::stoi(a.substr(18));
  }
  bool ok = true;
  for (bool gzip : {true, false}) ok = Spans(spans_seconds, gzip) && ok;
  ok = Series(series_seconds, series_interval, 1000) && ok;
  return ok ? 0 : 1;
}
