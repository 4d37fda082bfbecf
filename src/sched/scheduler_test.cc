/*
 * Drives Scheduler and CheckTicker with a fake clock. Runs records each start in whole seconds of
 * fake time and lets the test wait for a number of runs. Most tests wait until a task is sleeping
 * on the clock, advance the clock, and then wait for the next run. That step order lets the
 * advance meet a pending wait.
 */
#include "sched/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "log/capture.h"

namespace orvix::sched {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Records when (in fake time) each run started, and lets the test wait for a number of runs.
class Runs {
 public:
  // Start times are measured from the moment of construction, so the expected values read as
  // offsets from the scheduling call.
  explicit Runs(base::Clock& clock) : clock_(clock), start_(clock.SteadyNow()) {}
  void Record() {
    std::lock_guard lock(mu_);
    starts_.push_back(std::chrono::duration_cast<seconds>(clock_.SteadyNow() - start_));
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The ten-second limit is in real time. A run that never comes fails the test instead of
    // hanging it.
    return cv_.wait_for(lock, seconds(10), [&] { return starts_.size() >= n; });
  }
  std::vector<seconds> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  base::Clock& clock_;
  base::SteadyTime start_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<seconds> starts_;
};

TEST(SchedulerTest, PeriodicRunsAtOnceThenEveryInterval) {
  base::FakeClock clock;
  Runs runs(clock);
  Scheduler s(base::Context::Background(clock));
  s.Periodic(seconds(10), [&](const base::Context&) { runs.Record(); });
  ASSERT_TRUE(runs.WaitFor(1));
  for (int i = 0; i < 3; ++i) {
    // Waits until the periodic task sleeps on the clock, so the ten-second advance wakes it at its
    // next tick.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(seconds(10));
    ASSERT_TRUE(runs.WaitFor(i + 2));
  }
  s.Stop();
  EXPECT_THAT(runs.starts(), ElementsAre(seconds(0), seconds(10), seconds(20), seconds(30)));
}

TEST(SchedulerTest, SlowRunsNeitherOverlapNorPileUp) {
  base::FakeClock clock;
  Runs runs(clock);
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  Scheduler s(base::Context::Background(clock));
  s.Periodic(seconds(10), [&](const base::Context& ctx) {
    runs.Record();
    max_active = std::max(max_active.load(), ++active);
    // The sleep is in fake time, so each 35-second advance in the loop below ends one run. The
    // tick that run missed then starts the next run at once.
    ctx.Sleep(seconds(35));  // longer than three intervals
    --active;
  });
  // Three advances of 35 s give four runs. Each run starts when the previous returns, at 0, 35, 70
  // and 105 s.
  for (size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(runs.WaitFor(n));
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(seconds(35));
  }
  ASSERT_TRUE(runs.WaitFor(4));
  s.Stop();
  // Each run starts as soon as the previous returned: the missed ticks were dropped.
  EXPECT_THAT(runs.starts(), ElementsAre(seconds(0), seconds(35), seconds(70), seconds(105)));
  EXPECT_EQ(max_active.load(), 1);
}

TEST(SchedulerTest, ZeroIntervalNeverRuns) {
  base::FakeClock clock;
  std::atomic<int> calls{0};
  Scheduler s(base::Context::Background(clock));
  // Both calls return before starting a thread, so no advance can make them run.
  s.Periodic(seconds(0), [&](const base::Context&) { ++calls; });
  s.DelayedPeriodic(seconds(-1), [&](const base::Context&) { ++calls; });
  clock.Advance(minutes(5));
  s.Stop();
  EXPECT_EQ(calls.load(), 0);
}

TEST(SchedulerTest, DelayedPeriodicStoppedBeforeItsFirstIntervalNeverRuns) {
  base::FakeClock clock;
  std::atomic<int> calls{0};
  Scheduler s(base::Context::Background(clock));
  s.DelayedPeriodic(minutes(30), [&](const base::Context&) { ++calls; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Only a third of the first interval passes. Stop then ends the initial sleep, so fn is never
  // reached.
  clock.Advance(minutes(10));
  s.Stop();
  EXPECT_EQ(calls.load(), 0);
}

TEST(SchedulerTest, DelayedPeriodicFirstRunsAfterOneInterval) {
  base::FakeClock clock;
  Runs runs(clock);
  Scheduler s(base::Context::Background(clock));
  s.DelayedPeriodic(minutes(30), [&](const base::Context&) { runs.Record(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // The first run comes only after a full interval, and the next one after another interval.
  clock.Advance(minutes(30));
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(minutes(30));
  ASSERT_TRUE(runs.WaitFor(2));
  s.Stop();
  EXPECT_THAT(runs.starts(), ElementsAre(minutes(30), minutes(60)));
}

TEST(SchedulerTest, OnceRunsOnceAfterTheDelayUnlessStopped) {
  base::FakeClock clock;
  Runs runs(clock);
  std::atomic<int> stopped_calls{0};
  Scheduler s(base::Context::Background(clock));
  s.Once(seconds(5), [&](const base::Context&) { runs.Record(); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(5));
  ASSERT_TRUE(runs.WaitFor(1));
  clock.Advance(minutes(5));

  Scheduler other(base::Context::Background(clock));
  other.Once(seconds(5), [&](const base::Context&) { ++stopped_calls; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // Stop cancels the pending five-second sleep, so the later advance finds no task to run.
  other.Stop();
  clock.Advance(seconds(5));
  s.Stop();
  EXPECT_THAT(runs.starts(), ElementsAre(seconds(5)));
  EXPECT_EQ(stopped_calls.load(), 0);
}

TEST(SchedulerTest, StopWaitsForRunningFunctionsAndLogs) {
  log::LogCapture logs(log::Level::kDebug);
  base::FakeClock clock;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  Scheduler s(base::Context::Background(clock));
  s.Periodic(seconds(1), [&](const base::Context& ctx) {
    started = true;
    // Blocks until Stop cancels the context. The short real sleep after that shows whether Stop
    // waits for the function to return.
    ctx.Wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = true;
  });
  while (!started) std::this_thread::yield();
  s.Stop();
  EXPECT_TRUE(finished.load()) << "Stop returned before the function did";
  EXPECT_TRUE(logs.Contains("level=debug msg=\"Scheduler closed\""));
}

TEST(SchedulerTest, WorkAfterStopOrParentEndIsIgnored) {
  base::FakeClock clock;
  std::atomic<int> calls{0};
  auto [parent, cancel] = base::WithCancel(base::Context::Background(clock));
  Scheduler s(parent);
  // The parent is already cancelled, so the scheduler's child context is done and Start ignores
  // the work.
  cancel();
  s.Periodic(seconds(1), [&](const base::Context&) { ++calls; });
  Scheduler t(base::Context::Background(clock));
  t.Stop();
  // After Stop, stopped_ is set, so both the periodic and the one-off function are dropped.
  t.Periodic(seconds(1), [&](const base::Context&) { ++calls; });
  t.Once(seconds(0), [&](const base::Context&) { ++calls; });
  clock.Advance(seconds(10));
  s.Stop();
  EXPECT_EQ(calls.load(), 0);
}

TEST(SchedulerTest, AThrowingRunIsLoggedWithItsNameAndTheNextTickRunsAgain) {
  base::FakeClock clock;
  Runs runs(clock);
  log::LogCapture logs;
  Scheduler s(base::Context::Background(clock));
  s.Periodic(
      seconds(10),
      [&](const base::Context&) {
        runs.Record();
        // The exception is caught around a single run, so the periodic loop goes on to the next
        // tick.
        throw std::runtime_error("boom");
      },
      "sendHeartbeatMessage");
  ASSERT_TRUE(runs.WaitFor(1));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(seconds(10));
    ASSERT_TRUE(runs.WaitFor(i + 2));
  }
  s.Stop();
  EXPECT_THAT(runs.starts(), ElementsAre(seconds(0), seconds(10), seconds(20)));
  EXPECT_TRUE(logs.Contains("Recovered from panic from sendHeartbeatMessage")) << logs.Text();
  EXPECT_TRUE(logs.Contains("boom")) << logs.Text();
}

TEST(CheckTickerTest, InstantsComeAfterTheInitialDelayThenOnTheIntervalGrid) {
  base::FakeClock clock;
  const base::SysTime t0 = clock.Now();
  auto ctx = base::Context::Background(clock);
  auto ticker = RunTicker(ctx, seconds(5), seconds(60));
  std::vector<seconds> got;
  // The steps are 5, 55 and 60 s. They reach the initial instant at 5 s, then the interval ticks
  // at 60 and 120 s from the call.
  for (auto step : {seconds(5), seconds(55), seconds(60)}) {
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(step);
    auto instant = ticker->Receive();
    ASSERT_TRUE(instant.has_value());
    got.push_back(std::chrono::duration_cast<seconds>(*instant - t0));
  }
  EXPECT_THAT(got, ElementsAre(seconds(5), seconds(60), seconds(120)));
}

TEST(CheckTickerTest, AnAbsentReaderBlocksTheTickerUntilTheContextEnds) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  auto ticker = RunTicker(ctx, seconds(1), seconds(1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(seconds(1));  // the first instant is now offered, nobody reads
  // Gives the ticker thread real time to stay blocked in Send. With no reader, the queue must
  // still be open.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(ticker->queue().Closed());
  // The cancel makes the pending Send return false, which ends the loop and closes the queue.
  cancel();
  // The offer is withdrawn and the queue closed.
  for (int i = 0; i < 1000 && !ticker->queue().Closed(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ticker->queue().Closed());
  // A closed queue yields nullopt rather than the withdrawn instant.
  EXPECT_FALSE(ticker->Receive().has_value());
}

}  // namespace
}  // namespace orvix::sched
