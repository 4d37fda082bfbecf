#include "pluginserver/workers.h"

#include "sched/task.h"

namespace orvix::pluginserver {

Workers::Workers(size_t max_threads, size_t max_queued)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued) {}

Workers::~Workers() { Stop(); }

bool Workers::TrySubmit(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  // Work already waiting is counted against the idle threads that will take it.
  const size_t waiting = queue_.size();
  if (waiting >= idle_) {
    if (threads_.size() < max_threads_) {
      ++idle_;  // born idle: it takes this work as soon as it runs
      threads_.emplace_back([this] { run(); });
    } else if (waiting - idle_ >= max_queued_) {
      return false;
    }
  }
  queue_.push_back(std::move(fn));
  cv_.notify_one();
  return true;
}

void Workers::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void Workers::run() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    --idle_;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Made once: every call runs through here.
    static const std::vector<sched::Option> kGuard{sched::WithFuncName("plugin server call")};
    sched::RunGuarded(fn, kGuard);
    lock.lock();
    ++idle_;
  }
}

}  // namespace orvix::pluginserver
