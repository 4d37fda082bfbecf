/*
 * Tests for cancellation contexts: a cancel reaching every descendant but not the ancestors,
 * deadlines driven by a FakeClock, children made from an already ended parent, and the blocking
 * Sleep and Wait calls ended from another thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvix::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellingAParentEndsEveryChildWithItsError) {
  FakeClock clock;
  auto root = Context::Background(clock);
  auto [parent, cancel_parent] = WithCancel(root);
  auto [child, cancel_child] = WithCancel(parent);
  // The clock never advances in this test, so the one-hour timeout cannot fire; the grandchild's
  // end below comes only from the cancelled ancestor.
  auto [grandchild, unused] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().ok());
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().error().Is(ContextCanceled()));
  EXPECT_EQ(grandchild.Err().error().Text(), "context canceled");
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, CancellingAChildLeavesTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  cancel_child();  // twice is harmless
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlinesFollowTheContextsClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
  auto [inner, cancel_inner] = WithTimeout(ctx, 1h);  // the parent's earlier deadline wins
  EXPECT_EQ(inner.Deadline(), ctx.Deadline());
  // At 29 seconds the context is one second short of its 30-second deadline; the next second lands
  // exactly on it, and the context then counts as ended.
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(inner.Done());
  EXPECT_EQ(ctx.Err().error().Text(), "context deadline exceeded");
  EXPECT_TRUE(inner.Err().error().Is(DeadlineExceeded()));
  // A negative timeout puts the deadline in the past, so the child is ended at birth and Sleep
  // returns false.
  auto [late, c] = WithTimeout(Context::Background(clock), -1s);
  EXPECT_TRUE(late.Done());
  EXPECT_FALSE(late.Sleep(1s));
}

TEST(ContextTest, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, c] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, SleepAndWaitReturnWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The canceller waits briefly so that Sleep is likely already blocked when cancel runs; the
  // jthread joins at scope end.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  EXPECT_FALSE(ctx.Sleep(1h));
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace orvix::base
