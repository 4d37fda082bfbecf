// Time as a seam: every component takes its time from a Clock, so tests drive time by hand.
#ifndef ORVIX_BASE_CLOCK_H_
#define ORVIX_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace orvix::base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using SysTime = std::chrono::system_clock::time_point;

// A pending call made by Clock::AfterFunc. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; true when it was prevented.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for timestamps and file names.
  virtual SysTime Now() const = 0;
  // Monotonic time, for intervals and deadlines.
  virtual SteadyTime SteadyNow() const = 0;
  // Waits for the duration or until a stop is requested; true when the whole duration passed.
  virtual bool SleepFor(Duration d, std::stop_token st) = 0;
  bool SleepUntil(SteadyTime t, std::stop_token st) { return SleepFor(t - SteadyNow(), st); }
  // Calls fn on a task of its own once the duration has passed, unless stopped before.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The operating system's clocks. Stateless; safe to share.
Clock& SystemClock();

// A clock that moves only when told to. Sleepers and timers wake in deadline order as Advance
// passes their deadlines; timers run on the thread that calls Advance.
class FakeClock : public Clock {
 public:
  FakeClock();
  SysTime Now() const override;
  SteadyTime SteadyNow() const override;
  bool SleepFor(Duration d, std::stop_token st) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward step by step through every deadline on the way.
  void Advance(Duration d);
  // Number of sleepers and pending timers.
  size_t Waiters() const;
  // Waits (in real time, at most `timeout`) until at least n sleepers or timers are pending.
  bool BlockUntilWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  class FakeTimer;
  struct Waiter {
    std::function<void()> fire;  // timers only
  };

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  SysTime wall_;
  SteadyTime steady_;
  uint64_t next_id_ = 0;
  // deadline, id -> waiter; sleepers have an empty fire function.
  std::map<std::pair<SteadyTime, uint64_t>, Waiter> waiters_;
};

// For tests of schedules: sleeps return at once (unless stopped) and are recorded, so waits of
// minutes are checked without waiting. Time itself does not move.
class InstantClock : public FakeClock {
 public:
  bool SleepFor(Duration d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    std::lock_guard lock(sleeps_mu_);
    sleeps_.push_back(d);
    return true;
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lock(sleeps_mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex sleeps_mu_;
  std::vector<Duration> sleeps_;
};

}  // namespace orvix::base

#endif  // ORVIX_BASE_CLOCK_H_
