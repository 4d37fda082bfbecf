// Periodic, delayed and one-off functions that stop together.
#ifndef ORVIX_SCHED_SCHEDULER_H_
#define ORVIX_SCHED_SCHEDULER_H_

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"

namespace orvix::sched {

using ScheduledFn = std::function<void(const base::Context&)>;

// Every function runs on a task of its own and receives the scheduler's context, which ends at
// Stop (or with the parent). An exception escaping one run is logged with the function's name and
// the next tick runs it again. A periodic function never overlaps itself: when a run takes longer
// than the interval the next one starts as soon as it returns and the missed ticks are dropped.
// Work handed over after Stop, or after the parent ended, is ignored.
class Scheduler {
 public:
  explicit Scheduler(const base::Context& parent);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs fn at once, then every interval. A zero or negative interval does nothing.
  void Periodic(base::Duration interval, ScheduledFn fn, std::string name = kUnnamed);
  // Runs fn first after one interval, then every interval.
  void DelayedPeriodic(base::Duration interval, ScheduledFn fn, std::string name = kUnnamed);
  // Runs fn once after the delay.
  void Once(base::Duration delay, ScheduledFn fn, std::string name = kUnnamed);
  // Cancels the context and waits for every task to return.
  void Stop();

 private:
  static constexpr char kUnnamed[] = "scheduled task";
  explicit Scheduler(std::pair<base::Context, base::CancelFunc> ctx);
  void periodic(base::Duration interval, bool delayed, ScheduledFn fn, std::string name);
  void Start(std::function<void(const base::Context&)> body);

  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  bool stopped_ = false;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Task> tasks_;
};

// Delivers instants into a queue without buffer: the first after `initial_delay`, then at every
// multiple of `interval` from the call. A reader that stops reading holds the ticker until the
// context ends; then the queue is closed.
class CheckTicker {
 public:
  CheckTicker(const base::Context& ctx, base::Duration initial_delay, base::Duration interval);
  ~CheckTicker();
  // The next instant; nullopt once the ticker has ended or the stop is requested.
  std::optional<base::SysTime> Receive(std::stop_token st = {}) { return queue_->Receive(st); }
  base::Channel<base::SysTime>& queue() { return *queue_; }

 private:
  base::CancelFunc cancel_;
  std::shared_ptr<base::Channel<base::SysTime>> queue_;
  std::jthread task_;
};

std::unique_ptr<CheckTicker> RunTicker(const base::Context& ctx, base::Duration initial_delay,
                                       base::Duration interval);

}  // namespace orvix::sched

#endif  // ORVIX_SCHED_SCHEDULER_H_
