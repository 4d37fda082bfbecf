/*
 * Reports the agent's condition as gauge metrics through a message sender. A ticker thread and
 * SetStatus both push events into one bounded queue under mu_. A loop thread pops each event and
 * sends either the whole active set (or "ok" when it is empty) for a tick, or the single named
 * status. Nothing is sent before Start. Stop cancels the shared context, joins both threads and
 * then sends "stopping" unless "restarting" already went out. Heartbeat runs its own ticker that
 * sends a constant 1 on each tick.
 */
#include "status/status.h"

#include "log/logger.h"
#include "sched/scheduler.h"
#include "sched/task.h"

namespace orvix::status {
namespace {

constexpr char kDescription[] = "Whether the agent is healthy (1) or not (0)";
constexpr auto kSendTimeout = std::chrono::seconds(10);
constexpr auto kStoppingTimeout = std::chrono::seconds(3);
// One-off statuses waiting for the loop; more are dropped rather than blocking the caller.
constexpr size_t kMaxQueued = 64;

}  // namespace

// Unknown names map to 0, so an unrecognised status is still sent, with value 0.
int64_t StatusValue(std::string_view status) {
  if (status == base::kStatusOK) return 1;
  if (status == base::kStatusDisconnected) return 2;
  if (status == base::kStatusRestarting) return 4;
  if (status == base::kStatusUpdating) return 11;
  if (status == base::kStatusStopping) return 12;
  if (status == base::kStatusUpdateFailed) return 13;
  if (status == base::kStatusJWTExpired) return 14;
  return 0;
}

// Statuses listed here skip active_ in SetStatus, so they never appear in a tick's set.
bool IsOneOff(std::string_view status) {
  return status == base::kStatusUpdating || status == base::kStatusUpdateFailed ||
         status == base::kStatusRestarting || status == base::kStatusStopping;
}

Service::Service(sluice::MessageSender& sender, Identity identity, Schedule schedule)
    : sender_(sender), identity_(std::move(identity)), schedule_(schedule) {}

// Cancelling the child context ends the ticker's Receive and makes the loop's wait predicate true.
// The jthread members are declared last, so they are destroyed, and joined, before mu_ and cv_.
Service::~Service() {
  if (cancel_) cancel_();
  cv_.notify_all();
}

void Service::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A second Start, or Start after Stop, does nothing, so a stopped service cannot run again.
  if (started_ || stopped_) return;
  started_ = true;
  // ctx_ and cancel_ are set under mu_ before either thread starts, so both threads see the child
  // context.
  auto [child, cancel] = base::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
  ticks_ = sched::Run(
      [this] {
        // Ticks become queue events instead of sends from this thread, so every send happens on
        // the loop thread, in queue order.
        sched::CheckTicker ticker(ctx_, schedule_.initial_delay, schedule_.interval);
        while (ticker.Receive(ctx_.token())) post({.tick = true});
      },
      {sched::WithFuncName("statusService.ticker")});
  // The jthread's stop token reaches the condition-variable wait, so destroying loop_ also wakes
  // it.
  loop_ = sched::Run([this](std::stop_token st) { loop(st); },
                     {sched::WithFuncName("statusService.start")});
}

void Service::post(Event e) {
  {
    std::lock_guard lock(mu_);
    // Ticks share this limit: with 64 events waiting, a tick is dropped too, and is logged with an
    // empty status.
    if (events_.size() >= kMaxQueued) {
      log::Logger()->WithField("status", e.status).Warn("Too many client statuses queued; dropped");
      return;
    }
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

void Service::SetStatus(std::string_view status) {
  std::string s(status);
  {
    std::lock_guard lock(mu_);
    if (!IsOneOff(s)) {
      // Only a change is news: a condition that is already active is reported by the ticks.
      if (!active_.insert(s).second) return;
    }
    // A lasting status is recorded even before Start or after Stop, and the first tick reports it;
    // only the immediate send is skipped.
    if (!started_ || stopped_) return;
  }
  post({.status = std::move(s)});
}

void Service::ClearStatus(std::string_view status) {
  std::lock_guard lock(mu_);
  active_.erase(std::string(status));
}

std::vector<std::string> Service::ActiveStatuses() const {
  std::lock_guard lock(mu_);
  return {active_.begin(), active_.end()};
}

void Service::loop(std::stop_token st) {
  while (true) {
    Event e;
    {
      std::unique_lock lock(mu_);
      // With a stop request and a false predicate, wait returns false and the loop ends. Once ctx_
      // is done, queued events are abandoned.
      if (!cv_.wait(lock, st, [this] { return !events_.empty() || ctx_.Done(); })) return;
      if (ctx_.Done()) return;
      e = std::move(events_.front());
      events_.pop_front();
    }
    std::vector<std::string> statuses;
    if (e.tick) {
      {
        std::lock_guard lock(mu_);
        // The set is copied under the lock and sent outside it, so SetStatus and ClearStatus never
        // wait on the network.
        statuses.assign(active_.begin(), active_.end());
      }
      if (statuses.empty()) statuses.push_back(std::string(base::kStatusOK));
      log::Logger()
          ->WithField("status", statuses)
          .Debug("Sending the Orvix Client status as OTel metric");
    } else {
      if (e.status == base::kStatusRestarting) {
        std::lock_guard lock(mu_);
        // This is set before the send is tried, so Stop skips "stopping" even when this send
        // fails.
        restarting_sent_ = true;
      }
      statuses.push_back(e.status);
    }
    // Failures are only logged; the next tick sends the current set again.
    if (auto s = send(ctx_, statuses); !s) {
      log::Logger()
          ->WithField("statuses", statuses)
          .WithError(s.error())
          .Error("Could not send status of the Orvix Client as an OTel metric");
    }
  }
}

// Each status becomes one data point tagged with its name, all in one request; e.g.
// {"disconnected","jwt_expired"} gives points 2 and 14.
base::Status Service::send(const base::Context& ctx, const std::vector<std::string>& statuses) {
  const base::SysTime now = ctx.clock().Now();
  otel::GaugeRequest req(kScope);
  for (const auto& s : statuses) {
    req.AddInt(kStatusMetric, kDescription, "", StatusValue(s),
               otel::AgentAttributes(identity_, now, {{"qv.orvix.agent.status.name", s}}), now);
  }
  auto [timed, cancel] = base::WithTimeout(ctx, kSendTimeout);
  base::CancelOnExit release(cancel);
  return sender_.Send(timed, req.Message());
}

base::Status Service::Stop() {
  {
    std::lock_guard lock(mu_);
    // A repeated Stop succeeds at once and sends nothing.
    if (stopped_) return {};
    stopped_ = true;
  }
  if (cancel_) cancel_();
  cv_.notify_all();
  // Both threads are joined before the final send, so "stopping" is the last metric this service
  // sends.
  if (loop_.joinable()) loop_.join();
  if (ticks_.joinable()) ticks_.join();
  if (restarting_sent_) return {};
  // ctx_ is already cancelled here, so the final send uses a fresh background context on the same
  // clock, with its own 3 s limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(ctx_.clock()), kStoppingTimeout);
  base::CancelOnExit release(cancel);
  return send(ctx, {std::string(base::kStatusStopping)});
}

Heartbeat::Heartbeat(sluice::MessageSender& sender, Identity identity, Schedule schedule)
    : sender_(sender), identity_(std::move(identity)), schedule_(schedule) {}

Heartbeat::~Heartbeat() { Stop(); }

void Heartbeat::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // A joinable task means the heartbeat already runs. Once Stop has joined it, Start can run
  // again.
  if (task_.joinable()) return;
  auto [child, cancel] = base::WithCancel(ctx);
  cancel_ = cancel;
  task_ = sched::Run(
      [this, ctx = child] {
        sched::CheckTicker ticker(ctx, schedule_.initial_delay, schedule_.interval);
        while (auto tick = ticker.Receive(ctx.token())) {
          const base::SysTime now = ctx.clock().Now();
          otel::GaugeRequest req(kScope);
          req.AddInt(kHeartbeatMetric, kDescription, "", 1, otel::AgentAttributes(identity_, now),
                     now);
          auto [timed, cancel] = base::WithTimeout(ctx, kSendTimeout);
          base::CancelOnExit release(cancel);
          if (auto s = sender_.Send(timed, req.Message()); !s) {
            log::Logger()->WithError(s.error()).Error(
                "Could not send OTEL heartbeat metric of the client");
          }
        }
      },
      {sched::WithFuncName("heartbeatSender.Start")});
}

void Heartbeat::Stop() {
  std::lock_guard lock(mu_);
  if (!task_.joinable()) return;
  // Cancelling ends the ticker's Receive; the join waits for any send in progress to return.
  cancel_();
  task_.join();
}

}  // namespace orvix::status
