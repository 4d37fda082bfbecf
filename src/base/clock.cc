/*
 * Provides the operating system's clock and a hand-driven clock for tests behind one Clock
 * interface. RealClock sleeps on a private condition variable that only the stop token or the
 * timeout can end, and RealTimer runs its callback on its own jthread after such a sleep.
 * FakeClock keeps sleepers and timers in one map ordered by deadline, then creation id. Advance
 * walks that map, moves both clocks to each deadline in turn, fires timers on its own thread and
 * lets each released sleeper leave before going on.
 */
#include "base/clock.h"

#include <algorithm>
#include <thread>

namespace orvix::base {
namespace {

// Longer waits are treated as "until stopped"; keeps deadline arithmetic from overflowing.
constexpr Duration kForever = std::chrono::hours(24 * 365 * 100);

class RealTimer : public Timer {
 public:
  RealTimer(Duration d, std::function<void()> fn)
      : thread_([d, fn = std::move(fn), this](std::stop_token st) {
          // Firing and Stop race on stopped_; whichever sets it first wins, so Stop reports true
          // only when the callback never began.
          if (SystemClock().SleepFor(d, st) && !stopped_.exchange(true)) fn();
        }) {}
  ~RealTimer() override {
    // Requesting the stop ends a pending sleep, so the jthread's joining destructor returns
    // promptly.
    Stop();
    // The callback may drop the last owner of this timer from its own thread.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }
  bool Stop() override {
    bool prevented = !stopped_.exchange(true);
    thread_.request_stop();
    return prevented;
  }

 private:
  std::atomic<bool> stopped_{false};
  std::jthread thread_;
};

class RealClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(Duration d, std::stop_token st) override {
    if (st.stop_requested()) return false;
    if (d <= Duration::zero()) return true;
    // Clamped so that wait_for's deadline arithmetic stays in range.
    d = std::min(d, kForever);
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so only the timeout or the stop ends the wait. The result is
    // read from the token, so a stop arriving as time runs out counts as not elapsed.
    cv.wait_for(lock, st, d, [] { return false; });
    return !st.stop_requested();
  }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return std::make_unique<RealTimer>(d, std::move(fn));
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

class FakeClock::FakeTimer : public Timer {
 public:
  // Holds a raw pointer, so the FakeClock must outlive its timers.
  FakeTimer(FakeClock* clock, std::pair<SteadyTime, uint64_t> key) : clock_(clock), key_(key) {}
  ~FakeTimer() override { Stop(); }
  bool Stop() override {
    std::lock_guard lock(clock_->mu_);
    // The key is already gone once Advance fired the timer or it was stopped, so Stop then returns
    // false.
    return clock_->waiters_.erase(key_) > 0;
  }

 private:
  FakeClock* clock_;
  std::pair<SteadyTime, uint64_t> key_;
};

FakeClock::FakeClock()
    : wall_(SysTime(std::chrono::seconds(1'700'000'000))),
      steady_(SteadyTime(std::chrono::hours(1))) {}

SysTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

bool FakeClock::SleepFor(Duration d, std::stop_token st) {
  std::unique_lock lock(mu_);
  if (st.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  // The id breaks ties, so equal deadlines wake in creation order.
  auto key = std::make_pair(steady_ + std::min(d, kForever), next_id_++);
  waiters_.emplace(key, Waiter{});
  // Wakes BlockUntilWaiters, which counts the new entry.
  cv_.notify_all();
  bool elapsed = cv_.wait(lock, st, [&] { return steady_ >= key.first; });
  // Erased whether woken or stopped; the notify lets an Advance waiting for this key continue.
  waiters_.erase(key);
  cv_.notify_all();
  return elapsed;
}

std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Negative durations clamp to zero, so such a timer fires on the next Advance, even Advance(0).
  auto key = std::make_pair(steady_ + std::clamp(d, Duration::zero(), kForever), next_id_++);
  waiters_.emplace(key, Waiter{std::move(fn)});
  cv_.notify_all();
  return std::make_unique<FakeTimer>(this, key);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const SteadyTime target = steady_ + d;
  while (true) {
    auto it = waiters_.begin();
    if (it == waiters_.end() || it->first.first > target) break;
    Duration step = std::max(it->first.first - steady_, Duration::zero());
    steady_ += step;
    wall_ += std::chrono::duration_cast<SysTime::duration>(step);
    if (it->second.fire) {
      auto fire = std::move(it->second.fire);
      waiters_.erase(it);
      // Unlocking lets the callback call AfterFunc, Stop or SleepFor without deadlocking on mu_.
      lock.unlock();
      fire();
      lock.lock();
    } else {
      // Let the sleeper go and wait until it has left before moving on, so that what it does
      // next (often another sleep) is ordered against the rest of this advance.
      auto key = it->first;
      cv_.notify_all();
      cv_.wait(lock, [&] { return waiters_.find(key) == waiters_.end(); });
    }
  }
  // The time left after the last deadline is added at the end. Timers at 10s and a sleeper at 20s
  // under Advance(30s) give steps of 10, 10 and a rest of 10.
  Duration rest = target - steady_;
  steady_ = target;
  wall_ += std::chrono::duration_cast<SysTime::duration>(rest);
  cv_.notify_all();
}

size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool FakeClock::BlockUntilWaiters(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Real time here: this is the test's guard against a hang, not simulated time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (waiters_.size() < n) {
    // On timeout the count is checked once more instead of simply failing.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return waiters_.size() >= n;
  }
  return true;
}

}  // namespace orvix::base
