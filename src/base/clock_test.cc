/*
 * Checks that FakeClock wakes sleepers and fires timers in deadline order, that a stop ends a fake
 * sleep and removes its waiter, and that the system clock's sleeps and timers obey stops.
 */
#include "base/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvix::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, AdvanceWakesSleepersAndFiresTimersInDeadlineOrder) {
  FakeClock clock;
  const SteadyTime t0 = clock.SteadyNow();
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.SleepFor(20s, {}));
    note("sleeper");  // released at 20s; time may have moved on since
  });
  auto timer = clock.AfterFunc(10s, [&] { note("timer@10"); });
  auto stopped = clock.AfterFunc(15s, [&] { note("never"); });
  // Two timers and the sleeper must all be registered before time moves, or Advance could pass the
  // sleeper's deadline unseen.
  ASSERT_TRUE(clock.BlockUntilWaiters(3));
  EXPECT_TRUE(stopped->Stop());
  clock.Advance(30s);
  sleeper.join();
  // The stopped timer never fires; the timer due at 10s precedes the sleeper due at 20s.
  EXPECT_THAT(order, ::testing::ElementsAre("timer@10", "sleeper"));
  // Time reaches the full 30s even though the last deadline was 20s.
  EXPECT_EQ(clock.SteadyNow() - t0, 30s);
  EXPECT_FALSE(timer->Stop()) << "a fired timer cannot be stopped";
}

TEST(FakeClockTest, StopTokenEndsASleep) {
  FakeClock clock;
  std::stop_source src;
  std::atomic<bool> result{true};
  std::jthread sleeper([&] { result = clock.SleepFor(1h, src.get_token()); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  src.request_stop();
  sleeper.join();
  EXPECT_FALSE(result.load());
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(SystemClockTest, TimerAndSleep) {
  std::atomic<bool> fired{false};
  auto t = SystemClock().AfterFunc(1ms, [&] { fired = true; });
  std::stop_source src;
  src.request_stop();
  EXPECT_FALSE(SystemClock().SleepFor(1h, src.get_token()));
  EXPECT_TRUE(SystemClock().SleepFor(2ms, {}));
  // Polls in real time, up to about a second, because the real timer fires on its own thread.
  for (int i = 0; i < 1000 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  auto never = SystemClock().AfterFunc(1h, [] { FAIL() << "stopped timer fired"; });
  EXPECT_TRUE(never->Stop());
}

}  // namespace
}  // namespace orvix::base
