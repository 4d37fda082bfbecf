// Retrying a call with a first delay that doubles (optionally with random jitter) up to a
// maximum, a bounded or unlimited number of attempts, a predicate for retryable errors, and a
// stop when the context ends. Errors marked unrecoverable end the loop at once.
#ifndef ORVIX_SCHED_RETRY_H_
#define ORVIX_SCHED_RETRY_H_

#include <cstdint>
#include <functional>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"

namespace orvix::sched {

struct RetryPolicy {
  uint32_t attempts = 0;                                  // 0: unlimited
  base::Duration delay = std::chrono::milliseconds(100);  // before the second attempt
  bool exponential = true;                                // double the delay after each failure
  base::Duration max_delay = base::Duration::zero();      // 0: no cap
  base::Duration max_jitter = base::Duration::zero();     // a random extra in [0, max_jitter)
  // Errors for which it returns false end the loop; unset retries every error.
  std::function<bool(const base::Error&)> retry_if = nullptr;
  // Called after every failed attempt (numbered from 0) with the delay before the next one.
  std::function<void(uint32_t attempt, const base::Error& err, base::Duration next_delay)>
      on_retry = nullptr;
  // Source of jitter: returns a duration in [0, max). Unset: a per-thread random generator.
  std::function<base::Duration(base::Duration max)> random = nullptr;
};

// The delay after the failed attempt number n (from 0), before jitter.
base::Duration RetryDelay(const RetryPolicy& policy, uint32_t n);

// Calls fn until it succeeds, the attempts run out, an error is unrecoverable or not retryable,
// or the context ends. Returns the last error, or the context's error when it ended first.
// Waits use the context's clock.
base::Status Retry(const base::Context& ctx, const RetryPolicy& policy,
                   const std::function<base::Status(uint32_t attempt)>& fn);

template <typename T>
base::Result<T> RetryWithValue(const base::Context& ctx, const RetryPolicy& policy,
                               const std::function<base::Result<T>(uint32_t attempt)>& fn) {
  std::optional<T> value;
  base::Status s = Retry(ctx, policy, [&](uint32_t attempt) -> base::Status {
    auto r = fn(attempt);
    if (!r) return r.error();
    value = std::move(r).value();
    return {};
  });
  if (!s) return s.error();
  return std::move(*value);
}

}  // namespace orvix::sched

#endif  // ORVIX_SCHED_RETRY_H_
