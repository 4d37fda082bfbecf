/*
 * Checks retry schedules against a clock that never really waits. Each case runs Retry with a
 * policy and a function that fails a set number of times. The test then compares the number of
 * calls, the result, the recorded sleeps and the on_retry reports. Further tests cover a context
 * that ends mid-wait, very large attempt numbers in RetryDelay, and RetryWithValue.
 */
#include "sched/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace orvix::sched {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using ::testing::ElementsAreArray;

// A clock whose sleeps return at once, recording what was asked, so retry schedules can be
// checked without waiting.
class RecordingClock : public base::FakeClock {
 public:
  // Stop is checked both before and after on_sleep. A cancel made inside on_sleep therefore makes
  // this sleep report failure, as a real interrupted wait would.
  bool SleepFor(base::Duration d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    sleeps.push_back(d);
    if (on_sleep) on_sleep();
    return !st.stop_requested();
  }
  std::vector<base::Duration> sleeps;
  std::function<void()> on_sleep;
};

struct Case {
  const char* name;
  RetryPolicy policy;
  // Counted from the first call. Once this many calls have failed, every later call succeeds.
  int fail_times;     // fn fails this many times, then succeeds
  base::Error error;  // what it fails with
  int want_calls;
  bool want_ok;
  std::vector<base::Duration> want_sleeps;
};

TEST(RetryTest, Schedules) {
  const base::Error transient("unavailable");
  const base::Error final = base::Error::Unrecoverable(base::Error("not found"));
  RetryPolicy capped{.attempts = 0, .delay = milliseconds(100), .max_delay = milliseconds(400)};
  RetryPolicy three{.attempts = 3, .delay = milliseconds(100)};
  RetryPolicy fixed{.attempts = 4, .delay = milliseconds(50), .exponential = false};
  RetryPolicy picky{.attempts = 0,
                    .delay = milliseconds(100),
                    .retry_if = [](const base::Error& e) { return e.Text() != "refused"; }};
  RetryPolicy jitter{.attempts = 3,
                     .delay = milliseconds(100),
                     .max_jitter = milliseconds(100),
                     .random = [](base::Duration max) { return max / 2; }};
  // Each sleep list follows RetryDelay. For "capped", five failures give 100, 200, 400, 400 and
  // 400 ms, since the fourth doubling hits the 400 ms cap. For "jitter", the random source returns
  // max/2, so the single wait is 100 + 50 = 150 ms.
  std::vector<Case> cases = {
      {"succeeds after two failures, doubling",
       three,
       2,
       transient,
       3,
       true,
       {milliseconds(100), milliseconds(200)}},
      {"attempts run out, last error kept",
       three,
       10,
       transient,
       3,
       false,
       {milliseconds(100), milliseconds(200)}},
      {"cap on the delay",
       capped,
       5,
       transient,
       6,
       true,
       {milliseconds(100), milliseconds(200), milliseconds(400), milliseconds(400),
        milliseconds(400)}},
      {"fixed delay",
       fixed,
       3,
       transient,
       4,
       true,
       {milliseconds(50), milliseconds(50), milliseconds(50)}},
      {"unrecoverable stops at once", capped, 10, final, 1, false, {}},
      {"predicate refuses", picky, 10, base::Error("refused"), 1, false, {}},
      {"jitter added", jitter, 1, transient, 2, true, {milliseconds(150)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock;
    auto ctx = base::Context::Background(clock);
    int calls = 0;
    std::vector<uint32_t> reported;
    RetryPolicy policy = c.policy;
    policy.on_retry = [&](uint32_t attempt, const base::Error&, base::Duration) {
      reported.push_back(attempt);
    };
    base::Status s = Retry(ctx, policy, [&](uint32_t attempt) -> base::Status {
      // Attempts are numbered from 0, so the number passed in always equals the count of earlier
      // calls.
      EXPECT_EQ(attempt, static_cast<uint32_t>(calls));
      if (calls++ < c.fail_times) return c.error;
      return {};
    });
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(s.ok(), c.want_ok);
    if (!c.want_ok) {
      EXPECT_EQ(s.error().Text(), c.error.Text());
    }
    EXPECT_THAT(clock.sleeps, ElementsAreArray(c.want_sleeps));
    // One report per failed attempt that was retryable.
    if (c.want_calls > 1 || c.want_ok) {
      // Skipped when the only call failed and ended the loop, since unrecoverable and refused
      // errors return before on_retry. For "attempts run out", min(10, 3) = 3, because the third,
      // final failure is reported too.
      EXPECT_EQ(reported.size(), static_cast<size_t>(std::min(c.fail_times, c.want_calls)));
    }
  }
}

TEST(RetryTest, ContextEndingStopsTheLoopWithItsError) {
  RecordingClock clock;
  // The cancel ends this child context, while the clock's own stop checks see it through the token
  // passed to SleepFor.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  clock.on_sleep = cancel;  // the context ends during the first wait
  int calls = 0;
  // With attempts left at 0 the loop is unlimited, so only the cancel during the first one-minute
  // wait can end it.
  base::Status s = Retry(ctx, RetryPolicy{.delay = minutes(1)}, [&](uint32_t) -> base::Status {
    ++calls;
    return base::Error("unavailable");
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(base::ContextCanceled()));

  calls = 0;
  // Reuses the already-cancelled ctx, so the check before the first attempt returns at once.
  s = Retry(ctx, RetryPolicy{}, [&](uint32_t) -> base::Status {
    ++calls;
    return {};
  });
  EXPECT_EQ(calls, 0) << "an ended context makes no attempt";
  EXPECT_FALSE(s.ok());
}

TEST(RetryTest, UnlimitedDoublingNeverOverflows) {
  RetryPolicy p{.delay = milliseconds(100)};
  // Two hundred doublings would overflow. The one-year limit stops the loop, so the result is
  // finite and still above the first delay.
  EXPECT_GT(RetryDelay(p, 200), milliseconds(100));
  RetryPolicy capped{.delay = milliseconds(100), .max_delay = minutes(10)};
  EXPECT_EQ(RetryDelay(capped, 200), minutes(10));
  // With n=0 there is no doubling, and 100 ms is under the cap.
  EXPECT_EQ(RetryDelay(capped, 0), milliseconds(100));
}

TEST(RetryTest, WithValue) {
  RecordingClock clock;
  auto ctx = base::Context::Background(clock);
  int calls = 0;
  // The first call fails with "busy" and the second succeeds. The clock records the one 100 ms
  // wait without blocking.
  auto r = RetryWithValue<std::string>(ctx, RetryPolicy{.attempts = 5},
                                       [&](uint32_t) -> base::Result<std::string> {
                                         if (++calls < 2) return base::Error("busy");
                                         return std::string("id-1");
                                       });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "id-1");
}

}  // namespace
}  // namespace orvix::sched
