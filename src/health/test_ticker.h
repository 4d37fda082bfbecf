// Test support: tickers that tick when the test says so.
//
//   ManualTickers tickers;
//   Checker checker({..., .tickers = tickers.Runner()});
//   checker.Start(plugin, instance);
//   ASSERT_TRUE(tickers.WaitMade(1));
//   tickers.Tick(0);  // returns once the reader has handled the tick and waits for the next
//
// Waits are bounded in real time so that a broken test fails instead of hanging.
#ifndef ORVIX_HEALTH_TEST_TICKER_H_
#define ORVIX_HEALTH_TEST_TICKER_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "health/ticker.h"

namespace orvix::health::testing {

class ManualTickers {
 public:
  struct Made {
    base::Duration first;
    base::Duration interval;
  };

  TickerRunner Runner() {
    return [this](const base::Context&, base::Duration first, base::Duration interval) {
      auto t = std::make_unique<ManualTicker>(shared_);
      std::lock_guard lock(shared_->mu);
      shared_->made.push_back({first, interval});
      shared_->tickers.push_back(t->state);
      shared_->cv.notify_all();
      return t;
    };
  }

  // Until n tickers have been made.
  bool WaitMade(size_t n, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->made.size() >= n; });
  }
  std::vector<Made> made() const {
    std::lock_guard lock(shared_->mu);
    return shared_->made;
  }

  // Delivers one tick to ticker i and waits until its reader has handled it and is waiting for
  // the next (or has stopped reading). False when the ticker is gone or the wait timed out.
  bool Tick(size_t i, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(shared_->mu);
    if (i >= shared_->tickers.size()) return false;
    auto t = shared_->tickers[i];
    if (t->closed) return false;
    const uint64_t n = ++t->sent;
    shared_->cv.notify_all();
    return shared_->cv.wait_for(lock, timeout, [&] {
      return t->closed || (t->taken >= n && t->receiving);
    }) && t->taken >= n;
  }
  // Whether ticker i has been destroyed (its reader ended).
  bool Closed(size_t i) const {
    std::lock_guard lock(shared_->mu);
    return i < shared_->tickers.size() && shared_->tickers[i]->closed;
  }

  static constexpr std::chrono::milliseconds kWait{10000};

 private:
  struct State {
    uint64_t sent = 0;
    uint64_t taken = 0;
    bool receiving = false;
    bool closed = false;
  };
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable_any cv;
    std::vector<Made> made;
    std::vector<std::shared_ptr<State>> tickers;
  };

  class ManualTicker final : public Ticker {
   public:
    explicit ManualTicker(std::shared_ptr<Shared> shared)
        : shared(std::move(shared)), state(std::make_shared<State>()) {}
    ~ManualTicker() override {
      std::lock_guard lock(shared->mu);
      state->closed = true;
      shared->cv.notify_all();
    }
    std::optional<base::SysTime> Receive(std::stop_token st) override {
      std::unique_lock lock(shared->mu);
      state->receiving = true;
      shared->cv.notify_all();
      bool got = shared->cv.wait(lock, st, [&] { return state->sent > state->taken; });
      state->receiving = false;
      if (!got) return std::nullopt;
      ++state->taken;
      shared->cv.notify_all();
      return std::chrono::system_clock::now();
    }

    std::shared_ptr<Shared> shared;
    std::shared_ptr<State> state;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvix::health::testing

#endif  // ORVIX_HEALTH_TEST_TICKER_H_
