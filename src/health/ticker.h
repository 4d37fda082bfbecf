// Ticks as a seam: the health checker, notifier and metric sender ask a TickerRunner for their
// ticks, so tests deliver ticks by hand.
#ifndef ORVIX_HEALTH_TICKER_H_
#define ORVIX_HEALTH_TICKER_H_

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/context.h"

namespace orvix::health {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // The next tick; nullopt once the ticker's context has ended or the stop is requested.
  virtual std::optional<base::SysTime> Receive(std::stop_token st) = 0;
};

// Ticks first after `first`, then every `interval`, until the context ends.
using TickerRunner = std::function<std::unique_ptr<Ticker>(
    const base::Context& ctx, base::Duration first, base::Duration interval)>;

// The scheduler's check ticker, on the context's clock.
TickerRunner SystemTickers();

}  // namespace orvix::health

#endif  // ORVIX_HEALTH_TICKER_H_
