// The real orvixclient against orvix-devcloud over TLS as the cloud's OTLP ingestion endpoint,
// with the OpenTelemetry JS SDKs (tests/peers/otlp-send.mjs) sending all three signals to the
// agent's local pipeline as a plugin would. What the sink holds is compared with what the senders
// were told was accepted: every item once, each resource stamped with the entity identifier (and
// the host-name override when one is set) and otherwise as sent; beside it the agent's own
// heartbeat, status, self-telemetry and per-plugin count metrics. A short cloud outage loses and
// duplicates nothing; a stop exports what is held and reports "stopping".
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "otel/otlp.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/otlp_peer.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

using testing::AgentProcess;
using testing::DevCloudProcess;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::KeptOtlp;
using testing::Listening;
using ::testing::Not;
using testing::OtlpAttributes;
using testing::OtlpKept;
using testing::OtlpSent;
using testing::Scratch;
using ::testing::UnorderedElementsAreArray;

constexpr char kToken[] = "agent-telemetry-access-token";
constexpr char kEntity[] = "entity-7";
constexpr char kOverride[] = "override-host";
constexpr char kPlugin[] = "js.plugin";
constexpr char kInstance[] = "inst-1";
constexpr char kPrefix[] = "js";  // the senders' service.name, which tells their resources apart
constexpr int kPipelinePort = 14317;
constexpr char kTraceExport[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// One data point of a metric the sink holds, with its resource.
struct Point {
  std::string metric;
  std::string value;  // asInt as listed (a decimal text) or asDouble as JSON text
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> resource;
  int entity_ids = 0;
  std::string scope;
};

std::vector<Point> MetricPoints(const DevCloudProcess& cloud) {
  std::vector<Point> out;
  for (const auto& r : testing::OtlpReceived(cloud, "metrics")) {
    for (const auto& e : r["request"].value("resourceMetrics", nlohmann::json::array())) {
      int ids = 0;
      auto resource = OtlpAttributes(
          e.value("resource", nlohmann::json::object()).value("attributes", nlohmann::json()),
          &ids);
      for (const auto& sm : e.value("scopeMetrics", nlohmann::json::array())) {
        for (const auto& m : sm.value("metrics", nlohmann::json::array())) {
          for (const char* kind : {"gauge", "sum"}) {
            if (!m.contains(kind)) continue;
            for (const auto& dp : m[kind].value("dataPoints", nlohmann::json::array())) {
              Point p{.metric = m.value("name", ""),
                      .attributes = OtlpAttributes(dp.value("attributes", nlohmann::json())),
                      .resource = resource,
                      .entity_ids = ids,
                      .scope = sm.value("scope", nlohmann::json::object()).value("name", "")};
              p.value = dp.contains("asInt") ? dp["asInt"].get<std::string>()
                                             : dp.value("asDouble", nlohmann::json()).dump();
              out.push_back(std::move(p));
            }
          }
        }
      }
    }
  }
  return out;
}

// The points of one metric, in arrival order.
std::vector<Point> PointsOf(const std::vector<Point>& points, const std::string& metric) {
  std::vector<Point> out;
  for (const auto& p : points) {
    if (p.metric == metric) out.push_back(p);
  }
  return out;
}

// The status values that arrived for `name`.
std::vector<std::string> StatusValues(const std::vector<Point>& points, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& p : PointsOf(points, "zolt.orvix.agent.status")) {
    if (p.attributes.at("qv.orvix.agent.status.name") == name) out.push_back(p.value);
  }
  return out;
}

// Seconds since midnight of an RFC 3339 UTC time ("2026-12-16T00:50:27.5208Z"), as the devcloud
// records calls and the agent logs.
double SecondsOfDay(const std::string& t) {
  if (t.size() < 20 || t[10] != 'T') return -1;
  return std::stoi(t.substr(11, 2)) * 3600.0 + std::stoi(t.substr(14, 2)) * 60.0 +
         std::stod(t.substr(17));
}

// The time of the agent's first log entry holding `text` (-1 when there is none).
double LoggedAt(const std::string& out, const std::string& text) {
  size_t at = out.find(text);
  if (at == std::string::npos) return -1;
  size_t line = out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  constexpr std::string_view kTime = "time=\"";
  if (out.compare(line, kTime.size(), kTime) != 0) return -1;
  return SecondsOfDay(out.substr(line + kTime.size(), 40));
}

bool FromSender(const std::map<std::string, std::string>& resource) {
  auto it = resource.find("service.name");
  return it != resource.end() && it->second == kPrefix;
}

class AgentTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::OtlpPeersAvailable());
    s_.Write("scenario.yaml", testing::EntityScenario());
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-scenario", s_.Path("scenario.yaml"), "-record",
                      s_.Path("calls.jsonl"), "-tls"}));
    // Both the cloud connection and the telemetry endpoint are the devcloud's TLS port.
    const std::string port = std::to_string(cloud_.grpc_port());
    s_.Write("w/config.yaml",
             "insecure:\n  host: 127.0.0.1\n  port: " + port +
                 "\n  disable-tls: false\n"
                 "cloud-metadata:\n  address: 127.0.0.1:9\n"
                 "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: " +
                 port + "\n  pipeline:\n    port: " + std::to_string(kPipelinePort) + "\n");
  }

  // Starts the agent with one-second metric intervals and waits until its pipeline listens and
  // its first status metric (stamped, so the entity identifier is known) reached the sink.
  void StartAgent(std::vector<std::string> extra_env = {}) {
    extra_env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    extra_env.push_back("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + s_.Path("ca.pem"));
    extra_env.push_back("ORVIX_TELEMETRY_INTERVAL=1s");
    extra_env.push_back("ORVIX_INITIAL_REGISTRATION_DELAY=100ms");
    agent_.Start(ORVIXCLIENT_BIN,
                 {"start", "-work-dir", s_.Path("w"), "-pid-file", s_.Path("w/orvixclient.pid"),
                  "-log-dir", s_.Path("w/log"), "-log-to-stdout", "-log-level", "debug"},
                 s_.dir(), extra_env);
    ASSERT_TRUE(Eventually([&] { return Listening(kPipelinePort); })) << agent_.Output();
    ASSERT_TRUE(Eventually([&] {
      for (const auto& p : PointsOf(MetricPoints(cloud_), "zolt.orvix.agent.status")) {
        if (p.entity_ids == 1) return true;
      }
      return false;
    })) << agent_.Output();
  }

  std::map<std::string, OtlpSent> Send(const std::string& signal, int count) {
    return testing::SendOtlp(kPipelinePort, signal, count, kPrefix,
                             {{"plugin_id", kPlugin}, {"instance_id", kInstance}}, s_.dir());
  }

  // Whether the sink holds as many of the senders' items as they were acknowledged for.
  bool AllArrived(std::map<std::string, OtlpSent>& sent) {
    for (const auto& [label, s] : sent) {
      if (KeptOtlp(cloud_, label, FromSender).items < s.items) return false;
    }
    return true;
  }

  // Every acknowledged item once, each resource the sender's plus the entity identifier (once)
  // and the override, when there is one.
  void ExpectDeliveredOnce(std::map<std::string, OtlpSent>& sent, const std::string& override) {
    for (const char* label : {"traces", "metrics", "logs"}) {
      SCOPED_TRACE(label);
      const OtlpSent& s = sent[label];
      ASSERT_GT(s.items, 0);
      EXPECT_EQ(s.failed_items, 0);
      OtlpKept k = KeptOtlp(cloud_, label, FromSender);
      EXPECT_EQ(k.items, s.items);
      EXPECT_THAT(k.names, UnorderedElementsAreArray(s.names));
      auto expected = s.resource;
      expected[otel::kEntityIDAttribute] = kEntity;
      if (!override.empty()) expected[otel::kHostNameOverrideAttribute] = override;
      ASSERT_FALSE(k.resources.empty());
      for (size_t i = 0; i < k.resources.size(); ++i) {
        EXPECT_EQ(k.resources[i], expected);
        EXPECT_EQ(k.entity_ids[i], 1);
      }
      for (const auto& a : k.authorizations) EXPECT_EQ(a, "Bearer [***]");
    }
    // The metrics SDK exports its cumulative points again when it shuts down.
    EXPECT_EQ(sent["metrics"].exports, 2);
    auto stats = cloud_.Control().Get("/otlp/stats");
    ASSERT_TRUE(stats);
    auto j = nlohmann::json::parse(stats->body);
    EXPECT_EQ(j["traces"]["distinct_spans"], sent["traces"].items);
    EXPECT_EQ(j["traces"]["duplicate_spans"], 0);
  }

  // Stops the agent with SIGTERM: it exits cleanly, exporting everything it held, and reports
  // "stopping" (12) once. Returns the agent's output.
  std::string StopAgent() {
    agent_.Signal(SIGTERM);
    core::ExitStatus exit = agent_.Wait();
    std::string out = agent_.Output();
    EXPECT_TRUE(exit.Success()) << exit.Text() << "\n" << out;
    EXPECT_THAT(out, HasSubstr("Stopping OTel pipeline"));
    EXPECT_THAT(out, Not(HasSubstr("could not export everything it held"))) << out;
    EXPECT_EQ(StatusValues(MetricPoints(cloud_), "stopping"), std::vector<std::string>{"12"});
    return out;
  }

  Scratch s_;
  DevCloudProcess cloud_;
  AgentProcess agent_;
};

TEST_F(AgentTelemetryTest, SdkTelemetryAndTheAgentsOwnMetricsReachTheTlsSinkOnceAndStamped) {
  ASSERT_NO_FATAL_FAILURE(StartAgent({std::string("ORVIX_OVERRIDE_HOSTNAME=") + kOverride}));
  auto sent = Send("all", 5);
  ASSERT_TRUE(Eventually([&] { return AllArrived(sent); })) << agent_.Output();
  // The per-instance counts follow the metric interval; each emission repeats the totals, so
  // wait for one that holds every export (one resource entry each).
  const std::map<std::string, int64_t> counted = {
      {"zolt.orvix.plugin.traces.count", sent["traces"].exports},
      {"zolt.orvix.plugin.metrics.count", sent["metrics"].exports},
      {"zolt.orvix.plugin.logs.count", sent["logs"].exports}};
  ASSERT_TRUE(Eventually([&] {
    auto points = MetricPoints(cloud_);
    for (const auto& [metric, exports] : counted) {
      auto counts = PointsOf(points, metric);
      if (counts.empty() || counts.back().value != std::to_string(exports)) return false;
    }
    return true;
  })) << agent_.Output();
  ExpectDeliveredOnce(sent, kOverride);

  const std::string client_id = s_.Read("w/orvixclientid");
  ASSERT_EQ(client_id.size(), 36u);
  auto points = MetricPoints(cloud_);
  for (const auto& [metric, exports] : counted) {
    SCOPED_TRACE(metric);
    const Point p = PointsOf(points, metric).back();
    EXPECT_EQ(p.resource.at("plugin.id"), kPlugin);
    EXPECT_EQ(p.resource.at("instance.id"), kInstance);
    EXPECT_EQ(p.resource.at(otel::kEntityIDAttribute), kEntity);
    EXPECT_EQ(p.resource.at(otel::kHostNameOverrideAttribute), kOverride);
    EXPECT_EQ(p.entity_ids, 1);
  }
  // The agent's own metrics: stamped by the cloud client, named after the override host.
  for (const char* metric :
       {"zolt.orvix.agent.heartbeat", "zolt.orvix.agent.status", "zolt.orvix.agent.uptime"}) {
    SCOPED_TRACE(metric);
    auto of = PointsOf(points, metric);
    ASSERT_FALSE(of.empty());
    for (const auto& p : of) {
      EXPECT_EQ(p.resource.at(otel::kEntityIDAttribute), kEntity);
      EXPECT_EQ(p.entity_ids, 1);
      EXPECT_EQ(p.attributes.at("qv.orvix.client.id"), client_id);
      EXPECT_EQ(p.attributes.at("host.name"), kOverride);
    }
  }
  EXPECT_EQ(PointsOf(points, "zolt.orvix.agent.heartbeat").front().value, "1");
  auto ok = StatusValues(points, "ok");
  ASSERT_FALSE(ok.empty());
  EXPECT_EQ(ok.front(), "1");
  EXPECT_TRUE(StatusValues(points, "stopping").empty());
  ASSERT_NO_FATAL_FAILURE(StopAgent());
}

TEST_F(AgentTelemetryTest, ACloudOutageLosesAndDuplicatesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // Every Export fails for three seconds, the agent's own metrics as well as the plugins' data.
  cloud_.Post("/fault", {{"method", "Export"}, {"code", "Unavailable"}, {"for_ms", 3000}});
  auto sent = Send("all", 20);
  // The exporter's first retry comes after about 5 s.
  ASSERT_TRUE(Eventually([&] { return AllArrived(sent); }, std::chrono::seconds(40)))
      << agent_.Output();
  ExpectDeliveredOnce(sent, "");
  int refused = 0;
  for (const auto& call : cloud_.Calls("Export"))
    refused += call.value("fault", "") == "Unavailable";
  EXPECT_GT(refused, 0) << "the outage was not felt";
  ASSERT_NO_FATAL_FAILURE(StopAgent());
}

TEST_F(AgentTelemetryTest, AStopExportsWhatThePipelineHoldsAndReportsStopping) {
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  // The cloud asks the pipeline to come back with its spans in 3.5 s: they are still held when
  // the agent is told to stop, and the stop has 5 s to export them.
  cloud_.Post("/fault",
              {{"method", kTraceExport}, {"code", "Unavailable"}, {"retry_after_ms", 3500}});
  auto sent = Send("traces", 10);
  ASSERT_EQ(sent["traces"].items, 10);
  ASSERT_EQ(KeptOtlp(cloud_, "traces", FromSender).items, 0);
  const std::string out = StopAgent();
  OtlpKept k = KeptOtlp(cloud_, "traces", FromSender);
  EXPECT_EQ(k.items, 10);
  EXPECT_THAT(k.names, UnorderedElementsAreArray(sent["traces"].names));
  auto calls = cloud_.Calls(kTraceExport);
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  EXPECT_EQ(calls[0].value("fault", ""), "Unavailable");
  // The spans left while the pipeline was stopping (the call time has whole milliseconds).
  const double stopping = LoggedAt(out, "Stopping OTel pipeline");
  ASSERT_GT(stopping, 0) << out;
  EXPECT_GE(SecondsOfDay(calls[1].value("time", "")) + 0.001, stopping) << calls.dump() << "\n"
                                                                        << out;
  EXPECT_LT(SecondsOfDay(calls[1].value("time", "")), LoggedAt(out, "Closing OTEL client"));
}

}  // namespace
}  // namespace orvix
