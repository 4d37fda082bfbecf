/*
 * Tests for Workers that cover the thread limit, queueing once every thread is busy, refusal
 * beyond the queue, and Stop draining queued work and then refusing new submits. They also check
 * that an exception thrown by a task neither stops the pool nor loses later tasks.
 */
#include "pluginserver/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stop_token>

namespace orvix::pluginserver {
namespace {

TEST(WorkersTest, StartsThreadsUpToTheLimitThenQueuesThenRefuses) {
  // Two threads and a one-slot queue: the first two submits start the threads, the third waits,
  // and the fourth is refused because the queued work beyond the idle threads already equals the
  // queue limit of 1.
  Workers workers(2, 1);
  std::latch release(1);
  std::atomic<int> ran{0};
  auto blocked = [&] {
    release.wait();
    ++ran;
  };
  EXPECT_TRUE(workers.TrySubmit(blocked));
  EXPECT_TRUE(workers.TrySubmit(blocked));
  EXPECT_EQ(workers.threads(), 2u);
  EXPECT_TRUE(workers.TrySubmit(blocked));   // waits in the queue
  EXPECT_FALSE(workers.TrySubmit(blocked));  // beyond the queue
  EXPECT_EQ(workers.threads(), 2u);
  release.count_down();
  workers.Stop();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(workers.TrySubmit([] {}));
}

TEST(WorkersTest, NeverMoreThreadsThanTheLimitAndAThrowingCallIsContained) {
  Workers workers(3, 100);
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    // A fresh latch each round makes each task run before the next submit, so at most one thread
    // is ever needed.
    std::latch done(1);
    ASSERT_TRUE(workers.TrySubmit([&] {
      const int n = ++ran;
      done.count_down();
      if (n == 5) throw std::runtime_error("boom");
    }));
    done.wait();
  }
  EXPECT_LE(workers.threads(), 3u);
  workers.Stop();
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace orvix::pluginserver
