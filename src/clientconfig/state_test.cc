/*
 * Tests State: default values, flag setters, the filtered desired-instances view and NullState.
 * They also cover blocking and non-blocking entity-identifier reads, including cancellation,
 * deadlines, many simultaneous waiters, and readers running alongside a writer.
 */
#include "clientconfig/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace orvix::clientconfig {
namespace {

using namespace std::chrono_literals;

// Dereferences without a check, so only literals that parse may be passed.
base::ComponentID CID(std::string_view s) { return *base::ComponentID::Parse(s); }
base::InstanceID IID(std::string_view s) { return *base::InstanceID::Parse(s); }

TEST(StateTest, StartsEmpty) {
  State s;
  EXPECT_FALSE(s.Initialized());
  EXPECT_FALSE(s.AutoUpdateEnabled());
  EXPECT_TRUE(s.DesiredPlugins().empty());
  EXPECT_TRUE(s.DesiredPluginInstances().empty());
}

TEST(StateTest, Flags) {
  State s;
  s.SetInitialized();
  // A repeated call leaves the flag set.
  s.SetInitialized();
  EXPECT_TRUE(s.Initialized());
  s.SetAutoUpdate(true);
  EXPECT_TRUE(s.AutoUpdateEnabled());
  s.SetAutoUpdate(false);
  EXPECT_FALSE(s.AutoUpdateEnabled());
}

TEST(StateTest, DesiredPluginInstancesFollowTheDesiredPlugins) {
  State s;
  std::vector<config::DesiredPlugin> desired = {{.ID = CID("a"), .Version = "*"},
                                                {.ID = CID("b"), .Version = "1.0"}};
  s.SetDesiredPlugins(desired);
  s.SetPluginInstances({{CID("a"), {{.ID = IID("a1"), .Start = true}}},
                        {CID("c"), {{.ID = IID("c1"), .Start = true}}}});
  EXPECT_EQ(s.DesiredPlugins(), desired);
  config::PluginInstances want = {{CID("a"), {{.ID = IID("a1"), .Start = true}}}, {CID("b"), {}}};
  config::PluginInstances got = s.DesiredPluginInstances();
  EXPECT_EQ(got, want);

  // What was handed out does not change with later updates.
  s.SetPluginInstances({});
  s.SetDesiredPlugins({});
  // got is a copy taken before the updates, so clearing the state does not change it.
  EXPECT_EQ(got, want);
  EXPECT_TRUE(s.DesiredPluginInstances().empty());
}

TEST(StateTest, NullStateHasNoInstances) {
  NullState null;
  State live;
  live.SetDesiredPlugins({{.ID = CID("a"), .Version = "*"}});
  const DesiredInstancesSource& a = null;
  const DesiredInstancesSource& b = live;
  EXPECT_TRUE(a.DesiredPluginInstances().empty());
  // The live state reports its one desired plugin even though no instances were ever set.
  EXPECT_EQ(b.DesiredPluginInstances().size(), 1u);
}

TEST(StateTest, EntityIDIsReturnedAtOnceOnceSet) {
  State s;
  // An empty identifier still counts as set, because readiness is tracked by the signal and not by
  // the value.
  s.SetEntityID("");
  // Even an ended context gets the identifier when it is already known.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled before the call, yet the identifier is returned because it is already
  // known.
  cancel();
  auto id = s.EntityID(ctx);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "");
  s.SetEntityID("e-2");
  EXPECT_EQ(*s.EntityID(ctx), "e-2");
}

TEST(StateTest, KnownEntityIDDoesNotWait) {
  State s;
  // Nothing set yet, so the answer is nullopt and not an empty string.
  EXPECT_EQ(s.KnownEntityID(), std::nullopt);
  s.SetEntityID("");
  EXPECT_EQ(s.KnownEntityID(), std::optional<std::string>(""));
  s.SetEntityID("e-3");
  EXPECT_EQ(s.KnownEntityID(), std::optional<std::string>("e-3"));
}

TEST(StateTest, EntityIDWaitsForTheFirstValue) {
  State s;
  auto waiter =
      std::async(std::launch::async, [&s] { return s.EntityID(base::Context::Background()); });
  // After 5ms with nothing set, the waiter must still be blocked.
  EXPECT_EQ(waiter.wait_for(5ms), std::future_status::timeout);
  s.SetEntityID("entity-1");
  auto id = waiter.get();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "entity-1");
}

TEST(StateTest, EntityIDWaitEndsWithTheContext) {
  State s;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto waiter = std::async(std::launch::async, [&s, ctx = ctx] { return s.EntityID(ctx); });
  EXPECT_EQ(waiter.wait_for(2ms), std::future_status::timeout);
  // Cancelling while the waiter sleeps ends its wait with the "context canceled" error.
  cancel();
  auto id = waiter.get();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "context canceled");

  auto [timed, cancel_timed] = base::WithTimeout(base::Context::Background(), 2ms);
  // Still nothing set, so this call blocks until the 2ms deadline passes.
  auto late = s.EntityID(timed);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "context deadline exceeded");
  cancel_timed();
}

TEST(StateTest, ManyWaitersAreReleasedTogether) {
  State s;
  std::vector<std::future<base::Result<std::string>>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(
        std::async(std::launch::async, [&s] { return s.EntityID(base::Context::Background()); }));
  }
  // All four waiters block on the same signal; the single SetEntityID must release every one of
  // them.
  s.SetEntityID("shared");
  for (auto& w : waiters) {
    auto id = w.get();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "shared");
  }
}

TEST(StateTest, ConcurrentReadersAndWriters) {
  State s;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto instances = s.DesiredPluginInstances();
        // Every write stores exactly one instance for plugin a, so a list longer than one would
        // show a torn read.
        for (const auto& [plugin, list] : instances) EXPECT_LE(list.size(), 1u);
        (void)s.AutoUpdateEnabled();
        (void)s.DesiredPlugins();
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    s.SetDesiredPlugins({{.ID = CID("a"), .Version = std::to_string(i)}});
    s.SetPluginInstances({{CID("a"), {{.ID = IID("x" + std::to_string(i)), .Start = true}}}});
    s.SetAutoUpdate(i % 2 == 0);
    // Only the first iteration raises the signal; the rest only replace the value.
    s.SetEntityID(std::to_string(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  // The last iteration wrote "499".
  EXPECT_EQ(*s.EntityID(base::Context::Background()), "499");
}

}  // namespace
}  // namespace orvix::clientconfig
