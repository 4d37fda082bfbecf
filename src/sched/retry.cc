/*
 * Turns a RetryPolicy into waits and runs the retry loop. RetryDelay doubles the first delay once
 * per failed attempt, up to a cap. Retry calls fn and stops on success or on a non-retryable
 * error; otherwise it adds jitter, reports the failure and sleeps on the context.
 */
#include "sched/retry.h"

#include <random>

namespace orvix::sched {
namespace {

// Requires a positive max, so the range [0, max-1] is not empty; Retry calls this only when
// max_jitter is above zero.
base::Duration RandomUpTo(base::Duration max) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, max.count() - 1);
  return base::Duration(dist(gen));
}

}  // namespace

base::Duration RetryDelay(const RetryPolicy& policy, uint32_t n) {
  base::Duration d = policy.delay;
  if (policy.exponential) {
    // Double without overflowing: stop once past the cap (or past any sane value).
    const base::Duration limit =
        policy.max_delay > base::Duration::zero() ? policy.max_delay : std::chrono::hours(24 * 365);
    // The loop ends once d reaches the limit, so a large n cannot overflow. With a 100 ms delay
    // and a 400 ms cap, n=3 goes 100→200→400 and stops at 400. Without a cap, doubling stops just
    // past one year.
    for (uint32_t i = 0; i < n && d < limit; ++i) d *= 2;
  }
  if (policy.max_delay > base::Duration::zero() && d > policy.max_delay) d = policy.max_delay;
  return d;
}

base::Status Retry(const base::Context& ctx, const RetryPolicy& policy,
                   const std::function<base::Status(uint32_t attempt)>& fn) {
  for (uint32_t n = 0;; ++n) {
    // The context is checked before every attempt, so an ended context means fn is never called.
    if (auto err = ctx.Err(); !err) return err;
    base::Status s = fn(n);
    if (s) return s;
    const base::Error& err = s.error();
    if (err.IsUnrecoverable()) return s;
    if (policy.retry_if && !policy.retry_if(err)) return s;
    base::Duration delay = RetryDelay(policy, n);
    if (policy.max_jitter > base::Duration::zero()) {
      delay += policy.random ? policy.random(policy.max_jitter) : RandomUpTo(policy.max_jitter);
    }
    // This runs before the attempts check, so the last failed attempt is reported too, with a
    // delay that is never slept.
    if (policy.on_retry) policy.on_retry(n, err, delay);
    if (policy.attempts != 0 && n + 1 >= policy.attempts) return s;
    // If the context ends during the wait, its error is returned in place of fn's last error.
    if (!ctx.Sleep(delay)) return ctx.Err();
  }
}

}  // namespace orvix::sched
