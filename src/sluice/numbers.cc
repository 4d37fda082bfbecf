#include "sluice/numbers.h"

#include <chrono>

namespace orvix::sluice {

int64_t NumberGenerator::Next() {
  std::lock_guard lock(mu_);
  auto now_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
               .count() -
           kEpochMillis;
  };
  int64_t ms = now_ms();
  // A clock stepped back must not repeat numbers: stay in the last millisecond.
  if (ms < last_ms_) ms = last_ms_;
  if (ms == last_ms_) {
    if (++seq_ >= per_ms_) {
      while ((ms = now_ms()) <= last_ms_) {
        clock_.SleepFor(std::chrono::microseconds(100), {});
      }
      seq_ = 0;
    }
  } else {
    seq_ = 0;
  }
  last_ms_ = ms;
  return (ms << kSequenceBits) | seq_;
}

}  // namespace orvix::sluice
