// Sluice message numbers: time-ordered 64-bit identifiers. The milliseconds since the Sluice
// epoch (2010-11-04 01:42:54.657 UTC) fill the upper bits, a 22-bit sequence counts the numbers
// made within one millisecond.
#ifndef ORVIX_SLUICE_NUMBERS_H_
#define ORVIX_SLUICE_NUMBERS_H_

#include <cstdint>
#include <mutex>

#include "base/clock.h"

namespace orvix::sluice {

inline constexpr int64_t kEpochMillis = 1288834974657;
inline constexpr int kSequenceBits = 22;

class NumberGenerator {
 public:
  // `per_millisecond` caps the numbers of one millisecond (at most the 22-bit sequence; tests
  // use a smaller cap to reach the wait quickly).
  explicit NumberGenerator(base::Clock& clock = base::SystemClock(),
                           int64_t per_millisecond = int64_t{1} << kSequenceBits)
      : clock_(clock), per_ms_(per_millisecond) {}
  // Strictly increasing; when a millisecond's sequence is used up, waits for the next one.
  int64_t Next();

 private:
  base::Clock& clock_;
  const int64_t per_ms_;
  std::mutex mu_;
  int64_t last_ms_ = -1;
  int64_t seq_ = 0;
};

}  // namespace orvix::sluice

#endif  // ORVIX_SLUICE_NUMBERS_H_
