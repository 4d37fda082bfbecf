// The telemetry pipeline in this process, fed by the OpenTelemetry JS SDKs through their OTLP/gRPC
// exporters (tests/peers/otlp-send.mjs, which reports each export and its result) and exporting to
// orvix-devcloud's OTLP endpoint, over TLS and in plaintext. What the sink holds is compared with
// what the sender was told was accepted: every item once, each resource stamped with the entity
// identifier and the host-name override and otherwise as sent. The cloud's refusals and retry
// requests take the way the exporter gives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "otel/pipeline/pipeline.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/otlp_peer.h"
#include "tests/integration/program.h"

namespace orvix::otel::pipeline {
namespace {

using orvix::testing::DevCloudProcess;
using orvix::testing::OtlpKept;
using orvix::testing::OtlpSent;
using orvix::testing::Scratch;
using ::testing::UnorderedElementsAreArray;

constexpr char kToken[] = "otel-pipeline-access-token";
constexpr char kEntity[] = "entity-7";
constexpr char kOverride[] = "override-host";
constexpr char kPlugin[] = "js.plugin";
constexpr char kInstance[] = "inst-1";

class OtelPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(orvix::testing::OtlpPeersAvailable()); }
  void TearDown() override {
    if (pipeline_) (void)pipeline_->Stop();
    pipeline_.reset();
    if (!tls_roots_.empty()) ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
    EXPECT_TRUE(cloud_.Stop().Success());
  }

  void StartCloud(bool tls) {
    std::vector<std::string> args = {"-access-token", kToken, "-record", s_.Path("calls.jsonl")};
    if (tls) args.push_back("-tls");
    ASSERT_NO_FATAL_FAILURE(cloud_.Start(args));
    if (tls) {
      // The transport reads the roots once per process, at its first secure channel.
      tls_roots_ = s_.Path("ca.pem");
      ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", tls_roots_.c_str(), 1);
    }
  }

  void StartPipeline(bool tls, std::string token = kToken,
                     base::Duration counter_interval = std::chrono::hours(1)) {
    Settings s;
    s.receiver.port = 0;
    s.exporter_host = "127.0.0.1";
    s.exporter_port = cloud_.grpc_port();
    s.exporter.insecure = !tls;
    s.exporter.gzip = true;
    // Far longer than the stop timeout: a retry within it is one the cloud asked for.
    s.exporter.initial_backoff = std::chrono::minutes(1);
    s.batch.timeout = std::chrono::milliseconds(50);
    s.mem_total = uint64_t{4} << 30;
    s.cgroup_limit = uint64_t{4} << 30;
    s.override_hostname = kOverride;
    s.version = "2.9.3";
    s.counter_initial_delay = counter_interval;
    s.counter_interval = counter_interval;
    s.stop_timeout = std::chrono::seconds(5);
    auto p = Pipeline::New(
        s, [token]() -> base::Result<std::string> { return token; },
        [](const base::Context&) -> base::Result<std::string> { return std::string(kEntity); });
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    pipeline_ = std::move(p).value();
    ASSERT_GT(pipeline_->port(), 0);
  }

  // Runs the JS sender against the pipeline; what it reported, per signal label.
  std::map<std::string, OtlpSent> Send(const std::string& signal, int count) {
    return orvix::testing::SendOtlp(pipeline_->port(), signal, count, "js",
                                    {{"plugin_id", kPlugin}, {"instance_id", kInstance}},
                                    s_.dir());
  }

  nlohmann::json Get(const std::string& path) {
    auto res = cloud_.Control().Get(path);
    EXPECT_TRUE(res) << path;
    if (!res) return nullptr;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  OtlpKept KeptOf(const std::string& signal) { return orvix::testing::KeptOtlp(cloud_, signal); }

  Scratch s_;
  DevCloudProcess cloud_;
  std::unique_ptr<Pipeline> pipeline_;
  std::string tls_roots_;
};

TEST_F(OtelPipelineTest, SdkTelemetryReachesTheTlsSinkOnceAndStamped) {
  static bool roots_loaded = false;
  if (roots_loaded) GTEST_SKIP() << "trusted roots already loaded in this process";
  roots_loaded = true;
  ASSERT_NO_FATAL_FAILURE(StartCloud(/*tls=*/true));
  ASSERT_NO_FATAL_FAILURE(StartPipeline(/*tls=*/true));
  auto sent = Send("all", 5);
  // Everything acknowledged is exported before Stop returns.
  ASSERT_TRUE(pipeline_->Stop().ok());

  for (Signal signal : kSignals) {
    const std::string label(SignalLabel(signal));
    SCOPED_TRACE(label);
    const OtlpSent& s = sent[label];
    ASSERT_GT(s.items, 0);
    EXPECT_EQ(s.failed_items, 0);
    OtlpKept k = KeptOf(label);
    EXPECT_EQ(k.items, s.items);
    EXPECT_THAT(k.names, UnorderedElementsAreArray(s.names));
    EXPECT_EQ(pipeline_->stats().exported(signal), s.items);
    for (Drop d :
         {Drop::kPermanentError, Drop::kPartialSuccess, Drop::kRetriesExhausted, Drop::kShutdown}) {
      EXPECT_EQ(pipeline_->stats().dropped(signal, d), 0) << DropName(d);
    }
    // Each resource is the sender's, with the entity identifier (once) and the override added.
    auto expected = s.resource;
    expected[kEntityIDAttribute] = kEntity;
    expected[kHostNameOverrideAttribute] = kOverride;
    ASSERT_FALSE(k.resources.empty());
    for (size_t i = 0; i < k.resources.size(); ++i) {
      EXPECT_EQ(k.resources[i], expected);
      EXPECT_EQ(k.entity_ids[i], 1);
    }
    for (const auto& a : k.authorizations) EXPECT_EQ(a, "Bearer [***]");
    // Each export the SDK made is one resource entry of the plugin instance.
    EXPECT_EQ(pipeline_->counters(signal).GetAll()[kPlugin][kInstance], s.exports);
  }
  // The metrics SDK exports its cumulative points again when it shuts down.
  EXPECT_EQ(sent["metrics"].exports, 2);
  auto stats = Get("/otlp/stats");
  EXPECT_EQ(stats["traces"]["distinct_spans"], sent["traces"].items);
  EXPECT_EQ(stats["traces"]["duplicate_spans"], 0);
}

TEST_F(OtelPipelineTest, RetryAfterFromTheCloudIsHonouredAndTheDataArrivesOnce) {
  ASSERT_NO_FATAL_FAILURE(StartCloud(/*tls=*/false));
  cloud_.Post("/fault", {{"method", "Export"}, {"code", "Unavailable"}, {"retry_after_ms", 200}});
  ASSERT_NO_FATAL_FAILURE(StartPipeline(/*tls=*/false));
  auto sent = Send("traces", 4);
  ASSERT_TRUE(pipeline_->Stop().ok());

  EXPECT_EQ(sent["traces"].items, 4);
  OtlpKept k = KeptOf("traces");
  EXPECT_EQ(k.items, 4);
  EXPECT_THAT(k.names, UnorderedElementsAreArray(sent["traces"].names));
  EXPECT_EQ(pipeline_->stats().exported(Signal::kTraces), 4);
  EXPECT_EQ(pipeline_->stats().dropped(Signal::kTraces, Drop::kShutdown), 0);
  auto calls = Get("/calls?method=Export");
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  EXPECT_EQ(calls[0]["fault"], "Unavailable");
  EXPECT_FALSE(calls[1].contains("fault"));
  EXPECT_EQ(Get("/otlp/stats")["traces"]["duplicate_spans"], 0);
}

TEST_F(OtelPipelineTest, PerInstanceCountsReachTheSinkAsCounterMetrics) {
  ASSERT_NO_FATAL_FAILURE(StartCloud(/*tls=*/false));
  ASSERT_NO_FATAL_FAILURE(
      StartPipeline(/*tls=*/false, kToken, /*counter_interval=*/std::chrono::milliseconds(100)));
  auto sent = Send("logs", 3);
  ASSERT_EQ(sent["logs"].exports, 1);
  // Each emission repeats the running totals; wait (real time, bounded) for one that holds the
  // logs sent.
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) {
    for (const auto& r : Get("/otlp/received?signal=metrics")) {
      for (const auto& e : r["request"]["resourceMetrics"]) {
        const auto& m = e["scopeMetrics"][0]["metrics"][0];
        if (m["name"] != "zolt.orvix.plugin.logs.count") continue;
        int ids = 0;
        auto attrs = orvix::testing::OtlpAttributes(e["resource"]["attributes"], &ids);
        EXPECT_EQ(attrs["plugin.id"], kPlugin);
        EXPECT_EQ(attrs["instance.id"], kInstance);
        EXPECT_EQ(attrs[kEntityIDAttribute], kEntity);
        EXPECT_EQ(ids, 1);
        EXPECT_EQ(e["scopeMetrics"][0]["scope"]["name"], kCounterScope);
        EXPECT_EQ(m["sum"]["dataPoints"][0]["asInt"], "1");
        EXPECT_TRUE(m["sum"]["isMonotonic"].get<bool>());
        seen = true;
      }
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(seen) << Get("/otlp/received?signal=metrics").dump();
  ASSERT_TRUE(pipeline_->Stop().ok());
}

TEST_F(OtelPipelineTest, CloudRefusalsAreCountedAndNeverRetried) {
  struct Case {
    const char* name;
    std::string token;
    nlohmann::json fault;  // null: none
    Drop drop;
    int64_t dropped;  // of 4 spans
  };
  const std::vector<Case> cases = {
      {"wrong token", "not-the-token", nullptr, Drop::kPermanentError, 4},
      {"invalid argument",
       kToken,
       {{"method", "Export"}, {"code", "InvalidArgument"}},
       Drop::kPermanentError,
       4},
      {"partial success",
       kToken,
       {{"method", "Export"}, {"partial_success", {{"rejected", 3}, {"error_message", "old"}}}},
       Drop::kPartialSuccess,
       3},
  };
  ASSERT_NO_FATAL_FAILURE(StartCloud(/*tls=*/false));
  size_t calls_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) cloud_.Post("/fault", c.fault);
    ASSERT_NO_FATAL_FAILURE(StartPipeline(/*tls=*/false, c.token));
    auto sent = Send("traces", 4);
    // The sender was acknowledged by the pipeline either way.
    EXPECT_EQ(sent["traces"].items, 4);
    ASSERT_TRUE(pipeline_->Stop().ok());
    EXPECT_EQ(pipeline_->stats().dropped(Signal::kTraces, c.drop), c.dropped);
    EXPECT_EQ(pipeline_->stats().exported(Signal::kTraces), 4 - c.dropped);
    pipeline_.reset();
    // One call: nothing was tried again.
    size_t calls = Get("/calls?method=Export").size();
    EXPECT_EQ(calls - calls_before, 1u);
    calls_before = calls;
  }
  auto stats = Get("/otlp/stats");
  EXPECT_EQ(stats["traces"]["refused"]["Unauthenticated"], 1);
  EXPECT_EQ(stats["traces"]["refused"]["InvalidArgument"], 1);
  EXPECT_EQ(stats["traces"]["rejected_items"], 3);
  EXPECT_EQ(stats["traces"]["requests"], 1);
}

}  // namespace
}  // namespace orvix::otel::pipeline
