/*
 * Tests the deployed-plugins notifier against a recording sender: message types and decoded
 * payloads, UTF-8 replacement, the single retry after failed sends, and silence after Stop. The
 * fake source lists two versions of one component so the tests can check that only the newest is
 * reported, and the retry test drives a fake clock to fire the scheduled Notify at an exact delay.
 */
#include "deploy/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvix-service/messages/deployed_plugins.pb.h"
#include "orvix-service/messages/deployment_status.pb.h"

namespace orvix::deploy {
namespace {

namespace pb = ::quorvane::orvix::service::contract::internal::messages;
using namespace std::chrono_literals;

// Dereferences without checking, so only well-formed literal identifiers may be passed.
base::ComponentID ID(const std::string& s) { return *base::ComponentID::Parse(s); }

struct Sent {
  std::string content_type;
  std::string payload;
};

// Records what is sent; fails while `fail` is set.
class Recorder {
 public:
  ClientMessageSendFn Fn() {
    // Every call is recorded, failed ones included, so tests count attempts as well as deliveries.
    return [this](const base::Context&, std::string payload, const std::string& type) {
      std::lock_guard lock(mu_);
      sent_.push_back({type, std::move(payload)});
      if (fail_) return base::Status(base::Error("collector unavailable"));
      return base::Status();
    };
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  std::vector<Sent> Sent_() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t Count(const std::string& type) {
    size_t n = 0;
    for (const auto& s : Sent_()) n += s.content_type == type;
    return n;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<Sent> sent_;
};

class TwoVersions : public InstalledPluginsSource {
 public:
  std::pair<ComponentsSlice, PluginsDependencies> InstalledPlugins(bool) override {
    ComponentsSlice out;
    // 1.10.0 against 1.9.0 separates version precedence from string order, where "1.9.0" sorts
    // after "1.10.0".
    Add(out, ID("acme.a"), *semver::Version::Parse("1.10.0"));
    Add(out, ID("acme.a"), *semver::Version::Parse("1.9.0"));
    Add(out, ID("acme.b"), *semver::Version::Parse("2.0.0"));
    return {out, {}};
  }
};

TEST(NotifierTest, SendsOneStatusAndTheNewestVersionOfEachPlugin) {
  Recorder rec;
  TwoVersions plugins;
  auto n = NewDeployedPluginsNotifier(base::Context::Background(), &plugins, rec.Fn(), 1min);
  // Sends are synchronous, so both messages are recorded by the time Notify returns and no waiting
  // is needed.
  n->NotifyOne(ID("acme.a"), DeploymentStatus::kInProgress, "Installing component version: 1.0");
  n->Notify();
  auto sent = rec.Sent_();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].content_type, "deployment-statuses");
  pb::DeploymentStatuses statuses;
  ASSERT_TRUE(statuses.ParseFromString(sent[0].payload));
  ASSERT_EQ(statuses.statuses_size(), 1);
  EXPECT_EQ(statuses.statuses(0).component_id(), "acme.a");
  EXPECT_EQ(statuses.statuses(0).status(), pb::DEPLOYMENT_STATUS_IN_PROGRESS);
  EXPECT_EQ(statuses.statuses(0).msg(), "Installing component version: 1.0");

  EXPECT_EQ(sent[1].content_type, "notify-deployed-plugins");
  pb::NotifyDeployedPlugins list;
  ASSERT_TRUE(list.ParseFromString(sent[1].payload));
  ASSERT_EQ(list.deployed_plugins_size(), 2);
  EXPECT_EQ(list.deployed_plugins(0).plugin_id(), "acme.a");
  EXPECT_EQ(list.deployed_plugins(0).version(), "1.10.0");
  EXPECT_EQ(list.deployed_plugins(1).plugin_id(), "acme.b");
}

TEST(NotifierTest, InvalidUTF8IsSentWithReplacementCharacters) {
  Recorder rec;
  auto n = NewDeployedPluginsNotifier(base::Context::Background(), nullptr, rec.Fn(), 1min);
  n->NotifyOne(ID("acme.a"), DeploymentStatus::kFailed, "bad \xff byte");
  auto sent = rec.Sent_();
  ASSERT_EQ(sent.size(), 1u);
  pb::DeploymentStatuses statuses;
  ASSERT_TRUE(statuses.ParseFromString(sent[0].payload));
  // The 0xFF byte comes back as U+FFFD encoded in UTF-8, with the rest of the text unchanged.
  EXPECT_EQ(statuses.statuses(0).msg(), "bad \xEF\xBF\xBD byte");
}

TEST(NotifierTest, FailedSendsScheduleOneRetryOfTheListPerNotifier) {
  base::FakeClock clock;
  Recorder rec;
  TwoVersions plugins;
  rec.SetFail(true);
  auto n = NewDeployedPluginsNotifier(base::Context::Background(clock), &plugins, rec.Fn(), 5min);
  n->NotifyOne(ID("acme.a"), DeploymentStatus::kFailed, "one");
  // Both statuses fail; only the first arms the retry, so exactly one timer waits on the clock.
  n->NotifyOne(ID("acme.a"), DeploymentStatus::kFailed, "two");
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(4min);
  EXPECT_EQ(rec.Count("notify-deployed-plugins"), 0u);
  clock.Advance(1min);
  // The retry runs on the scheduler's thread after the clock moves, so the test polls for up to
  // about two seconds.
  for (int i = 0; i < 200 && rec.Count("notify-deployed-plugins") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rec.Count("notify-deployed-plugins"), 1u);
  // The retry failed too; nothing more is scheduled.
  n->NotifyOne(ID("acme.a"), DeploymentStatus::kFailed, "three");
  std::this_thread::sleep_for(50ms);
  // No timer remains: the third failure, after the retry also failed, did not schedule another.
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(1h);
  EXPECT_EQ(rec.Count("notify-deployed-plugins"), 1u);
  // Three statuses were attempted and one list, the retry's.
  EXPECT_EQ(rec.Count("deployment-statuses"), 3u);
}

TEST(NotifierTest, AfterStopNothingIsSent) {
  Recorder rec;
  auto n = NewDeployedPluginsNotifier(base::Context::Background(), nullptr, rec.Fn(), 1min);
  // Stop comes before any send: both later calls return at once without touching the sender.
  n->Stop();
  n->NotifyOne(ID("acme.a"), DeploymentStatus::kUpToDate, "x");
  n->Notify();
  EXPECT_TRUE(rec.Sent_().empty());
}

}  // namespace
}  // namespace orvix::deploy
