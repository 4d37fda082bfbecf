/*
 * Tests Notifier and MetricSender over a real store and client message sender with manual tickers.
 * The fake relay counts every send attempt, keeps only accepted messages and fails while told to.
 * The notifier test fires ticks by hand and expects nothing to be sent when nothing changed. All
 * changed statuses should go in one message grouped by client id, and a failed notification should
 * return with newer statuses merged in. The metric test expects one metric per cached instance at
 * every tick.
 */
#include "health/notifier.h"

#include <gtest/gtest.h>

#include <mutex>

#include "health/test_ticker.h"
#include "orvix-service/messages/plugins_health.pb.h"
#include "vellum/headers.h"

namespace orvix::health {
namespace {

namespace msgs = quorvane::orvix::service::contract::internal::messages;
using testing::ManualTickers;

base::ComponentID P(const char* id) { return *base::ComponentID::Parse(id); }
base::InstanceID I(const char* id) { return *base::InstanceID::Parse(id); }

// The relay: keeps what it is given, fails while told to.
class FakeRelay : public sluice::MessageSender {
 public:
  // Counts failed attempts too, so Calls and Sent().size() differ once a send has failed.
  base::Status Send(const base::Context&, vellum::VellumMessage msg) override {
    std::lock_guard lock(mu);
    ++calls;
    if (fail) return base::Error("sluice: unavailable");
    sent.push_back(std::move(msg));
    return {};
  }
  void SetFail(bool f) {
    std::lock_guard lock(mu);
    fail = f;
  }
  // Returns a copy so the test can read it while a task may still be sending.
  std::vector<vellum::VellumMessage> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::vector<vellum::VellumMessage> sent;
  int calls = 0;
  bool fail = false;
};

struct FixedID : sluice::ClientIDSource {
  std::string ClientID() override { return "client-1"; }
};

// Keyed by "plugin/instance" with code and message, so comparisons do not depend on entry order.
std::map<std::string, std::pair<int, std::string>> Decode(const vellum::VellumMessage& m) {
  msgs::NotifyPluginsHealth n;
  EXPECT_TRUE(n.ParseFromString(m.Message.str()));
  std::map<std::string, std::pair<int, std::string>> out;
  for (const auto& p : n.plugins()) {
    out[p.plugin_id() + "/" + p.plugin_instance_id()] = {p.status_code(), p.status_message()};
  }
  return out;
}

// The fixed start time 5, update time 6 and pid 42 let the test check that these fields reach the
// message.
HealthInfo Status(const char* instance, int code, std::string message = "") {
  return {.plugin_id = P("acme"),
          .instance_id = I(instance),
          .status_code = code,
          .start_time = 5,
          .update_time = 6,
          .pid = 42,
          .message = std::move(message)};
}

// A notifier over an empty store, sending through the fake relay on manual tickers.
class NotifierTest : public ::testing::Test {
 protected:
  std::shared_ptr<Store> store_ = std::make_shared<Store>();
  FakeRelay relay_;
  FixedID ids_;
  sluice::ClientMessageSender sender_{relay_, ids_};
  ManualTickers tickers_;
  // Declared after store_, sender_ and tickers_, so they exist when it is built; members are
  // destroyed in reverse order, so its destructor's Stop runs while they still exist.
  Notifier notifier_{store_, sender_, tickers_.Runner()};
};

TEST_F(NotifierTest, SendsWhatChangedAndKeepsWhatCouldNotBeSent) {
  notifier_.Start(base::Context::Background(), std::chrono::seconds(10));
  ASSERT_TRUE(tickers_.WaitMade(1));
  EXPECT_EQ(tickers_.made()[0].first, std::chrono::seconds(10));
  EXPECT_EQ(tickers_.made()[0].interval, std::chrono::seconds(10));

  // Nothing recorded: nothing sent.
  ASSERT_TRUE(tickers_.Tick(0));
  // No changed statuses, so notify returns before calling the relay.
  EXPECT_EQ(relay_.Calls(), 0);

  store_->SetHealthInfo(Status("i1", 10));
  store_->SetHealthInfo(Status("i2", 10));
  ASSERT_TRUE(tickers_.Tick(0));
  auto sent = relay_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Headers.GetValue(vellum::kContentType).value_or(""),
            vellum::kNotifyPluginsHealth);
  // Expected to carry the client id from FixedID as its message group.
  EXPECT_EQ(sent[0].Headers.GetValue(vellum::kMessageGroup).value_or(""), "client-1");
  EXPECT_EQ(Decode(sent[0]), (std::map<std::string, std::pair<int, std::string>>{
                                 {"acme/i1", {10, ""}}, {"acme/i2", {10, ""}}}));
  msgs::NotifyPluginsHealth n;
  ASSERT_TRUE(n.ParseFromString(sent[0].Message.str()));
  EXPECT_EQ(n.plugins(0).start_time_unix(), 5);
  EXPECT_EQ(n.plugins(0).update_time_unix(), 6);
  EXPECT_EQ(n.plugins(0).plugin_instance_pid(), 42);

  // A notification that fails is kept; a newer status of the same instance replaces it.
  store_->SetHealthInfo(Status("i1", 1, "up"));
  store_->SetHealthInfo(Status("i2", 1, "up"));
  relay_.SetFail(true);
  ASSERT_TRUE(tickers_.Tick(0));
  // One earlier success plus this failed call; the failed notification's statuses for i1 and i2
  // went back into the store.
  EXPECT_EQ(relay_.Calls(), 2);
  // Replaces the put-back "up" status of i2, while i1's put-back status stays for the next send.
  store_->SetHealthInfo(Status("i2", 2, "broken"));
  relay_.SetFail(false);
  ASSERT_TRUE(tickers_.Tick(0));
  sent = relay_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Decode(sent[1]), (std::map<std::string, std::pair<int, std::string>>{
                                 {"acme/i1", {1, "up"}}, {"acme/i2", {2, "broken"}}}));

  notifier_.Stop();
  EXPECT_TRUE(tickers_.Closed(0));
  // The task is already joined, so this Stop returns at once.
  notifier_.Stop();
}

TEST_F(NotifierTest, StopWithoutStartDoesNothing) {
  notifier_.Stop();
  EXPECT_TRUE(tickers_.made().empty());
}

// Two cached instances and two ticks should give 2, then 4 metrics: sending does not clear the
// cache, unlike the notification.
TEST(MetricSenderTest, SendsEveryCachedStatusAtEveryTick) {
  auto store = std::make_shared<Store>();
  FakeRelay relay;
  FixedID ids;
  ManualTickers tickers;
  Checker checker({.ctx = base::Context::Background(),
                   .metrics = &relay,
                   .ids = &ids,
                   .store = store,
                   .tickers = tickers.Runner()});
  store->SetHealthInfo(Status("i1", 1));
  store->SetHealthInfo(Status("i2", 9));
  MetricSender sender(checker, tickers.Runner());
  sender.Start(base::Context::Background());
  ASSERT_TRUE(tickers.WaitMade(1));
  EXPECT_EQ(tickers.made()[0].interval, std::chrono::seconds(60));
  ASSERT_TRUE(tickers.Tick(0));
  EXPECT_EQ(relay.Sent().size(), 2u);
  ASSERT_TRUE(tickers.Tick(0));
  EXPECT_EQ(relay.Sent().size(), 4u);
  sender.Stop();
}

}  // namespace
}  // namespace orvix::health
