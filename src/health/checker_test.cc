/*
 * Tests the health checker against fakes. One fake records plugin requests and can fail them.
 * Another parses each OTLP metrics request and can hang until released or until the send's context
 * is done. The others are a fixed client id, a shared store and manually fired tickers. Each test
 * builds a Checker from Options() and either fires polls through the tickers or feeds statuses
 * through HandleHealthCheckResponse and SetHealthInfo. It then reads the result from the store's
 * cache or from what the fakes recorded, and each fake guards its recordings with its own mutex.
 */
#include "health/checker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/strings.h"
#include "health/test_ticker.h"
#include "log/capture.h"
#include "orvix-client/messages/health_check.pb.h"
#include "vellum/headers.h"

namespace orvix::health {
namespace {

namespace otlp = opentelemetry::proto;
using testing::ManualTickers;

// Dereferences the parse result unchecked, so only ids that are known to parse may be passed here;
// the invalid ids are tested through headers instead.
base::ComponentID P(const char* id) { return *base::ComponentID::Parse(id); }
base::InstanceID I(const char* id) { return *base::InstanceID::Parse(id); }

// The plugin service: records the requests and fails them while told to.
class FakeRequests : public InternalMessageSender {
 public:
  // Records each request as a "plugin/instance" key with its content type (empty when that header
  // is absent) before deciding to fail, so failed requests are counted too.
  base::Status SendMessageToPlugin(const base::Context&, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance) override {
    std::lock_guard lock(mu);
    sent.push_back({plugin.str() + "/" + instance.str(),
                    msg.Headers.GetValue(vellum::kContentType).value_or("")});
    if (fail) return base::Error("cannot send message to instance: it is not connected");
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;
  // Read under mu; tests also set it under mu so the change is seen by whichever thread sends.
  bool fail = false;
};

// The relay's telemetry route.
class FakeMetrics : public sluice::MessageSender {
 public:
  // Each metrics message must carry exactly one header, the OTLP metrics content type, and a
  // payload that parses as an export request.
  base::Status Send(const base::Context& ctx, vellum::VellumMessage msg) override {
    std::unique_lock lock(mu);
    EXPECT_EQ(msg.Headers.GetValue(vellum::kContentType).value_or(""), vellum::kOtelMetrics);
    EXPECT_EQ(msg.Headers.size(), 1u);
    otlp::collector::metrics::v1::ExportMetricsServiceRequest req;
    EXPECT_TRUE(req.ParseFromString(msg.Message.str()));
    // A route that hangs (an unreachable collector) until released or the send is cancelled.
    while (hang && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(5));
    // Recorded only after the wait, so a hung send counts in WaitSent once it is released or its
    // context is done.
    sent.push_back(std::move(req));
    cv.notify_all();
    return {};
  }
  // Waits (briefly) until n metrics were sent.
  bool WaitSent(size_t n) {
    std::unique_lock lock(mu);
    // The predicate form re-checks after spurious wakeups; returns false when fewer than n
    // messages arrived within ten seconds.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() >= n; });
  }
  // Clears hang under the lock and wakes the waiting Send, whose loop would otherwise notice only
  // at its next 5 ms poll.
  void Release() {
    std::lock_guard lock(mu);
    hang = false;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // While true, Send blocks until Release or until the send's context is done.
  bool hang = false;
  std::vector<otlp::collector::metrics::v1::ExportMetricsServiceRequest> sent;
};

struct FixedID : sluice::ClientIDSource {
  std::string ClientID() override { return "client-1"; }
};

class CheckerTest : public ::testing::Test {
 protected:
  // With with_metrics false the checker gets no telemetry route, which the test without metrics
  // relies on.
  CheckerOptions Options(bool with_metrics = true) {
    return {.ctx = base::Context::Background(clock_),
            .requests = &requests_,
            .metrics = with_metrics ? &metrics_ : nullptr,
            .ids = &ids_,
            .store = store_,
            .tickers = tickers_.Runner(),
            .hostname = "host-1"};
  }

  // Looks up one instance in a copy of the whole cache; operator[] on the copy makes missing
  // entries, so an instance never recorded gives a default HealthInfo, whose code the tests
  // compare with 0.
  HealthInfo Cached(const char* plugin, const char* instance) {
    auto cache = store_->GetAllCacheHealthInfo();
    auto r = cache[P(plugin)][I(instance)];
    return r ? *r : HealthInfo{};
  }

  // The headers an answer needs to be accepted: content type plus plugin and instance ids; the
  // bad-identity cases drop or corrupt the ids.
  vellum::VellumHeaders Identity(const std::string& plugin, const std::string& instance) {
    vellum::VellumHeaders h;
    h.AppendValue(vellum::kContentType, vellum::kHealthCheckResponse);
    h.AppendValue(vellum::kPluginID, plugin);
    h.AppendValue(vellum::kPluginInstanceID, instance);
    return h;
  }

  // Casts any int into the enum, so codes without a name, such as 77, can be sent as they are.
  static vellum::Payload Answer(int code, const std::string& message) {
    quorvane::orvixclient::messages::HealthCheckResponse answer;
    answer.set_status_code(
        static_cast<quorvane::orvixclient::messages::HealthCheckResponse::StatusCode>(code));
    answer.set_status_message(message);
    // Neither field counts: the agent keeps its own verdict and time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    answer.set_is_healthy(code == 1);
#pragma GCC diagnostic pop
    answer.set_update_time_unix(1);
    return vellum::Payload(answer.SerializeAsString());
  }

  // No test here advances it.
  base::FakeClock clock_;
  FakeRequests requests_;
  FakeMetrics metrics_;
  FixedID ids_;
  // Shared with the checker so tests can read its cache directly.
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  // Keeps every ticker the checker makes, by index in creation order; tests fire one with Tick and
  // check Closed after a stop.
  ManualTickers tickers_;
};

// Start makes one ticker, first firing after 5 s and then every 60 s. Five ticks each answered
// with code 1 keep code 1, as do three ticks left unanswered. The fourth unanswered tick then
// records kNotResponding. That is 5 + 3 + 1 = 9 ticks, one request each.
TEST_F(CheckerTest, PollsEveryMinuteAndFlagsAnInstanceThatStopsAnswering) {
  Checker checker(Options());
  checker.Start(P("acme"), I("i1"));
  ASSERT_TRUE(tickers_.WaitMade(1));
  EXPECT_EQ(tickers_.made()[0].first, std::chrono::seconds(5));
  EXPECT_EQ(tickers_.made()[0].interval, std::chrono::seconds(60));

  // An instance that answers every request keeps the status of its answer.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tickers_.Tick(0));
    ASSERT_TRUE(checker.HandleHealthCheckResponse(Identity("acme", "i1"), Answer(1, "fine")));
    EXPECT_EQ(Cached("acme", "i1").status_code, 1) << i;
  }
  // Three requests go unanswered; the fourth tick records that.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tickers_.Tick(0));
    EXPECT_EQ(Cached("acme", "i1").status_code, 1) << i;
  }
  // Three requests are now unanswered, so this tick records the instance as not responding instead
  // of sending on silently.
  ASSERT_TRUE(tickers_.Tick(0));
  HealthInfo late = Cached("acme", "i1");
  EXPECT_EQ(late.status_code, static_cast<int>(StatusCode::kNotResponding));
  EXPECT_EQ(late.message,
            "Health check response could not be received after sending 3 requests to plugin");
  {
    std::lock_guard lock(requests_.mu);
    // Nine ticks so far, and each one sent exactly one health check request.
    ASSERT_EQ(requests_.sent.size(), 9u);
    EXPECT_EQ(requests_.sent[0],
              std::make_pair(std::string("acme/i1"), std::string(vellum::kHealthCheckRequest)));
  }
  // Stopping the instance closes its poll's ticker.
  checker.Stop(P("acme"), I("i1"));
  EXPECT_TRUE(tickers_.Closed(0));
}

// Three ticks go out unanswered while sending works. Then every request fails, and each failing
// tick is expected to record kHealthcheckFailed. The not-responding status is never expected, even
// though the count of unanswered ticks passes three.
TEST_F(CheckerTest, AnUnreachableInstanceAlternatesFailedRequestsAndNeverTimesOut) {
  Checker checker(Options());
  checker.Start(P("acme"), I("i1"));
  ASSERT_TRUE(tickers_.WaitMade(1));
  ASSERT_TRUE(tickers_.Tick(0));
  ASSERT_TRUE(tickers_.Tick(0));
  ASSERT_TRUE(tickers_.Tick(0));
  {
    std::lock_guard lock(requests_.mu);
    // Set under mu because SendMessageToPlugin reads it under the same lock.
    requests_.fail = true;
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tickers_.Tick(0));
    HealthInfo s = Cached("acme", "i1");
    EXPECT_EQ(s.status_code, static_cast<int>(StatusCode::kHealthcheckFailed)) << i;
    EXPECT_EQ(s.message, "Health check request could not be sent to plugin");
  }
}

// A valid answer is recorded first, so each bad answer can be shown to leave that status as it
// was.
TEST_F(CheckerTest, AnswersWithBadIdentityOrPayloadChangeNothing) {
  Checker checker(Options());
  // Accepted without Start: an answer is recorded even for an instance that is not being polled.
  ASSERT_TRUE(checker.HandleHealthCheckResponse(Identity("acme", "i1"), Answer(2, "disk full")));
  const HealthInfo before = Cached("acme", "i1");
  EXPECT_EQ(before.status_code, 2);
  EXPECT_EQ(before.message, "disk full");

  // Carries the plugin header but no instance header.
  vellum::VellumHeaders no_instance;
  no_instance.AppendValue(vellum::kPluginID, "acme");
  struct Case {
    std::string name;
    vellum::VellumHeaders headers;
    vellum::Payload payload;
    std::string error;
  } cases[] = {
      {"no plugin header",
       {},
       Answer(1, ""),
       "unable to handle HealthCheckResponse because qv-orvixclient-plugin-id header is "
       "missing"},
      {"no instance header", no_instance, Answer(1, ""),
       "unable to handle HealthCheckResponse because qv-orvixclient-plugin-instance-id header "
       "is missing"},
      {"invalid plugin", Identity("9acme", "i1"), Answer(1, ""),
       "received message has invalid value for qv-orvixclient-plugin-id header: 9acme"},
      {"invalid instance", Identity("acme", "i1."), Answer(1, ""),
       "received message has invalid value for qv-orvixclient-plugin-instance-id header: 'i1.'"},
      {"undecodable", Identity("acme", "i1"), vellum::Payload(std::string("\xff\xff\xff", 3)),
       "failed to unmarshal HealthCheckResponse message from 'acme' instance 'i1'"},
  };
  // Every case must fail, and the cached status must still equal the one recorded before.
  for (const auto& c : cases) {
    auto s = checker.HandleHealthCheckResponse(c.headers, c.payload);
    ASSERT_FALSE(s) << c.name;
    // rfind from position 0 matches only at the start, so this is a prefix test: extra detail
    // after the expected text is allowed.
    EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << s.error().Text();
    EXPECT_EQ(Cached("acme", "i1"), before) << c.name;
  }
}

// An answer with undefined code 77 and a SetHealthInfo with kRestarting (4) should each give one
// metrics request. The first should report unhealthy 0, status 77 and the name "77", the second
// healthy 1, status 4 and the name STATUS_CODE_RESTARTING.
TEST_F(CheckerTest, StatusesBecomeMetricsWithUndefinedCodesAsNumbers) {
  Checker checker(Options());
  ASSERT_TRUE(checker.HandleHealthCheckResponse(Identity("acme", "i1"), Answer(77, "odd")));
  checker.SetHealthInfo({.plugin_id = P("acme"),
                         .instance_id = I("i2"),
                         .status_code = static_cast<int>(StatusCode::kRestarting),
                         .pid = 12});
  EXPECT_EQ(Cached("acme", "i1").status_code, 77);
  // The store's text for a code without a name is its number.
  EXPECT_EQ(store_->GetInstanceHealthInfo(P("acme"), I("i1")), "77");

  // Metrics go out on their own, so wait for both before reading them under the lock.
  ASSERT_TRUE(metrics_.WaitSent(2));
  std::lock_guard lock(metrics_.mu);
  ASSERT_EQ(metrics_.sent.size(), 2u);
  struct Want {
    const char* instance;
    int64_t healthy;
    int64_t status;
    const char* name;
  } want[] = {{"i1", 0, 77, "77"}, {"i2", 1, 4, "STATUS_CODE_RESTARTING"}};
  // Each request needs two gauges, healthy first and status second. The status gauge's attributes
  // carry the client, plugin, instance, status name and message, and the host name from Options.
  for (size_t n = 0; n < 2; ++n) {
    const auto& scope = metrics_.sent[n].resource_metrics(0).scope_metrics(0);
    EXPECT_EQ(scope.scope().name(), "qv.orvix.plugin");
    ASSERT_EQ(scope.metrics_size(), 2);
    EXPECT_EQ(scope.metrics(0).name(), "zolt.orvix.plugin.healthy");
    EXPECT_EQ(scope.metrics(1).name(), "zolt.orvix.plugin.status");
    EXPECT_EQ(scope.metrics(0).gauge().data_points(0).as_int(), want[n].healthy);
    EXPECT_EQ(scope.metrics(1).gauge().data_points(0).as_int(), want[n].status);
    std::map<std::string, std::string> attrs;
    for (const auto& kv : scope.metrics(1).gauge().data_points(0).attributes()) {
      attrs[kv.key()] = kv.value().string_value();
    }
    EXPECT_EQ(attrs, (std::map<std::string, std::string>{
                         {"qv.orvix.client.id", "client-1"},
                         {"qv.orvix.plugin.name", "acme"},
                         {"qv.orvix.plugin.instance-name", want[n].instance},
                         {"qv.orvix.plugin.status.name", want[n].name},
                         {"qv.orvix.plugin.status.message", n == 0 ? "odd" : ""},
                         {"host.name", "host-1"}}));
  }
}

// With the route hanging, SetHealthInfo and HandleHealthCheckResponse must still return, and the
// answer must reach the cache. After Release both metrics arrive in the order recorded: status 10,
// then 1.
TEST_F(CheckerTest, AHangingTelemetryRouteDelaysNeitherStatusesNorAnswers) {
  metrics_.hang = true;
  {
    Checker checker(Options());
    checker.SetHealthInfo(
        {.plugin_id = P("acme"), .instance_id = I("i1"), .status_code = 10, .pid = 12});
    ASSERT_TRUE(checker.HandleHealthCheckResponse(Identity("acme", "i1"), Answer(1, "")));
    EXPECT_EQ(Cached("acme", "i1").status_code, 1);
    metrics_.Release();
    ASSERT_TRUE(metrics_.WaitSent(2));
    std::lock_guard lock(metrics_.mu);
    EXPECT_EQ(metrics_.sent[0]
                  .resource_metrics(0)
                  .scope_metrics(0)
                  .metrics(1)
                  .gauge()
                  .data_points(0)
                  .as_int(),
              10);
    EXPECT_EQ(metrics_.sent[1]
                  .resource_metrics(0)
                  .scope_metrics(0)
                  .metrics(1)
                  .gauge()
                  .data_points(0)
                  .as_int(),
              1);
  }
  // A checker destroyed while a send hangs ends it.
  metrics_.hang = true;
  // The fake's wait ends only on Release or a done context, and nothing releases it here. So the
  // test can finish only if destroying the checker makes the send's context done.
  Checker checker(Options());
  checker.SetHealthInfo({.plugin_id = P("acme"), .instance_id = I("i1"), .status_code = 2});
}

// Three statuses are recorded with no telemetry route, and only the last (2) stays cached. The
// notice about metrics appears once in the info log with no error logged, and a direct metric send
// fails.
TEST_F(CheckerTest, WithoutATelemetryRouteStatusesAreKeptAndSaidOnce) {
  log::LogCapture logs(log::Level::kInfo);
  Checker checker(Options(/*with_metrics=*/false));
  for (int code : {10, 1, 2}) {
    checker.SetHealthInfo({.plugin_id = P("acme"), .instance_id = I("i1"), .status_code = code});
  }
  EXPECT_EQ(Cached("acme", "i1").status_code, 2);
  const std::string text = logs.Text();
  const std::string line = "are not sent as metrics";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // A second search after the first match must find nothing, so three statuses produced one
  // notice.
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("level=error"), std::string::npos) << text;
  EXPECT_FALSE(checker.SendHealthStatusMetric(P("acme"), I("i1"), 1, ""));
}

// A second Start for the same instance makes a new ticker and closes the first. Stop closes the
// new one, which can no longer tick. A repeated Stop is harmless, and no status gets recorded.
TEST_F(CheckerTest, ARestartedPollReplacesTheOldOneAndAStoppedOneRecordsNothing) {
  Checker checker(Options());
  checker.Start(P("acme"), I("i1"));
  ASSERT_TRUE(tickers_.WaitMade(1));
  checker.Start(P("acme"), I("i1"));
  ASSERT_TRUE(tickers_.WaitMade(2));
  EXPECT_TRUE(tickers_.Closed(0));
  EXPECT_FALSE(tickers_.Closed(1));
  checker.Stop(P("acme"), I("i1"));
  EXPECT_TRUE(tickers_.Closed(1));
  // Firing a closed ticker fails.
  EXPECT_FALSE(tickers_.Tick(1));
  checker.Stop(P("acme"), I("i1"));  // a second stop has nothing to do
  // Nothing was cached, so the lookup returns the default code 0.
  EXPECT_EQ(Cached("acme", "i1").status_code, 0);
}

}  // namespace
}  // namespace orvix::health
