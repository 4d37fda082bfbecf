#include "otel/pipeline/batcher.h"

namespace orvix::otel::pipeline {

Batcher::Batcher(Options options, Emit emit, base::Clock& clock)
    : options_(options), emit_(std::move(emit)), clock_(clock) {
  for (int i = 0; i < kSignalCount; ++i) open_[i].batch.signal = static_cast<Signal>(i);
  timer_ = std::jthread([this](std::stop_token st) { loop(st); });
}

Batcher::~Batcher() { Stop(); }

void Batcher::close(Signal s, std::vector<Batch>& out) {
  Open& o = open_[static_cast<int>(s)];
  if (o.batch.bytes.empty() && o.batch.items == 0) return;
  out.push_back(std::move(o.batch));
  o.batch = Batch{.signal = s};
}

void Batcher::Add(Signal signal, std::vector<Request::Piece> pieces) {
  std::vector<Batch> ready;
  bool opened = false;
  {
    std::lock_guard lock(mu_);
    Open& o = open_[static_cast<int>(signal)];
    for (auto& p : pieces) {
      if (!o.batch.bytes.empty() && o.batch.bytes.size() + p.bytes.size() > options_.max_bytes) {
        close(signal, ready);
      }
      if (o.batch.bytes.empty()) {
        opened = true;
        o.since = clock_.SteadyNow();
        // One allocation for a typical batch instead of a doubling series.
        o.batch.bytes.reserve(std::max(p.bytes.size(), size_t{64} << 10));
      }
      o.batch.bytes += p.bytes;
      o.batch.items += p.items;
      if (o.batch.items >= static_cast<int64_t>(options_.max_items) ||
          o.batch.bytes.size() >= options_.max_bytes) {
        close(signal, ready);
      }
    }
  }
  // Only a new batch can need an earlier wake-up of the timer (see loop); waking it for every
  // request cost a context switch each.
  if (opened) cv_.notify_all();
  for (auto& b : ready) emit_(std::move(b));
}

void Batcher::Flush() {
  std::vector<Batch> ready;
  {
    std::lock_guard lock(mu_);
    for (Signal s : kSignals) close(s, ready);
  }
  for (auto& b : ready) emit_(std::move(b));
}

void Batcher::Stop() {
  if (timer_.joinable()) {
    timer_.request_stop();
    cv_.notify_all();
    timer_.join();
  }
  Flush();
}

void Batcher::loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    const base::SteadyTime now = clock_.SteadyNow();
    std::vector<Batch> ready;
    std::optional<base::SteadyTime> next;
    for (Signal s : kSignals) {
      Open& o = open_[static_cast<int>(s)];
      if (o.batch.bytes.empty()) continue;
      auto due = o.since + options_.timeout;
      if (due <= now) {
        close(s, ready);
      } else if (!next || due < *next) {
        next = due;
      }
    }
    if (!ready.empty()) {
      lock.unlock();
      for (auto& b : ready) emit_(std::move(b));
      lock.lock();
      continue;
    }
    if (next) {
      // Every batch waits the same timeout, so one opened during this sleep is due no earlier
      // than the batch slept for; a batch closed early is seen as not due on waking.
      lock.unlock();
      clock_.SleepUntil(*next, st);
      lock.lock();
    } else {
      cv_.wait(lock, st, [this] {
        for (const auto& o : open_) {
          if (!o.batch.bytes.empty()) return true;
        }
        return false;
      });
    }
  }
}

}  // namespace orvix::otel::pipeline
