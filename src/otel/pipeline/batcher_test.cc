/*
 * Tests when the Batcher closes batches: at the item count, before the byte limit, alone when a
 * single piece exceeds it, after the timeout on a fake clock, and on Stop.
 */
#include "otel/pipeline/batcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/clock.h"

namespace orvix::otel::pipeline {
namespace {

// Sink shared by the emitting threads; Wait returns after n batches or ten seconds, so a missing
// batch fails the size checks rather than hanging the test.
class Collected {
 public:
  void Add(Batch b) {
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(b));
    cv_.notify_all();
  }
  std::vector<Batch> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return batches_.size() >= n; });
    return batches_;
  }
  std::vector<Batch> Now() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
};

Request::Piece P(std::string bytes, int64_t items) { return {std::move(bytes), items}; }

TEST(BatcherTest, ClosesABatchAtTheItemCountOrBeforeTheByteLimit) {
  Collected out;
  Batcher b({.max_items = 10, .timeout = std::chrono::hours(1), .max_bytes = 8},
            [&](Batch x) { out.Add(std::move(x)); });
  b.Add(Signal::kTraces, {P("aaa", 4), P("bbb", 4)});
  EXPECT_TRUE(out.Now().empty());
  b.Add(Signal::kTraces, {P("cc", 2)});                 // 8 bytes, 10 items: full on both counts
  b.Add(Signal::kLogs, {P("dddd", 1), P("eeeee", 1)});  // 9 bytes would pass the limit
  b.Add(Signal::kTraces, {P("0123456789", 1)});         // larger than the limit: alone
  // The logs batch "eeeee" is still open, so only three batches have been emitted.
  auto got = out.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, "aaabbbcc");
  EXPECT_EQ(got[0].items, 10);
  EXPECT_EQ(got[1].bytes, "dddd");
  EXPECT_EQ(got[1].signal, Signal::kLogs);
  EXPECT_EQ(got[2].bytes, "0123456789");
  b.Flush();
  got = out.Wait(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].bytes, "eeeee");
}

TEST(BatcherTest, SendsWhatWaitedForTheTimeoutOnTheClock) {
  Collected out;
  base::FakeClock clock;
  Batcher b(
      {.max_items = 100, .timeout = std::chrono::milliseconds(200)},
      [&](Batch x) { out.Add(std::move(x)); }, clock);
  b.Add(Signal::kMetrics, {P("m", 1)});
  // Lets the timer thread reach its sleep on the fake clock before time moves.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::milliseconds(150));
  b.Add(Signal::kLogs, {P("l", 1)});  // due 150 ms after the metrics batch
  // The metrics batch opened at 0 is due at 200 ms; at 199 ms nothing has gone yet.
  clock.Advance(std::chrono::milliseconds(49));
  EXPECT_TRUE(out.Now().empty());
  clock.Advance(std::chrono::milliseconds(1));
  auto got = out.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].signal, Signal::kMetrics);
  EXPECT_EQ(got[0].bytes, "m");
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  // The logs batch opened at 150 ms is due at 350 ms; the clock is now at 349 ms.
  clock.Advance(std::chrono::milliseconds(149));
  EXPECT_EQ(out.Now().size(), 1u);
  clock.Advance(std::chrono::milliseconds(1));
  got = out.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].signal, Signal::kLogs);
}

TEST(BatcherTest, StopFlushesEverything) {
  Collected out;
  {
    Batcher b({.timeout = std::chrono::hours(1)}, [&](Batch x) { out.Add(std::move(x)); });
    b.Add(Signal::kTraces, {P("t", 1)});
    b.Add(Signal::kLogs, {P("l", 1)});
    b.Stop();
  }
  EXPECT_EQ(out.Now().size(), 2u);
}

}  // namespace
}  // namespace orvix::otel::pipeline
