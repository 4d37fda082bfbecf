// orvix-devcloud's OTLP ingestion endpoint, called with raw gRPC clients: the access token check,
// what is kept and listed (OTLP JSON, the raw bytes, the masked token), the counts, gzip and TLS,
// requests that do not decode, and the faults armed for Export calls (RetryInfo delays, partial
// success, delays cut short by the caller).
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otel/otlp.h"
#include "otel/rpc.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

namespace col_trace = ::opentelemetry::proto::collector::trace::v1;
namespace col_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace col_logs = ::opentelemetry::proto::collector::logs::v1;
using otel::Signal;
using testing::DevCloudProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Scratch;

constexpr char kToken[] = "otlp-sink-access-token";

std::string Traces(int spans, const std::string& service = "svc") {
  col_trace::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  otel::SetStringAttribute(*rs->mutable_resource(), "service.name", service);
  auto* ss = rs->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = ss->add_spans();
    span->set_name("span-" + std::to_string(i));
    span->set_trace_id(std::string(16, static_cast<char>(i + 1)));
    span->set_span_id(std::string(8, static_cast<char>(i + 1)));
  }
  return req.SerializeAsString();
}

std::string Metrics(int points) {
  col_metrics::ExportMetricsServiceRequest req;
  auto* metric = req.add_resource_metrics()->add_scope_metrics()->add_metrics();
  metric->set_name("m");
  for (int i = 0; i < points; ++i) metric->mutable_gauge()->add_data_points()->set_as_int(i);
  return req.SerializeAsString();
}

std::string Logs(int records) {
  col_logs::ExportLogsServiceRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < records; ++i) {
    sl->add_log_records()->mutable_body()->set_string_value("log-" + std::to_string(i));
  }
  return req.SerializeAsString();
}

class DevCloudOtlpTest : public ::testing::Test {
 protected:
  void StartCloud(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-access-token", kToken, "-record", s_.Path("calls.jsonl")};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(cloud_.Start(args));
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(cloud_.grpc_port()),
                                       grpc::InsecureChannelCredentials());
    stub_ = std::make_unique<grpc::GenericStub>(channel);
  }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartCloud()); }
  void TearDown() override {
    stub_.reset();
    core::ExitStatus status = cloud_.Stop();
    EXPECT_TRUE(status.Success()) << status.Text();
  }

  struct CallOptions {
    std::string authorization = std::string("Bearer ") + kToken;
    bool gzip = false;
    std::chrono::milliseconds timeout{10000};
  };
  otel::CallResult Export(Signal signal, const std::string& bytes, CallOptions o) {
    return Export(*stub_, signal, bytes, o);
  }
  otel::CallResult Export(Signal signal, const std::string& bytes) {
    return Export(*stub_, signal, bytes, CallOptions{});
  }
  static otel::CallResult Export(grpc::GenericStub& stub, Signal signal, const std::string& bytes,
                                 const CallOptions& o) {
    grpc::ClientContext ctx;
    if (!o.authorization.empty()) ctx.AddMetadata("authorization", o.authorization);
    if (o.gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    ctx.set_deadline(std::chrono::system_clock::now() + o.timeout);
    return otel::UnaryBytesCall(stub, ctx, otel::ExportMethod(signal), bytes);
  }

  nlohmann::json Get(const std::string& path) {
    auto res = cloud_.Control().Get(path);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  Scratch s_;
  DevCloudProcess cloud_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

TEST_F(DevCloudOtlpTest, KeepsEachSignalAsReceivedWithTheTokenMasked) {
  const std::string traces = Traces(3);
  ASSERT_TRUE(Export(Signal::kTraces, traces).status.ok());
  ASSERT_TRUE(Export(Signal::kMetrics, Metrics(4), {.gzip = true}).status.ok());
  ASSERT_TRUE(Export(Signal::kLogs, Logs(2)).status.ok());

  nlohmann::json received = Get("/otlp/received?signal=traces");
  ASSERT_EQ(received.size(), 1u) << received.dump();
  const auto& t = received[0];
  EXPECT_EQ(t["signal"], "traces");
  EXPECT_EQ(t["items"], 3);
  EXPECT_EQ(t["resources"], 1);
  EXPECT_EQ(t["size"], traces.size());
  EXPECT_EQ(t["raw_base64"], base::Base64Encode(traces));
  EXPECT_EQ(t["metadata"]["authorization"], "Bearer [***]");
  const auto& resource = t["request"]["resourceSpans"][0]["resource"];
  EXPECT_EQ(resource["attributes"][0]["key"], "service.name");
  EXPECT_EQ(resource["attributes"][0]["value"]["stringValue"], "svc");
  EXPECT_EQ(t["request"]["resourceSpans"][0]["scopeSpans"][0]["spans"].size(), 3u);

  EXPECT_EQ(Get("/otlp/received?signal=metrics")[0]["items"], 4);
  EXPECT_EQ(Get("/otlp/received?signal=logs")[0]["request"]["resourceLogs"][0]["scopeLogs"][0]
                                             ["logRecords"][1]["body"]["stringValue"],
            "log-1");
  EXPECT_EQ(Get("/otlp/received").size(), 3u);
  EXPECT_EQ(Get("/otlp/received?signal=logs&count")["count"], 1);

  nlohmann::json stats = Get("/otlp/stats");
  EXPECT_EQ(stats["traces"]["requests"], 1);
  EXPECT_EQ(stats["traces"]["items"], 3);
  EXPECT_EQ(stats["metrics"]["items"], 4);
  EXPECT_EQ(stats["logs"]["items"], 2);
  EXPECT_EQ(stats["logs"]["kept"], 1);
  EXPECT_EQ(stats["traces"]["distinct_spans"], 3);
  EXPECT_EQ(stats["traces"]["duplicate_spans"], 0);

  // The token is nowhere in what the devcloud shows or records.
  EXPECT_THAT(Get("/calls").dump(), Not(HasSubstr(kToken)));
  EXPECT_THAT(Get("/otlp/received").dump(), Not(HasSubstr(kToken)));
  EXPECT_THAT(s_.Read("calls.jsonl"), Not(HasSubstr(kToken)));
  EXPECT_EQ(Get("/calls?method=Export").size(), 3u);

  // The same spans again (plus one new) are told apart, kept or not.
  ASSERT_TRUE(Export(Signal::kTraces, Traces(4)).status.ok());
  stats = Get("/otlp/stats");
  EXPECT_EQ(stats["traces"]["distinct_spans"], 4);
  EXPECT_EQ(stats["traces"]["duplicate_spans"], 3);
}

TEST_F(DevCloudOtlpTest, OnlyTheAccessTokenAsBearerIsLetIn) {
  struct Case {
    const char* name;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"missing", ""},
      {"wrong token", "Bearer not-the-token"},
      {"not bearer", std::string("Basic ") + kToken},
      {"bare token", kToken},
      {"token with a suffix", std::string("Bearer ") + kToken + "x"},
      {"lower-case scheme", std::string("bearer ") + kToken},
  };
  for (const auto& c : cases) {
    auto r = Export(Signal::kTraces, Traces(1), {.authorization = c.authorization});
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << c.name;
  }
  EXPECT_EQ(Get("/otlp/received").size(), 0u);
  nlohmann::json stats = Get("/otlp/stats");
  EXPECT_EQ(stats["traces"]["requests"], 0);
  EXPECT_EQ(stats["traces"]["refused"]["Unauthenticated"], cases.size());
  // Whatever was sent as a token is masked in the record too.
  EXPECT_THAT(Get("/calls").dump(), Not(HasSubstr("not-the-token")));
}

TEST_F(DevCloudOtlpTest, UndecodableRequestIsInvalidAndUnknownFieldsAreKeptAsSent) {
  // Field 1 (resource_spans) announced as a varint: a wrong wire type.
  auto bad = Export(Signal::kTraces, std::string("\x08\x01", 2));
  EXPECT_EQ(bad.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // A span name that is not UTF-8.
  col_trace::ExportTraceServiceRequest req;
  req.add_resource_spans()->add_scope_spans()->add_spans()->set_name("ok");
  std::string bytes = req.SerializeAsString();
  bytes.replace(bytes.find("ok"), 2, "\xff\xfe");
  EXPECT_EQ(Export(Signal::kTraces, bytes).status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // Field 99 is no field of the request: kept, byte for byte.
  std::string unknown = Traces(1) + std::string("\x9a\x06\x03xyz", 6);
  ASSERT_TRUE(Export(Signal::kTraces, unknown).status.ok());
  nlohmann::json received = Get("/otlp/received?signal=traces");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["raw_base64"], base::Base64Encode(unknown));
  EXPECT_EQ(Get("/otlp/stats")["traces"]["refused"]["InvalidArgument"], 2);

  // An empty request is a valid one.
  EXPECT_TRUE(Export(Signal::kLogs, "").status.ok());
  EXPECT_EQ(Get("/otlp/received?signal=logs")[0]["items"], 0);
}

TEST_F(DevCloudOtlpTest, FaultsAskForARetryOrRejectPartOfTheRequest) {
  cloud_.Post("/fault", {{"method", "Export"},
                         {"codes", {"Unavailable", "ResourceExhausted"}},
                         {"retry_after_ms", 1500}});
  auto first = Export(Signal::kTraces, Traces(2));
  EXPECT_EQ(first.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(otel::RetryDelay(first.status), std::chrono::milliseconds(1500));
  auto second = Export(Signal::kLogs, Logs(1));
  EXPECT_EQ(second.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(otel::RetryDelay(second.status), std::chrono::milliseconds(1500));
  EXPECT_TRUE(Export(Signal::kTraces, Traces(2)).status.ok());

  // One service's full path: only its calls take the fault.
  cloud_.Post("/fault", {{"method", std::string(otel::ExportMethod(Signal::kMetrics))},
                         {"partial_success", {{"rejected", 3}, {"error_message", "too old"}}}});
  ASSERT_TRUE(Export(Signal::kTraces, Traces(1)).status.ok());
  auto partial = Export(Signal::kMetrics, Metrics(5));
  ASSERT_TRUE(partial.status.ok()) << partial.status.error_message();
  col_metrics::ExportMetricsServiceResponse resp;
  ASSERT_TRUE(resp.ParseFromString(partial.response));
  EXPECT_EQ(resp.partial_success().rejected_data_points(), 3);
  EXPECT_EQ(resp.partial_success().error_message(), "too old");

  nlohmann::json stats = Get("/otlp/stats");
  EXPECT_EQ(stats["traces"]["requests"], 2);
  EXPECT_EQ(stats["traces"]["refused"]["Unavailable"], 1);
  EXPECT_EQ(stats["logs"]["refused"]["ResourceExhausted"], 1);
  EXPECT_EQ(stats["metrics"]["rejected_items"], 3);
  EXPECT_EQ(Get("/otlp/received?signal=metrics")[0]["rejected_items"], 3);
  nlohmann::json calls = Get("/calls?method=Export");
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0]["fault"], "Unavailable");
  EXPECT_EQ(calls[0]["retry_after_ms"], 1500);
  EXPECT_EQ(calls[4]["partial_success"]["rejected"], 3);
}

TEST_F(DevCloudOtlpTest, ADelayedAnswerEndsWithTheCallersDeadline) {
  cloud_.Post("/fault", {{"method", "Export"}, {"delay_ms", 60000}});
  auto r = Export(Signal::kTraces, Traces(1), {.timeout = std::chrono::milliseconds(300)});
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(Get("/otlp/received").size(), 0u);
  // The devcloud answers the next call and stops without waiting out the delay (TearDown).
  EXPECT_TRUE(Export(Signal::kTraces, Traces(1)).status.ok());
}

TEST_F(DevCloudOtlpTest, ControlApiRejectsBadOtlpFaultsAndSignals) {
  struct Case {
    const char* name;
    nlohmann::json body;
  };
  const std::vector<Case> cases = {
      {"partial success off OTLP",
       {{"method", "RegisterClient"}, {"partial_success", {{"rejected", 1}}}}},
      {"partial success with a code",
       {{"method", "Export"}, {"code", "Unavailable"}, {"partial_success", {{"rejected", 1}}}}},
      {"negative rejected", {{"method", "Export"}, {"partial_success", {{"rejected", -1}}}}},
      {"retry without a code", {{"method", "Export"}, {"retry_after_ms", 100}}},
      {"negative retry", {{"method", "Export"}, {"code", "Unavailable"}, {"retry_after_ms", -5}}},
  };
  for (const auto& c : cases) {
    auto res = cloud_.Control().Post("/fault", c.body.dump(), "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 400) << c.name << ": " << res->body;
  }
  auto res = cloud_.Control().Get("/otlp/received?signal=spans");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // None was armed.
  EXPECT_TRUE(Export(Signal::kTraces, Traces(1)).status.ok());
}

TEST(DevCloudOtlpCapTest, PastTheCapRequestsAreOnlyCounted) {
  Scratch s;
  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(cloud.Start({"-access-token", kToken, "-otlp-keep-mib", "0"}));
  auto stub = grpc::GenericStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(cloud.grpc_port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kToken);
  ASSERT_TRUE(
      otel::UnaryBytesCall(stub, ctx, otel::ExportMethod(Signal::kTraces), Traces(4)).status.ok());
  auto res = cloud.Control().Get("/otlp/received");
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(res->body).size(), 0u);
  res = cloud.Control().Get("/otlp/stats");
  ASSERT_TRUE(res);
  auto stats = nlohmann::json::parse(res->body);
  EXPECT_EQ(stats["traces"]["items"], 4);
  EXPECT_EQ(stats["traces"]["counted_only"], 1);
  EXPECT_EQ(stats["traces"]["kept"], 0);
  EXPECT_TRUE(cloud.Stop().Success());
}

TEST(DevCloudOtlpTlsTest, ServesExportOverTlsWithGzip) {
  Scratch s;
  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(
      cloud.Start({"-access-token", kToken, "-tls", "-record", s.Path("calls.jsonl")}));
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = s.Read("ca.pem");
  auto stub = grpc::GenericStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(cloud.grpc_port()), grpc::SslCredentials(ssl)));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", std::string("Bearer ") + kToken);
  ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto r = otel::UnaryBytesCall(stub, ctx, otel::ExportMethod(Signal::kLogs), Logs(3));
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  auto res = cloud.Control().Get("/otlp/stats");
  ASSERT_TRUE(res);
  EXPECT_EQ(nlohmann::json::parse(res->body)["logs"]["items"], 3);
  EXPECT_TRUE(cloud.Stop().Success());
}

}  // namespace
}  // namespace orvix
