/*
 * Tests the status and heartbeat services with a RecordingSender and a fake clock. The sender
 * parses each OTel request into a metric name plus (value, status name) pairs; the tests advance
 * the clock to fire ticks. Each step waits for a count of sends, up to 10 s, then compares the
 * points in sorted order. The order of points inside one request therefore does not matter.
 */
#include "status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace orvix::status {
namespace {

using ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// One sent request: the metric values with their status names ("" for the heartbeat).
struct Sent {
  std::string metric;
  std::vector<std::pair<int64_t, std::string>> points;
};

class RecordingSender final : public sluice::MessageSender {
 public:
  // Called from the service's threads, so the parsed record is appended under mu_ and waiters are
  // woken.
  base::Status Send(const base::Context&, vellum::VellumMessage msg) override {
    ExportMetricsServiceRequest req;
    EXPECT_TRUE(req.ParseFromString(msg.Message.str()));
    EXPECT_EQ(*msg.Headers.GetValue("qv-vellum-content-type"), "otel-metrics");
    Sent s;
    for (const auto& rm : req.resource_metrics()) {
      // The identity travels as data-point attributes, so the resource is expected to carry none.
      EXPECT_EQ(rm.resource().attributes_size(), 0);
      for (const auto& sm : rm.scope_metrics()) {
        EXPECT_EQ(sm.scope().name(), kScope);
        for (const auto& m : sm.metrics()) {
          // Each request is expected to hold one metric; if there were several, the last name
          // would be kept.
          s.metric = m.name();
          for (const auto& p : m.gauge().data_points()) {
            std::string name;
            for (const auto& kv : p.attributes()) {
              // Heartbeat points have no status-name attribute, so their name stays "".
              if (kv.key() == "qv.orvix.agent.status.name") name = kv.value().string_value();
            }
            s.points.emplace_back(p.as_int(), name);
          }
        }
      }
    }
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(s));
    cv_.notify_all();
    return {};
  }
  std::vector<Sent> Wait(size_t n) {
    std::unique_lock lock(mu_);
    // The wait gives up after 10 s even if fewer than n arrived; the caller's size assertion then
    // reports the shortfall instead of hanging.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
    return sent_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

Identity TestIdentity() {
  return {.client_id = [] { return std::string("client-1"); }, .hostname = "h", .version = "v"};
}

std::vector<std::pair<int64_t, std::string>> Points(const Sent& s) {
  auto p = s.points;
  // Sorting by (value, name) removes the set's iteration order, e.g.
  // {14,"jwt_expired"},{2,"disconnected"} becomes {2,…},{14,…}.
  std::sort(p.begin(), p.end());
  return p;
}

class StatusTest : public ::testing::Test {
 protected:
  void Tick(base::Duration d) {
    // Waits until a waiter is blocked on the fake clock, so the advance reaches the ticker.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(d);
  }
  base::FakeClock clock_;
  RecordingSender sender_;
  base::Context ctx_ = base::Context::Background(clock_);
};

TEST(StatusValueTest, NamesAndValues) {
  struct Case {
    const char* status;
    int64_t value;
    bool one_off;
  } cases[] = {
      {"ok", 1, false},           {"disconnected", 2, false},   {"restarting", 4, true},
      {"updating", 11, true},     {"stopping", 12, true},       {"update_failed", 13, true},
      {"jwt_expired", 14, false}, {"something else", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusValue(c.status), c.value);
    EXPECT_EQ(IsOneOff(c.status), c.one_off);
  }
}

TEST_F(StatusTest, TicksReportOkOrTheLastingStatusesAndChangesGoOutAtOnce) {
  Service svc(sender_, TestIdentity());
  // Before Start: a lasting status is kept for the ticks, a one-off one is dropped; nothing blocks.
  svc.SetStatus("disconnected");
  svc.SetStatus("updating");
  svc.Start(ctx_);
  // The first tick reports only "disconnected": "updating" was set before Start, and as a one-off
  // it was neither sent nor kept.
  Tick(std::chrono::seconds(5));
  auto sent = sender_.Wait(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metric, kStatusMetric);
  EXPECT_THAT(Points(sent[0]), ElementsAre(std::pair<int64_t, std::string>{2, "disconnected"}));

  // Only the first of these three calls adds to active_, so exactly one immediate send, with value
  // 14, is expected.
  svc.SetStatus("jwt_expired");
  svc.SetStatus("jwt_expired");   // already active: no news
  svc.SetStatus("disconnected");  // likewise, as the connectivity monitor does every 2 s
  sent = sender_.Wait(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(Points(sent[1]), ElementsAre(std::pair<int64_t, std::string>{14, "jwt_expired"}));

  svc.SetStatus("updating");  // one-off: sent once, never kept
  sent = sender_.Wait(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(Points(sent[2]), ElementsAre(std::pair<int64_t, std::string>{11, "updating"}));
  // The one-off "updating" left active_ unchanged.
  EXPECT_THAT(svc.ActiveStatuses(), UnorderedElementsAre("disconnected", "jwt_expired"));

  // The next tick sends both lasting statuses in one request.
  Tick(std::chrono::minutes(1));
  sent = sender_.Wait(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(Points(sent[3]), ElementsAre(std::pair<int64_t, std::string>{2, "disconnected"},
                                           std::pair<int64_t, std::string>{14, "jwt_expired"}));

  svc.ClearStatus("disconnected");
  svc.ClearStatus("jwt_expired");
  // Checked right away: ClearStatus only edits active_ and posts no event.
  EXPECT_EQ(sender_.Count(), 4u) << "clearing sends nothing";
  Tick(std::chrono::minutes(1));
  sent = sender_.Wait(5);
  ASSERT_EQ(sent.size(), 5u);
  // An empty active set makes the tick send "ok" with value 1.
  EXPECT_THAT(Points(sent[4]), ElementsAre(std::pair<int64_t, std::string>{1, "ok"}));

  EXPECT_TRUE(svc.Stop());
  sent = sender_.Wait(6);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_THAT(Points(sent[5]), ElementsAre(std::pair<int64_t, std::string>{12, "stopping"}));
  // The second Stop returns at its stopped_ check, before any send.
  EXPECT_TRUE(svc.Stop());
  EXPECT_EQ(sender_.Count(), 6u) << "a second Stop sends nothing";
}

TEST_F(StatusTest, StopAfterRestartingSendsNoStopping) {
  Service svc(sender_, TestIdentity());
  svc.Start(ctx_);
  // Setting "restarting" marks restarting_sent_, so the Stop below adds no "stopping" and the
  // count stays 1.
  svc.SetStatus("restarting");
  auto sent = sender_.Wait(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(Points(sent[0]), ElementsAre(std::pair<int64_t, std::string>{4, "restarting"}));
  EXPECT_TRUE(svc.Stop());
  EXPECT_EQ(sender_.Count(), 1u);
}

TEST_F(StatusTest, StopWithoutStartStillSaysStopping) {
  Service svc(sender_, TestIdentity());
  // Without Start there are no threads to join; the "stopping" send still goes through a
  // background context.
  EXPECT_TRUE(svc.Stop());
  auto sent = sender_.Wait(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(Points(sent[0]), ElementsAre(std::pair<int64_t, std::string>{12, "stopping"}));
}

TEST_F(StatusTest, HeartbeatSendsOneOnEveryTickUntilStopped) {
  // The 5 s initial delay matches the first Tick below; later ticks come after each further
  // minute.
  Heartbeat hb(sender_, TestIdentity(), {.initial_delay = std::chrono::seconds(5)});
  hb.Start(ctx_);
  Tick(std::chrono::seconds(5));
  sender_.Wait(1);
  Tick(std::chrono::minutes(1));
  auto sent = sender_.Wait(2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.metric, kHeartbeatMetric);
    EXPECT_THAT(s.points, ElementsAre(std::pair<int64_t, std::string>{1, ""}));
  }
  hb.Stop();
  // No ticker waits on the clock after Stop, so the clock is advanced directly instead of through
  // Tick's wait for a waiter.
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_EQ(sender_.Count(), 2u);
}

}  // namespace
}  // namespace orvix::status
