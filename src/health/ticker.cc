/*
 * Connects the health Ticker seam to the scheduler: SystemTickers returns a runner that starts a
 * scheduler check ticker on the given context and wraps it.
 */
#include "health/ticker.h"

#include "sched/scheduler.h"

namespace orvix::health {
namespace {

class CheckTicker final : public Ticker {
 public:
  explicit CheckTicker(std::unique_ptr<sched::CheckTicker> t) : t_(std::move(t)) {}
  // Passes the stop token through unchanged.
  std::optional<base::SysTime> Receive(std::stop_token st) override { return t_->Receive(st); }

 private:
  std::unique_ptr<sched::CheckTicker> t_;
};

}  // namespace

TickerRunner SystemTickers() {
  return [](const base::Context& ctx, base::Duration first, base::Duration interval) {
    return std::make_unique<CheckTicker>(sched::RunTicker(ctx, first, interval));
  };
}

}  // namespace orvix::health
