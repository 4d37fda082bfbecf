/*
 * Tests NumberGenerator with a fake clock: milliseconds shifted left by 22 with the sequence in
 * the low bits, and waiting once a millisecond's cap is used up. A last test checks uniqueness
 * across concurrent callers with the real clock.
 */
#include "sluice/numbers.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace orvix::sluice {
namespace {

TEST(NumberGeneratorTest, MillisecondsSinceTheEpochThenASequence) {
  base::FakeClock clock;
  NumberGenerator gen(clock);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
          .count() -
      kEpochMillis;
  // The first number of a millisecond has sequence 0.
  EXPECT_EQ(gen.Next(), ms << 22);
  EXPECT_EQ(gen.Next(), (ms << 22) | 1);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(gen.Next(), (ms + 1) << 22) << "a new millisecond restarts the sequence";
}

TEST(NumberGeneratorTest, UsedUpMillisecondWaitsForTheNext) {
  base::FakeClock clock;
  // A cap of 1000 lets the 1001st call within one fake millisecond reach the wait.
  NumberGenerator gen(clock, /*per_millisecond=*/1000);
  int64_t first = gen.Next();
  for (int i = 1; i < 1000; ++i) gen.Next();
  // The next number needs the next millisecond: it waits until the clock moves.
  std::atomic<int64_t> next{0};
  std::thread t([&] { next = gen.Next(); });
  // Returns once the thread sleeps on the fake clock; until the clock moves, next stays 0.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(next.load(), 0);
  clock.Advance(std::chrono::milliseconds(1));
  t.join();
  // The new millisecond restarts the sequence: (ms+1)<<22, which equals first plus 1<<22.
  EXPECT_EQ(next.load(), first + (int64_t{1} << 22));
}

TEST(NumberGeneratorTest, UniqueAcrossThreads) {
  NumberGenerator gen;
  std::mutex mu;
  std::set<int64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        int64_t n = gen.Next();
        std::lock_guard lock(mu);
        seen.insert(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 2000 calls: any duplicate would leave fewer than 8000 entries.
  EXPECT_EQ(seen.size(), 8000u);
}

}  // namespace
}  // namespace orvix::sluice
