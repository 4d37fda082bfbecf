/*
 * Drives Exporter against a scripted fake OTLP server and a fake clock, so each retry wait is
 * released explicitly and its length is checked. The fixture hands out batches whose bytes are
 * forced into a large budget, which lets each test confirm that every settled batch gave its bytes
 * back. A raw gRPC server with decompression off checks per-call compression, and a table test
 * pins down which status codes are retried.
 */
#include "otel/pipeline/exporter.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "grpcutil/connection.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otel/rpc.h"
#include "otel/testing/fake_otlp_server.h"

namespace orvix::otel::pipeline {
namespace {

using ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse;
using testing::FakeOTLPServer;

class ExporterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Exporter> NewExporter() {
    auto channel = grpcutil::NewConn("127.0.0.1", server_.port(), true, grpc::ChannelArguments());
    EXPECT_TRUE(channel.has_value());
    // Jitter 0 makes every retry wait exactly the nominal back-off, so Pass can advance the fake
    // clock by precise amounts.
    ExporterOptions o{.endpoint = "unused", .insecure = true, .access_token = "tok", .jitter = 0};
    return std::make_unique<Exporter>(o, *channel, stats_, budget_, clock_);
  }
  Batch Take(int64_t items) {
    // Ten bytes per item, so Take(7) is 70 bytes. Force stands in for the reservation made
    // upstream, so Held returns to 0 only if the exporter releases every batch.
    Batch b{.signal = Signal::kTraces, .bytes = std::string(items * 10, 'x'), .items = items};
    budget_.Force(b.bytes.size());
    return b;
  }
  // Lets the exporter's retry wait of `d` pass once it is waiting.
  void Pass(base::Duration d) {
    // Waiting for a sleeper first keeps Advance from happening before the exporter has started its
    // wait.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(d);
  }

  FakeOTLPServer server_;
  base::FakeClock clock_;
  Stats stats_;
  MemoryBudget budget_{{.budget = 1 << 30, .hard = 1 << 29, .soft = 1 << 28}};
};

grpc::Status Refusal(grpc::StatusCode code) { return grpc::Status(code, "refused"); }

TEST_F(ExporterTest, RetriesWhatOTLPCallsRetryableHonouringRetryInfo) {
  // Expected waits: UNAVAILABLE waits the initial 5 s and grows the back-off to 7.5 s.
  // RESOURCE_EXHAUSTED with retry info waits the asked 2 s without growing it. DEADLINE_EXCEEDED
  // then waits 7.5 s, and the fourth call succeeds.
  server_.Script(
      {{Refusal(grpc::StatusCode::UNAVAILABLE)},
       {WithRetryInfo(grpc::StatusCode::RESOURCE_EXHAUSTED, "slow down", std::chrono::seconds(2))},
       {Refusal(grpc::StatusCode::DEADLINE_EXCEEDED)}});
  auto e = NewExporter();
  e->Enqueue(Take(7));
  ASSERT_TRUE(server_.WaitForCalls(1));
  Pass(std::chrono::seconds(5));  // the first back-off
  ASSERT_TRUE(server_.WaitForCalls(2));
  Pass(std::chrono::seconds(2));  // what the server asked for
  ASSERT_TRUE(server_.WaitForCalls(3));
  Pass(std::chrono::milliseconds(7500));  // the back-off grew by half
  ASSERT_TRUE(server_.WaitForCalls(4));
  // Drain's deadline is on the real steady clock, so the fake clock does not affect it.
  ASSERT_TRUE(e->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(stats_.exported(Signal::kTraces), 7);
  EXPECT_EQ(budget_.Held(), 0u);
  auto calls = server_.Calls();
  EXPECT_EQ(calls[0].metadata.find("authorization")->second, "Bearer tok");
}

TEST_F(ExporterTest, DropsWhatRetryingCannotMend) {
  // RESOURCE_EXHAUSTED without retry info is among the permanent codes. Server and stats persist
  // across iterations, so calls and drops are compared with the counts taken before each round.
  for (auto code : {grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::INVALID_ARGUMENT,
                    grpc::StatusCode::RESOURCE_EXHAUSTED, grpc::StatusCode::PERMISSION_DENIED}) {
    SCOPED_TRACE(static_cast<int>(code));
    const size_t before = server_.CallCount();
    const int64_t dropped = stats_.dropped(Signal::kTraces, Drop::kPermanentError);
    server_.Script({{Refusal(code)}});
    auto e = NewExporter();
    e->Enqueue(Take(3));
    ASSERT_TRUE(e->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(server_.CallCount(), before + 1) << "never retried";
    EXPECT_EQ(stats_.dropped(Signal::kTraces, Drop::kPermanentError), dropped + 3);
  }
  EXPECT_EQ(stats_.exported(Signal::kTraces), 0);
}

TEST_F(ExporterTest, CountsWhatAPartialSuccessRejected) {
  ExportTraceServiceResponse partial;
  partial.mutable_partial_success()->set_rejected_spans(2);
  partial.mutable_partial_success()->set_error_message("two spans too old");
  // An OK answer carrying partial_success is not retried; only its rejected count turns into
  // drops.
  server_.Script({{grpc::Status::OK, partial.SerializeAsString()}});
  auto e = NewExporter();
  e->Enqueue(Take(5));
  ASSERT_TRUE(e->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(server_.CallCount(), 1u);
  EXPECT_EQ(stats_.exported(Signal::kTraces), 3);
  EXPECT_EQ(stats_.dropped(Signal::kTraces, Drop::kPartialSuccess), 2);
}

TEST_F(ExporterTest, GivesUpAfterFiveMinutesOfRetries) {
  std::vector<FakeOTLPServer::Answer> down(20, {Refusal(grpc::StatusCode::UNAVAILABLE)});
  server_.Script(down);
  auto e = NewExporter();
  e->Enqueue(Take(4));
  // 5 s growing by half up to 30 s: the 13th failure would wait past five minutes.
  base::Duration delay = std::chrono::seconds(5), elapsed{0};
  // The loop replays the exporter's give-up rule. After 12 waits the elapsed total reaches
  // 275.9375 s (5, 12.5, 23.75, ...), and the next 30 s would pass 300 s, so the 13th call is the
  // last.
  size_t calls = 1;
  while (true) {
    ASSERT_TRUE(server_.WaitForCalls(calls));
    // Breaks before advancing, since at this point the exporter drops the batch instead of
    // waiting.
    if (elapsed + delay > std::chrono::minutes(5)) break;
    Pass(delay);
    elapsed += delay;
    delay = std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(delay * 1.5),
                                     std::chrono::seconds(30));
    ++calls;
  }
  ASSERT_TRUE(e->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(calls, 13u);
  EXPECT_EQ(server_.CallCount(), 13u);
  EXPECT_EQ(stats_.dropped(Signal::kTraces, Drop::kRetriesExhausted), 4);
  EXPECT_EQ(budget_.Held(), 0u);
}

TEST_F(ExporterTest, StopDropsWhatWaitsAndCountsIt) {
  std::vector<FakeOTLPServer::Answer> down(5, {Refusal(grpc::StatusCode::UNAVAILABLE)});
  server_.Script(down);
  auto e = NewExporter();
  // Four 10-item batches on the default two workers: two are sent and sleep before retrying, and
  // two stay queued.
  for (int i = 0; i < 4; ++i) e->Enqueue(Take(10));
  ASSERT_TRUE(server_.WaitForCalls(2));  // two in flight, both waiting to retry
  ASSERT_TRUE(clock_.BlockUntilWaiters(2));
  // Nothing can drain while both retries wait on the fake clock, so this has to time out.
  EXPECT_FALSE(e->Drain(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  // Stop wakes both sleepers, and the two queued batches are taken and dropped too: 4 × 10 = 40
  // shutdown drops.
  e->Stop();
  EXPECT_EQ(server_.CallCount(), 2u) << "at most two exports in flight";
  EXPECT_EQ(stats_.dropped(Signal::kTraces, Drop::kShutdown), 40);
  // After Stop, Enqueue drops at once, which makes 41.
  e->Enqueue(Take(1));
  EXPECT_EQ(stats_.dropped(Signal::kTraces, Drop::kShutdown), 41);
  EXPECT_EQ(budget_.Held(), 0u);
}

// An endpoint that answers every call with OK and keeps the request bodies as they came off the
// wire: gRPC's own decompression is off, so a gzip-compressed body keeps its gzip magic.
class RawBodyServer {
 public:
  RawBodyServer() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    // Without this, the server would inflate gzip bodies before the handler saw them.
    builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels any calls still open.
  ~RawBodyServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(service_.mu);
    return service_.bodies;
  }

 private:
  struct Service final : grpc::CallbackGenericService {
    struct Reactor final : grpc::ServerGenericBidiReactor {
      // Each call gets its own reactor, which reads the single request message.
      explicit Reactor(Service* s) : s_(s) { StartRead(&request_); }
      void OnReadDone(bool ok) override {
        if (ok) {
          std::lock_guard lock(s_->mu);
          // Stored under the service's mutex, because reactors run on gRPC's threads while Bodies
          // is called from the test.
          s_->bodies.push_back(ByteBufferText(request_));
        }
        // Answers OK with an empty body whether or not a request arrived; an empty message has no
        // partial_success, so the exporter counts a full export.
        StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // The reactor owns itself: it is created in CreateReactor and freed when gRPC reports the
      // call done.
      void OnDone() override { delete this; }
      Service* s_;
      grpc::ByteBuffer request_;
      grpc::ByteBuffer response_{nullptr, 0};
    };
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      return new Reactor(this);
    }
    std::mutex mu;
    std::vector<std::string> bodies;
  };
  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

TEST_F(ExporterTest, CompressesWithGzipOnlyWhenAskedWhateverTheChannelDefault) {
  RawBodyServer raw;
  ASSERT_NE(raw.port(), 0);
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip);
    grpc::ChannelArguments args;
    // As the secure cloud channel does.
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    auto channel = grpcutil::NewConn("127.0.0.1", raw.port(), true, args);
    ASSERT_TRUE(channel.has_value());
    ExporterOptions o{.insecure = true, .access_token = "tok", .gzip = gzip, .jitter = 0};
    auto e = std::make_unique<Exporter>(o, *channel, stats_, budget_, clock_);
    // 20 items of 10 bytes each, so the uncompressed body is 200 'x' bytes.
    e->Enqueue(Take(20));
    ASSERT_TRUE(e->Drain(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    const auto bodies = raw.Bodies();
    ASSERT_FALSE(bodies.empty());
    // bodies.back() is this round's body, since one server records both rounds.
    const bool gzipped = bodies.back().rfind("\x1f\x8b", 0) == 0;
    EXPECT_EQ(gzipped, gzip);
    if (!gzip) {
      EXPECT_EQ(bodies.back(), std::string(200, 'x'));
    }
  }
}

TEST(RetryableTest, FollowsOTLP) {
  for (auto code : {grpc::StatusCode::CANCELLED, grpc::StatusCode::DEADLINE_EXCEEDED,
                    grpc::StatusCode::ABORTED, grpc::StatusCode::OUT_OF_RANGE,
                    grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::DATA_LOSS}) {
    EXPECT_TRUE(Retryable(grpc::Status(code, ""))) << static_cast<int>(code);
  }
  for (auto code : {grpc::StatusCode::UNKNOWN, grpc::StatusCode::INVALID_ARGUMENT,
                    grpc::StatusCode::NOT_FOUND, grpc::StatusCode::RESOURCE_EXHAUSTED,
                    grpc::StatusCode::UNAUTHENTICATED, grpc::StatusCode::UNIMPLEMENTED}) {
    EXPECT_FALSE(Retryable(grpc::Status(code, ""))) << static_cast<int>(code);
  }
  // RESOURCE_EXHAUSTED becomes retryable once the status carries a retry delay.
  EXPECT_TRUE(
      Retryable(WithRetryInfo(grpc::StatusCode::RESOURCE_EXHAUSTED, "", std::chrono::seconds(1))));
}

}  // namespace
}  // namespace orvix::otel::pipeline
