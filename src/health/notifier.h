// The two periodic reports of plugin health: the notification of the statuses recorded since
// the last one (through Sluice, every 10 s when something changed) and the status metric of
// every known instance (every 60 s).
#ifndef ORVIX_HEALTH_NOTIFIER_H_
#define ORVIX_HEALTH_NOTIFIER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "health/checker.h"
#include "health/store.h"
#include "health/ticker.h"
#include "sluice/messages.h"

namespace orvix::health {

// The "notify-plugins-health" payload (NotifyPluginsHealth) of the statuses.
std::string EncodeNotification(const HealthMap& statuses);

class Notifier {
 public:
  Notifier(std::shared_ptr<Store> store, sluice::ClientMessageSender& sender, TickerRunner tickers);
  ~Notifier() { Stop(); }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends at every tick what was recorded since the last one. A notification that cannot be
  // sent is kept for the next tick, where newer statuses of the same instances replace it.
  void Start(const base::Context& ctx, base::Duration interval);
  // Ends the task and waits for it; nothing when it was never started.
  void Stop();

 private:
  void run(const base::Context& ctx, base::Duration interval);
  void notify(const base::Context& ctx);

  std::shared_ptr<Store> store_;
  sluice::ClientMessageSender& sender_;
  TickerRunner tickers_;
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

class MetricSender {
 public:
  MetricSender(Checker& checker, TickerRunner tickers,
               base::Duration interval = std::chrono::seconds(60));
  ~MetricSender() { Stop(); }
  MetricSender(const MetricSender&) = delete;
  MetricSender& operator=(const MetricSender&) = delete;

  // Sends the cached status of every instance as a metric at every tick.
  void Start(const base::Context& ctx);
  void Stop();

 private:
  void run(const base::Context& ctx);

  Checker& checker_;
  TickerRunner tickers_;
  base::Duration interval_;
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace orvix::health

#endif  // ORVIX_HEALTH_NOTIFIER_H_
