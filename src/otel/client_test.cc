/*
 * Drives the client against an in-process fake OTLP server. The server records each call's method,
 * metadata and request bytes, and answers with scripted gRPC statuses in order, accepting calls
 * once the script runs out. Helpers point both the endpoint and the pipeline at the server's port
 * in plaintext, return a fixed entity ID, and wrap a serialized request in a Vellum message.
 * NewTestClient cuts the first retry delay to 1 ms so retry cases finish quickly. The tests cover
 * stamping and the bearer header, local mode, entity-ID waits, retry outcomes, state-poll
 * back-off, a missing connection, the endpoint probe and its cache, and diagnostic registration.
 */
#include "otel/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "diag/registry.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otel/testing/fake_otlp_server.h"
#include "vellum/headers.h"

namespace orvix::otel {
namespace {

using ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using testing::FakeOTLPServer;
using ::testing::HasSubstr;

// Shell and quote characters show that the token reaches the authorization header verbatim, with
// no expansion or escaping.
constexpr char kToken[] = "token-$HOME-\"quoted\"-'single'";

// Endpoint and pipeline share the server's port, so the same server serves local and remote
// clients. MaxSendAttempt 3 gives the call counts the failure cases expect.
config::OTEL Config(int port) {
  config::OTEL c;
  c.Endpoint.Host = "127.0.0.1";
  c.Endpoint.Port = port;
  c.Endpoint.DisableTLS = true;
  c.MaxSendAttempt = 3;
  c.Pipeline.Port = port;
  return c;
}

EntityIDGetter Entity(std::string id) {
  return [id](const base::Context&) -> base::Result<std::string> { return id; };
}

// The content-type header says trace even for metrics and logs requests. The client takes the
// signal from the Send method it is called through and parses only the payload.
vellum::VellumMessage Message(const google::protobuf::Message& req) {
  vellum::VellumMessage m;
  m.Headers.AppendValue(vellum::kContentType, vellum::kOtelTrace);
  m.Message = vellum::Payload(req.SerializeAsString());
  return m;
}

// EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void.
std::shared_ptr<Client> NewTestClient(const FakeOTLPServer& server, bool local,
                                      EntityIDGetter entity = Entity("entity-1"),
                                      std::string token = kToken) {
  auto cfg = Config(server.port());
  auto conn = NewConn(local, cfg);
  EXPECT_TRUE(conn.has_value());
  return Client::NewClient(cfg, local, *conn, std::move(entity), std::move(token),
                           {.first_retry_delay = std::chrono::milliseconds(1)});
}

// A missing key gives an empty string, so a test can check that a header is absent with plain
// equality.
std::string Metadata(const FakeOTLPServer::Call& call, const std::string& key) {
  auto it = call.metadata.find(key);
  return it == call.metadata.end() ? "" : it->second;
}

// The first resource carries a stale ID and the second has no attributes at all; both must end
// with exactly one ID, the getter's.
TEST(ClientTest, StampsEveryResourceOnceAndSendsTheAccessToken) {
  FakeOTLPServer server;
  auto client = NewTestClient(server, false);
  ExportTraceServiceRequest req;
  auto* first = req.add_resource_spans();
  // A stale identifier is replaced, not joined by a second one.
  auto* stale = first->mutable_resource()->add_attributes();
  stale->set_key(kEntityIDAttribute);
  stale->mutable_value()->set_string_value("stale");
  first->add_scope_spans()->add_spans()->set_name("a");
  req.add_resource_spans()->add_scope_spans()->add_spans()->set_name("b");

  ASSERT_TRUE(client->SendTrace(base::Context::Background(), Message(req)));

  auto calls = server.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, ExportMethod(Signal::kTraces));
  EXPECT_EQ(Metadata(calls[0], "authorization"), std::string("Bearer ") + kToken);
  ExportTraceServiceRequest got;
  ASSERT_TRUE(got.ParseFromString(calls[0].request));
  ASSERT_EQ(got.resource_spans_size(), 2);
  for (const auto& rs : got.resource_spans()) {
    int ids = 0;
    for (const auto& kv : rs.resource().attributes()) ids += kv.key() == kEntityIDAttribute;
    EXPECT_EQ(ids, 1);
    EXPECT_EQ(StringAttribute(rs.resource(), kEntityIDAttribute), "entity-1");
  }
  // The single export call succeeded, so both counters read 1.
  EXPECT_EQ(client->Sending(), 1u);
  EXPECT_EQ(client->Sent(), 1u);
}

TEST(ClientTest, LocalModeTalksPlaintextToThePipelineWithoutAToken) {
  FakeOTLPServer server;
  auto client = NewTestClient(server, true);
  ASSERT_TRUE(client->SendTrace(base::Context::Background(), Message(ExportTraceServiceRequest())));
  ASSERT_EQ(server.CallCount(), 1u);
  EXPECT_EQ(Metadata(server.Calls()[0], "authorization"), "");
}

// The getter blocks until the 50 ms context ends, then fails. Its error passes straight out of
// SendTrace, and no call reaches the server.
TEST(ClientTest, WaitsForTheEntityIDUntilTheContextEnds) {
  FakeOTLPServer server;
  auto client = NewTestClient(server, false, [](const base::Context& ctx) {
    ctx.Wait();
    return base::Result<std::string>(base::DeadlineExceeded());
  });
  ExportTraceServiceRequest req;
  req.add_resource_spans();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  base::CancelOnExit release(cancel);
  auto s = client->SendTrace(ctx, Message(req));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("deadline"));
  EXPECT_EQ(server.CallCount(), 0u);
}

// Each case is traced through the retry path. With a missing token, no call is made. One
// UNAVAILABLE then the default accept gives 2 calls and success. INVALID_ARGUMENT stops after 1
// call. Three UNAVAILABLE answers use up MaxSendAttempt 3.
TEST(ClientTest, FailuresOfTheSend) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<FakeOTLPServer::Answer> answers;
    bool ok;
    size_t calls;
    const char* error;
  } cases[] = {
      {"missing token", "", {}, false, 0, "setting authorization token failed: missing token"},
      {"unavailable then accepted",
       kToken,
       {{grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")}},
       true,
       2,
       ""},
      {"invalid argument is final",
       kToken,
       {{grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad")}},
       false,
       1,
       "InvalidArgument"},
      {"attempts run out",
       kToken,
       {{grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")},
        {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")},
        {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")}},
       false,
       3,
       "Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOTLPServer server;
    // Answers are used one per call, in order; calls beyond the script are accepted.
    server.Script(c.answers);
    auto client = NewTestClient(server, false, Entity("e"), c.token);
    auto s =
        client->SendMetrics(base::Context::Background(), Message(ExportMetricsServiceRequest()));
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
    }
    EXPECT_EQ(server.CallCount(), c.calls);
  }
}

// A clock whose sleeps return at once and are recorded; after `n` of them it ends the context, as
// a caller giving up would.
class CountingClock : public base::InstantClock {
 public:
  CountingClock(size_t n, base::CancelFunc* cancel) : n_(n), cancel_(cancel) {}
  // Sleeps() already counts the current sleep, so with n = 5 the first four sleeps return true and
  // the fifth ends the context.
  bool SleepFor(base::Duration d, std::stop_token st) override {
    if (!base::InstantClock::SleepFor(d, st)) return false;
    if (Sleeps().size() < n_) return true;
    (*cancel_)();
    return false;
  }

 private:
  size_t n_;
  base::CancelFunc* cancel_;
};

TEST(ClientTest, AConnectionThatStaysDownIsLookedAtLessAndLessOften) {
  // Nothing listens on the port: the channel fails to connect and waits to try again.
  int port = 0;
  {
    FakeOTLPServer gone;
    port = gone.port();
  }
  auto cfg = Config(port);
  auto conn = NewConn(false, cfg);
  ASSERT_TRUE(conn.has_value());
  auto channel = *conn;
  auto state = channel->GetState(true);
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
  // GetState(true) starts connecting; the loop waits at most 10 s for the closed port to put the
  // channel into TRANSIENT_FAILURE, so the client's state poll never sees READY.
  while (state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         channel->WaitForStateChange(state, deadline)) {
    state = channel->GetState(true);
  }
  ASSERT_EQ(state, GRPC_CHANNEL_TRANSIENT_FAILURE);
  auto client = Client::NewClient(cfg, false, channel, Entity("e"), kToken,
                                  {.state_poll = std::chrono::milliseconds(15),
                                   .max_state_poll = std::chrono::milliseconds(100)});

  base::CancelFunc cancel;
  CountingClock clock(5, &cancel);
  auto [ctx, c] = base::WithCancel(base::Context::Background(clock));
  // The clock needs the cancel function, but WithCancel needs a context built on that clock, so
  // cancel is filled in afterwards through the pointer.
  cancel = c;
  auto s = client->SendMetrics(ctx, Message(ExportMetricsServiceRequest()));
  ASSERT_FALSE(s);
  using std::chrono::milliseconds;
  // The pauses double from 15 ms to the 100 ms cap: 15, 30, 60, then min(120, 100) = 100, and 100
  // again. The fifth pause ends the context, so no call is ever made.
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{milliseconds(15), milliseconds(30),
                                                         milliseconds(60), milliseconds(100),
                                                         milliseconds(100)}));
}

TEST(ClientTest, WithoutAConnectionNothingIsSent) {
  // A default config has an empty endpoint host, so NewConn returns a null channel without error.
  config::OTEL cfg;
  auto conn = NewConn(false, cfg);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(*conn, nullptr) << "no endpoint host: export is off";
  auto client = Client::NewClient(cfg, false, nullptr, Entity("e"), kToken);
  auto s = client->SendLogs(base::Context::Background(), Message(ExportTraceServiceRequest()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "not connected error");
  EXPECT_EQ(client->GetConnectionStateString(), "SHUTDOWN");
}

TEST(ClientTest, EndpointCheckCountsAnInvalidArgumentAnswerAsReachable) {
  FakeOTLPServer server;
  auto client = NewTestClient(server, false);
  // First probe: INVALID_ARGUMENT gives true. Second: UNAUTHENTICATED gives false. Third: the
  // script is used up, the server accepts, and the result is true.
  server.Script({{grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty")},
                 {grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no")}});
  EXPECT_TRUE(client->EndpointAccess());
  EXPECT_FALSE(client->EndpointAccess());
  EXPECT_TRUE(client->EndpointAccess());
  ExportMetricsServiceRequest probe;
  ASSERT_TRUE(probe.ParseFromString(server.Calls()[0].request));
  EXPECT_EQ(probe.resource_metrics(0).scope_metrics(0).scope().name(),
            "otel-ingestion-endpoint-connectivity-test");
}

TEST(ClientTest, EndpointAccessEntryReusesACheckWhileFresh) {
  FakeOTLPServer server;
  // A fake clock lets the test step exactly to the freshness boundary without waiting.
  base::FakeClock clock;
  auto cfg = Config(server.port());
  auto conn = NewConn(false, cfg);
  ASSERT_TRUE(conn.has_value());
  auto client = Client::NewClient(
      cfg, false, *conn, Entity("e"), kToken,
      {.endpoint_check_freshness = std::chrono::seconds(5), .clock = &clock});
  server.Script({{grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no")},
                 {grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "empty")}});
  EXPECT_FALSE(client->RecentEndpointAccess());
  clock.Advance(std::chrono::milliseconds(4999));
  // Only 4999 ms have passed, which is under the 5 s freshness, so the false answer is reused and
  // no second call is made.
  EXPECT_FALSE(client->RecentEndpointAccess());
  EXPECT_EQ(server.CallCount(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  // At exactly 5 s the answer is no longer fresh, since freshness requires strictly less than 5 s.
  // A new probe gets INVALID_ARGUMENT and returns true.
  EXPECT_TRUE(client->RecentEndpointAccess());
  EXPECT_EQ(server.CallCount(), 2u);
  // The entry the diagnostic endpoint shows is the reused answer.
  bool shown = false;
  // Collecting agent info goes through the Info provider to RecentEndpointAccess. The answer is
  // still fresh, so the call count stays at 2.
  for (const auto& e : diag::CollectDataEntries(diag::kCategoryAgentInfo)) {
    if (e.Name == "otel_endpoint_access") shown = e.Value.get<bool>();
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(server.CallCount(), 2u);
  // Each check is an export call in the counters.
  EXPECT_EQ(client->Sending(), 2u);
}

TEST(ClientTest, OnlyTheRemoteClientRegistersItsEntries) {
  FakeOTLPServer server;
  // The registry is shared by every test in the process, so entries are counted by name and
  // compared to a baseline.
  auto count = [](int category, const std::string& name) {
    int n = 0;
    for (const auto& e : diag::CollectDataEntries(category)) n += e.Name == name;
    return n;
  };
  const int before = count(diag::kCategoryStatistics, "otel_client_messages_sent");
  auto local = NewTestClient(server, true);
  EXPECT_EQ(count(diag::kCategoryStatistics, "otel_client_messages_sent"), before);
  auto remote = NewTestClient(server, false);
  EXPECT_EQ(count(diag::kCategoryStatistics, "otel_client_messages_sent"), before + 1);
  // Exactly one entry, because providers whose clients have been destroyed return no entries.
  EXPECT_EQ(count(diag::kCategoryAgentInfo, "otel_endpoint_access"), 1);
}

}  // namespace
}  // namespace orvix::otel
