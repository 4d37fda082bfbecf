/*
 * Drives a live Pipeline end to end: raw OTLP bytes go over a loopback gRPC generic stub to its
 * receiver, and a FakeOTLPServer, cloud_, records what the exporter delivers. The fixture's
 * Defaults shortens every timer and fixes the memory inputs, Start builds the pipeline and a
 * channel to its port, Send posts one request, and CloudTraces, CloudSpans and Eventually read and
 * poll what reached cloud_. Start must run before Send; each test calls entity_.Set before or
 * after Start to choose whether export can proceed. The last test calls Gunzip directly with
 * tampered gzip trailers.
 */
#include "otel/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otel/rpc.h"
#include "otel/testing/fake_otlp_server.h"

namespace orvix::otel::pipeline {
namespace {

using ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using testing::FakeOTLPServer;
using ::testing::HasSubstr;

// An entity identifier that is unknown until Set.
class Entity {
 public:
  // The returned getter blocks its caller until Set supplies a non-empty id or the context's token
  // is cancelled, and then returns ContextCanceled; tests use this to keep the stamping stage
  // waiting.
  EntityIDGetter Getter() {
    return [this](const base::Context& ctx) -> base::Result<std::string> {
      std::unique_lock lock(mu_);
      // A wait with a stop token returns the predicate's value, so false means cancellation came
      // while the id was still empty.
      if (!cv_.wait(lock, ctx.token(), [this] { return !id_.empty(); })) {
        return base::ContextCanceled();
      }
      return id_;
    };
  }
  // The store and notify_all happen under the mutex, so a waiter cannot test the predicate between
  // them and miss the wake-up; a later Set replaces the id for later calls.
  void Set(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string id_;
};

// Builds `entries` resource entries, each with one scope holding `spans` spans named `name`;
// Spans(3, 2) carries 6 spans in 3 entries.
ExportTraceServiceRequest Spans(int entries, int spans, std::string name = "span") {
  ExportTraceServiceRequest req;
  for (int e = 0; e < entries; ++e) {
    auto* ss = req.add_resource_spans()->add_scope_spans();
    for (int s = 0; s < spans; ++s) ss->add_spans()->set_name(name);
  }
  return req;
}

class PipelineTest : public ::testing::Test {
 protected:
  Settings Defaults() {
    Settings s;
    // Port 0 lets the system pick a free port, read back through port().
    s.receiver.port = 0;
    s.exporter_host = "127.0.0.1";
    s.exporter_port = cloud_.port();
    s.exporter.insecure = true;
    // A 10 ms backoff and 5 ms batch timeout keep exports well inside Eventually's polling window.
    s.exporter.initial_backoff = std::chrono::milliseconds(10);
    s.batch.timeout = std::chrono::milliseconds(5);
    // Memory total and cgroup limit are given so the limits follow memory_budget_mib rather than
    // the test host.
    s.mem_total = uint64_t{64} << 30;
    s.cgroup_limit = std::nullopt;
    s.override_hostname = "override-host";
    s.version = "9.9.9";
    s.stop_timeout = std::chrono::seconds(2);
    return s;
  }
  void Start(Settings s) {
    auto p = Pipeline::New(
        std::move(s), [] { return base::Result<std::string>("access-token"); }, entity_.Getter());
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    pipeline_ = std::move(p).value();
    ASSERT_NE(pipeline_->port(), 0);
    grpc::ChannelArguments args;
    // Lifting the client's send limit lets oversized requests reach the receiver, so its own limit
    // is what refuses them.
    args.SetMaxSendMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(pipeline_->port()),
                                         grpc::InsecureChannelCredentials(), args);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }
  // With gzip on the call, the receiver gets the compressed bytes, since it turns gRPC's
  // decompression off and inflates them itself under its request limit.
  grpc::Status Send(Signal s, const std::string& bytes, bool gzip = false) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    return UnaryBytesCall(*stub_, ctx, ExportMethod(s), bytes).status;
  }
  // Every span that reached the cloud, by its resource.
  std::vector<ExportTraceServiceRequest> CloudTraces() {
    std::vector<ExportTraceServiceRequest> out;
    for (const auto& c : cloud_.Calls()) {
      if (c.method != ExportMethod(Signal::kTraces)) continue;
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(c.request));
    }
    return out;
  }
  int64_t CloudSpans() {
    int64_t n = 0;
    for (const auto& r : CloudTraces()) {
      for (const auto& rs : r.resource_spans()) {
        for (const auto& ss : rs.scope_spans()) n += ss.spans_size();
      }
    }
    return n;
  }
  // Polls every 10 ms up to 1000 times, about ten seconds, then evaluates once more so a predicate
  // that turned true on the last wait still passes.
  bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000 && !pred(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  FakeOTLPServer cloud_;
  Entity entity_;
  std::unique_ptr<Pipeline> pipeline_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

TEST_F(PipelineTest, StampsEveryResourceAndCountsEachEntryForItsOwnInstance) {
  entity_.Set("entity-42");
  Start(Defaults());
  ExportTraceServiceRequest req = Spans(3, 2);
  // Entries 0 and 1 name the same plugin with different instances; entry 2 has a forged entity id
  // and no plugin id.
  SetStringAttribute(*req.mutable_resource_spans(0)->mutable_resource(), kPluginIDAttribute, "p");
  SetStringAttribute(*req.mutable_resource_spans(0)->mutable_resource(), kInstanceIDAttribute,
                     "one");
  SetStringAttribute(*req.mutable_resource_spans(1)->mutable_resource(), kPluginIDAttribute, "p");
  SetStringAttribute(*req.mutable_resource_spans(1)->mutable_resource(), kInstanceIDAttribute,
                     "two");
  SetStringAttribute(*req.mutable_resource_spans(2)->mutable_resource(), kEntityIDAttribute,
                     "forged");
  ASSERT_TRUE(Send(Signal::kTraces, req.SerializeAsString()).ok());
  ASSERT_TRUE(Eventually([&] { return CloudSpans() == 6; }));

  for (const auto& r : CloudTraces()) {
    for (const auto& rs : r.resource_spans()) {
      int ids = 0;
      // Counting keys rather than reading one shows the forged id was replaced, not kept beside
      // the agent's.
      for (const auto& kv : rs.resource().attributes()) ids += kv.key() == kEntityIDAttribute;
      EXPECT_EQ(ids, 1);
      EXPECT_EQ(StringAttribute(rs.resource(), kEntityIDAttribute), "entity-42");
      EXPECT_EQ(StringAttribute(rs.resource(), kHostNameOverrideAttribute), "override-host");
    }
  }
  auto calls = cloud_.Calls();
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer access-token");
  // Counts are per entry, not per span: instance "one" sent 2 spans yet counts 1, and entry 2,
  // with no plugin id, is not counted at all.
  EXPECT_EQ(pipeline_->counters(Signal::kTraces).GetAll(),
            (Counters::Snapshot{{"p", {{"one", 1}, {"two", 1}}}}));
  // Received counts spans: 3 entries × 2 spans = 6.
  EXPECT_EQ(pipeline_->stats().received(Signal::kTraces), 6);
  ASSERT_TRUE(Eventually([&] { return pipeline_->stats().exported(Signal::kTraces) == 6; }));
  // BytesHeld falls to 0 only once the export has finished, so it is polled as well.
  EXPECT_TRUE(Eventually([&] { return pipeline_->BytesHeld() == 0; }));
}

TEST_F(PipelineTest, RefusesBadInputAndForwardsNothing) {
  entity_.Set("e");
  Start(Defaults());
  // A 5 MiB span name makes the plain request exceed the limit the "over 4 MiB" case names; 64 MiB
  // of one repeated byte compresses under that limit but inflates past it.
  std::string huge_span = Spans(1, 1, std::string(5 << 20, 'x')).SerializeAsString();
  std::string zeros_span = Spans(1, 1, std::string(64 << 20, 'a')).SerializeAsString();
  struct Case {
    const char* name;
    Signal signal;
    std::string bytes;
    bool gzip;
    grpc::StatusCode code;
    Refusal counted;
  } cases[] = {
      {"malformed", Signal::kLogs, "\x0a\x05\x01", false, grpc::StatusCode::INVALID_ARGUMENT,
       Refusal::kInvalid},
      {"bad UTF-8", Signal::kTraces, Spans(1, 1, "bad \xc3\x28").SerializeAsString(), false,
       grpc::StatusCode::INVALID_ARGUMENT, Refusal::kInvalid},
      {"wrong wire type", Signal::kMetrics, "\x08\x01", false, grpc::StatusCode::INVALID_ARGUMENT,
       Refusal::kInvalid},
      {"over 4 MiB", Signal::kTraces, huge_span, false, grpc::StatusCode::RESOURCE_EXHAUSTED,
       Refusal::kTooLarge},
      {"gzip bomb", Signal::kTraces, zeros_span, true, grpc::StatusCode::RESOURCE_EXHAUSTED,
       Refusal::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = Send(c.signal, c.bytes, c.gzip);
    EXPECT_EQ(s.error_code(), c.code) << s.error_message();
  }
  // Each invalid case is counted once under its own signal.
  EXPECT_EQ(pipeline_->stats().refused(Signal::kLogs, Refusal::kInvalid), 1);
  EXPECT_EQ(pipeline_->stats().refused(Signal::kTraces, Refusal::kInvalid), 1);
  EXPECT_EQ(pipeline_->stats().refused(Signal::kMetrics, Refusal::kInvalid), 1);
  // The oversized plain request is refused by gRPC's own limit; the bomb by the inflater.
  EXPECT_EQ(pipeline_->stats().refused(Signal::kTraces, Refusal::kTooLarge), 1);

  grpc::ClientContext ctx;
  auto unknown = UnaryBytesCall(*stub_, ctx, "/opentelemetry.Other/Export", "");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // An empty request is fine and sends nothing.
  EXPECT_TRUE(Send(Signal::kTraces, "").ok());
  // Gives the pipeline time to export anything before checking that nothing was exported or held.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cloud_.CallCount(), 0u);
  EXPECT_EQ(pipeline_->BytesHeld(), 0u);
}

TEST_F(PipelineTest, ForwardsUnknownFieldsByteForByte) {
  entity_.Set("e");
  Start(Defaults());
  // Field 99 of a span and field 42 of the request: unknown here, kept as they came.
  const std::string in_span = std::string("\x9a\x06\x04") + "abcd";
  const std::string top = std::string("\xd2\x02\x03") + "xyz";
  ExportTraceServiceRequest req = Spans(1, 1);
  std::string span = req.resource_spans(0).scope_spans(0).spans(0).SerializeAsString() + in_span;
  // The span, its scope and the entry are wrapped by hand, each as a tag byte, a one-byte length
  // and the content, so the unknown bytes go out exactly as written; each layer must stay under
  // 128 bytes for one length byte to hold its size.
  std::string scope = std::string("\x12") + static_cast<char>(span.size()) + span;
  std::string entry = std::string("\x12") + static_cast<char>(scope.size()) + scope;
  std::string bytes = std::string("\x0a") + static_cast<char>(entry.size()) + entry + top;
  ASSERT_TRUE(Send(Signal::kTraces, bytes).ok());
  ASSERT_TRUE(Eventually([&] { return cloud_.CallCount() == 1; }));
  const std::string got = cloud_.Calls()[0].request;
  // Finding both unknown sequences in the exported request shows the pipeline rewrote the resource
  // around them without losing them.
  EXPECT_NE(got.find(in_span), std::string::npos);
  EXPECT_NE(got.find(top), std::string::npos);
}

TEST_F(PipelineTest, HoldsDataUntilTheEntityIDIsKnownWithoutDelayingTheSender) {
  Start(Defaults());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Send(Signal::kTraces, Spans(1, 2).SerializeAsString()).ok());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing is exported before Set, yet all three senders got OK and their data sits in the
  // budget.
  EXPECT_EQ(cloud_.CallCount(), 0u);
  EXPECT_GT(pipeline_->BytesHeld(), 0u);
  entity_.Set("late");
  ASSERT_TRUE(Eventually([&] { return CloudSpans() == 6; }));
  for (const auto& r : CloudTraces()) {
    // Each export's first entry carries the id set late, so held data is stamped once the id is
    // known.
    EXPECT_EQ(StringAttribute(r.resource_spans(0).resource(), kEntityIDAttribute), "late");
  }
}

TEST_F(PipelineTest, RefusesAboveTheSoftLimitAndDeliversEverythingAcknowledged) {
  Settings s = Defaults();
  s.memory_budget_mib = 2;  // 1 MiB hard, 0.4 MiB soft
  Start(s);
  // Each request holds 100 spans of 1000 bytes, about 100 KB, so a few cross the 0.4 MiB soft
  // limit while the unset entity id lets nothing leave.
  const std::string request = Spans(1, 100, std::string(1000, 'q')).SerializeAsString();
  int acknowledged = 0;
  grpc::Status refused;
  // Sending stops at the first refusal, after at most 20 tries.
  for (int i = 0; i < 20 && refused.ok(); ++i) {
    grpc::Status st = Send(Signal::kTraces, request);
    if (st.ok()) {
      ++acknowledged;
    } else {
      refused = st;
    }
  }
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The UNAVAILABLE refusal carries a retry delay, the receiver's memory_retry_delay.
  EXPECT_TRUE(RetryDelay(refused).has_value());
  EXPECT_LE(pipeline_->BytesHeld(), pipeline_->limits().hard);
  // Exactly one refusal is counted because the loop ends at it.
  EXPECT_EQ(pipeline_->stats().refused(Signal::kTraces, Refusal::kMemoryLimit), 1);
  entity_.Set("e");
  // Every acknowledged request is delivered, acknowledged × 100 spans, once the id is set.
  ASSERT_TRUE(Eventually([&] { return CloudSpans() == acknowledged * 100; }));
  EXPECT_TRUE(Send(Signal::kTraces, request).ok()) << "room again once exported";
}

TEST_F(PipelineTest, StopExportsWhatItHoldsThenCountsWhatIsLeft) {
  entity_.Set("e");
  Settings s = Defaults();
  s.batch.timeout = std::chrono::hours(1);  // only the stop sends it
  Start(s);
  // One log record, kept in the batch by the hour-long timeout until Stop flushes it.
  ASSERT_TRUE(Send(Signal::kLogs,
                   [] {
                     ExportLogsServiceRequest r;
                     r.add_resource_logs()->add_scope_logs()->add_log_records();
                     return r.SerializeAsString();
                   }())
                  .ok());
  // Stop returns only the receiver's start error, so success here means it started; the single
  // cloud call is the flush.
  ASSERT_TRUE(pipeline_->Stop());
  EXPECT_EQ(cloud_.CallCount(), 1u);
  EXPECT_EQ(pipeline_->stats().exported(Signal::kLogs), 1);
  // After Stop the receiver no longer accepts, so even an empty request is refused.
  EXPECT_EQ(Send(Signal::kLogs, "").error_code(), grpc::StatusCode::UNAVAILABLE)
      << "no longer accepting";

  // A cloud that stays down: the rest is dropped at the stop timeout and counted.
  FakeOTLPServer down;
  // Scripted UNAVAILABLE answers make every retry fail, 10 ms apart, until Stop's 300 ms timeout
  // cancels the export.
  std::vector<FakeOTLPServer::Answer> refusals(100,
                                               {grpc::Status(grpc::StatusCode::UNAVAILABLE, "")});
  down.Script(refusals);
  s.exporter_port = down.port();
  s.batch.timeout = std::chrono::milliseconds(1);
  s.stop_timeout = std::chrono::milliseconds(300);
  // The first pipeline is destroyed before Start replaces pipeline_, channel_ and stub_.
  pipeline_.reset();
  Start(s);
  ASSERT_TRUE(Send(Signal::kTraces, Spans(1, 5).SerializeAsString()).ok());
  // Waiting for the first call ensures the 5 spans are in the exporter, not still batching, when
  // Stop begins.
  ASSERT_TRUE(down.WaitForCalls(1));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(pipeline_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // All 5 spans of the cancelled export are counted as dropped at shutdown and their bytes
  // released.
  EXPECT_EQ(pipeline_->stats().dropped(Signal::kTraces, Drop::kShutdown), 5);
  EXPECT_EQ(pipeline_->BytesHeld(), 0u);
}

TEST_F(PipelineTest, APortInUseStillCreatesThePipelineAndStopReportsIt) {
  // Binds and listens on a system-chosen loopback port so the receiver's bind to it fails; the
  // receiver turns port reuse off and cannot share it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Settings s = Defaults();
  s.receiver.port = ntohs(addr.sin_port);
  auto p = Pipeline::New(
      s, [] { return base::Result<std::string>("t"); }, entity_.Getter());
  ASSERT_TRUE(p.has_value());
  // New still succeeded; port 0 shows the receiver did not start.
  EXPECT_EQ((*p)->port(), 0);
  auto stopped = (*p)->Stop();
  // Stop reports the bind error that New only logged.
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Text(), HasSubstr("listen on 127.0.0.1:"));
  ::close(fd);

  // A failing token getter does fail New, with the getter's error behind the "failed to get access
  // token" prefix.
  auto no_token = Pipeline::New(
      Defaults(), [] { return base::Result<std::string>(base::Error("none")); }, entity_.Getter());
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().Text(), "failed to get access token: none");
}

TEST_F(PipelineTest, TheCounterReceiverReportsTotalsPerInstance) {
  entity_.Set("e");
  Settings s = Defaults();
  // A tick before the logs arrive has nothing to report; a later one has, on a loaded machine too.
  s.counter_initial_delay = std::chrono::milliseconds(20);
  // With a 300 ms interval, a tick after the logs arrive comes soon even if earlier ones found
  // nothing.
  s.counter_interval = std::chrono::milliseconds(300);
  Start(s);
  ExportLogsServiceRequest logs;
  for (int i = 0; i < 2; ++i) {
    auto* rl = logs.add_resource_logs();
    SetStringAttribute(*rl->mutable_resource(), kPluginIDAttribute, "acme");
    SetStringAttribute(*rl->mutable_resource(), kInstanceIDAttribute, "web");
    rl->add_scope_logs()->add_log_records();
  }
  ASSERT_TRUE(Send(Signal::kLogs, logs.SerializeAsString()).ok());
  ExportMetricsServiceRequest counted;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& c : cloud_.Calls()) {
      // The first metrics call that parses ends the poll and stays in counted.
      if (c.method == ExportMethod(Signal::kMetrics) && counted.ParseFromString(c.request)) {
        return true;
      }
    }
    return false;
  }));
  // Ticks close together may share one export: each reports the same totals.
  ASSERT_GE(counted.resource_metrics_size(), 1);
  for (const auto& rm : counted.resource_metrics()) {
    // Counter resources carry the literal keys "plugin.id" and "instance.id" plus the stamped
    // entity id.
    EXPECT_EQ(StringAttribute(rm.resource(), "plugin.id"), "acme");
    EXPECT_EQ(StringAttribute(rm.resource(), "instance.id"), "web");
    EXPECT_EQ(StringAttribute(rm.resource(), kEntityIDAttribute), "e");
    const auto& metric = rm.scope_metrics(0).metrics(0);
    EXPECT_EQ(rm.scope_metrics(0).scope().version(), "9.9.9");
    EXPECT_EQ(metric.name(), "zolt.orvix.plugin.logs.count");
    EXPECT_TRUE(metric.sum().is_monotonic());
    // Two entries from acme/web with one record each total 2, matching per-entry counting.
    EXPECT_EQ(metric.sum().data_points(0).as_int(), 2);
  }
}

// Compresses in one deflate call: window bits 16 + MAX_WBITS ask zlib for a gzip wrapper, and
// deflateBound sizes the output so Z_FINISH completes at once; out is then trimmed to total_out.
std::string GzipOf(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The output is sized from the member's trailer, which the sender controls: a trailer that lies
// must neither pass nor lift the limit.
TEST(GunzipTest, TrailerSizeIsOnlyAHint) {
  const std::string content = std::string(200000, 'z') + "end";
  const std::string honest = GzipOf(content);
  // Overwrites the last four bytes, the gzip trailer's little-endian ISIZE, with a claimed length,
  // leaving the data and CRC untouched.
  auto claiming = [&](uint32_t size) {
    std::string g = honest;
    for (int i = 0; i < 4; ++i) g[g.size() - 4 + i] = static_cast<char>(size >> (8 * i));
    return g;
  };
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    grpc::StatusCode code;
  } cases[] = {
      {"honest", honest, 1 << 20, grpc::StatusCode::OK},
      {"claims 1 byte", claiming(1), 1 << 20, grpc::StatusCode::INVALID_ARGUMENT},
      {"claims 4 GiB", claiming(0xffffffff), 1 << 20, grpc::StatusCode::INVALID_ARGUMENT},
      {"over the limit", honest, 100000, grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"truncated", honest.substr(0, honest.size() - 6), 1 << 20,
       grpc::StatusCode::INVALID_ARGUMENT},
  };
  // zlib checks ISIZE against the real length at the stream's end, so a false claim, small or
  // huge, is a data error, and a huge one reserves at most min(limit, 16 × input). Inflating
  // 200003 bytes against a 100000 limit is RESOURCE_EXHAUSTED; dropping 6 of the 8 trailer bytes
  // leaves the stream unfinished, INVALID_ARGUMENT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(Gunzip(c.in, c.limit, out).error_code(), c.code);
    // Gunzip clears out on every failure, so only OK yields the content.
    EXPECT_EQ(out, c.code == grpc::StatusCode::OK ? content : "");
  }
}

}  // namespace
}  // namespace orvix::otel::pipeline
