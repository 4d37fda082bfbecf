/*
 * Runs scheduled functions on threads of their own and ends them together. Each Scheduler holds a
 * cancellable child of the parent context. Periodic, DelayedPeriodic and Once wrap fn in a loop
 * body that Start launches as a jthread. Stop cancels the context and joins every thread.
 * CheckTicker runs one thread that offers instants on an unbuffered channel until its context
 * ends, and then closes the channel.
 */
#include "sched/scheduler.h"

#include "log/logger.h"
#include "sched/task.h"

namespace orvix::sched {

// WithCancel returns the context and its cancel function as one pair. The private constructor
// moves each into its own member.
Scheduler::Scheduler(const base::Context& parent) : Scheduler(base::WithCancel(parent)) {}

Scheduler::Scheduler(std::pair<base::Context, base::CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

// Stop returns early once stopped_ is set, so an explicit Stop followed by destruction joins only
// once.
Scheduler::~Scheduler() { Stop(); }

namespace {

// One run; a fault is logged with the function's name and the schedule goes on.
void RunOnce(const ScheduledFn& fn, const base::Context& ctx, const std::string& name) {
  RunGuarded([&] { fn(ctx); },
             {WithFuncName(name), [](Options& o) {
                o.errorLoggerFn = [](const std::string& value, std::string_view message) {
                  log::Logger()->WithField("error", value).Error(std::string(message));
                };
              }});
}

}  // namespace

void Scheduler::Periodic(base::Duration interval, ScheduledFn fn, std::string name) {
  periodic(interval, false, std::move(fn), std::move(name));
}

void Scheduler::DelayedPeriodic(base::Duration interval, ScheduledFn fn, std::string name) {
  periodic(interval, true, std::move(fn), std::move(name));
}

void Scheduler::periodic(base::Duration interval, bool delayed, ScheduledFn fn, std::string name) {
  // Nothing is started for a zero or negative interval, so the tick arithmetic below never divides
  // by zero.
  if (interval <= base::Duration::zero()) return;
  Start([interval, delayed, fn = std::move(fn), name = std::move(name)](const base::Context& ctx) {
    base::Clock& clock = ctx.clock();
    // Ticks fall on start + k * interval, like a ticker started now.
    base::SteadyTime next = clock.SteadyNow() + interval;
    if (delayed) {
      // SleepUntil returns false when the context ends, so a stop during the first interval means
      // fn never runs.
      if (!clock.SleepUntil(next, ctx.token())) return;
      next += interval;
    }
    while (!ctx.Done()) {
      RunOnce(fn, ctx, name);
      base::SteadyTime now = clock.SteadyNow();
      if (now >= next) {
        // One tick was pending while the function ran: run again at once, and drop the rest.
        next += ((now - next) / interval + 1) * interval;
        continue;
      }
      if (!clock.SleepUntil(next, ctx.token())) return;
      next += interval;
    }
  });
}

void Scheduler::Once(base::Duration delay, ScheduledFn fn, std::string name) {
  Start([delay, fn = std::move(fn), name = std::move(name)](const base::Context& ctx) {
    // Both a failed sleep and a context that ended right at the deadline skip the run.
    if (ctx.Sleep(delay) && !ctx.Done()) RunOnce(fn, ctx, name);
  });
}

void Scheduler::Start(std::function<void(const base::Context&)> body) {
  std::lock_guard lock(mu_);
  if (stopped_ || ctx_.Done()) return;
  // Reap tasks that have already returned so one-off work does not pile up threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // A task whose done flag is set has finished its body. Erasing it destroys the jthread, whose
    // join then returns without a long wait.
    it = it->done->load() ? tasks_.erase(it) : std::next(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread gets its own copy of the context, and shares the done flag with its list entry so
  // later Start calls can reap it.
  tasks_.push_back(Task{std::jthread([ctx = ctx_, body = std::move(body), done] {
                          RunGuarded([&] { body(ctx); }, {WithFuncName("scheduled task")});
                          done->store(true);
                        }),
                        done});
}

void Scheduler::Stop() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The lock is released before joining. A running body that calls Start would otherwise block
    // on mu_ while Stop waited for it.
    tasks.swap(tasks_);
  }
  // Cancelling wakes every sleep and ends every loop, so the joins below can return.
  cancel_();
  for (auto& t : tasks) t.thread.join();
  log::Logger()->Debug("Scheduler closed");
}

CheckTicker::CheckTicker(const base::Context& ctx, base::Duration initial_delay,
                         base::Duration interval)
    : queue_(std::make_shared<base::Channel<base::SysTime>>(0)) {
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = std::move(cancel);
  task_ = Run(
      [ctx = child, initial_delay, interval, queue = queue_] {
        base::Clock& clock = ctx.clock();
        const base::SteadyTime start = clock.SteadyNow();
        const base::SteadyTime initial = start + initial_delay;
        bool initial_pending = true;
        // Without a positive interval only the initial instant comes.
        base::SteadyTime next_tick =
            interval > base::Duration::zero() ? start + interval : base::SteadyTime::max();
        while (true) {
          base::SteadyTime due = initial_pending ? std::min(initial, next_tick) : next_tick;
          if (!clock.SleepUntil(due, ctx.token())) break;
          // On a tie the initial instant goes first, and the periodic tick at the same time comes
          // on the next pass.
          if (initial_pending && initial <= due) {
            initial_pending = false;
          } else {
            next_tick += interval;
          }
          // Send blocks until a reader takes the instant or the context ends. In the second case
          // the loop ends and the channel is closed.
          if (!queue->Send(clock.Now(), ctx.token())) break;
          // A periodic tick that fell due while the reader was away waits as one; later ones
          // are dropped.
          base::SteadyTime now = clock.SteadyNow();
          if (interval > base::Duration::zero() && now > next_tick) {
            // Only one overdue tick is kept. With interval 60 s, next_tick at 120 s and now at 250
            // s, 130/60 = 2 moves next_tick to 240 s, which is sent at once; 180 s is dropped.
            next_tick += ((now - next_tick) / interval) * interval;
          }
        }
        queue->Close();
      },
      {WithFuncName("health check ticker")});
}

// The cancel comes first, so the thread's pending sleep or send returns and the join cannot hang.
CheckTicker::~CheckTicker() {
  cancel_();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<CheckTicker> RunTicker(const base::Context& ctx, base::Duration initial_delay,
                                       base::Duration interval) {
  return std::make_unique<CheckTicker>(ctx, initial_delay, interval);
}

}  // namespace orvix::sched
