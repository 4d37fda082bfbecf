// A queue between tasks in the manner of a Go channel: capacity 0 hands each value over
// directly (the sender waits for a receiver), larger capacities buffer. Closing wakes everyone.
#ifndef ORVIX_BASE_CHANNEL_H_
#define ORVIX_BASE_CHANNEL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace orvix::base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Delivers the value: into the buffer when there is room, otherwise waits until a receiver has
  // taken it. False when the channel is closed or the stop is requested before delivery.
  bool Send(T value, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!cv_.wait(lock, st, [&] { return closed_ || items_.size() < capacity_; }) || closed_) {
        return false;
      }
      items_.emplace_back(next_id_++, std::move(value));
      cv_.notify_all();
      return true;
    }
    const uint64_t id = next_id_++;
    items_.emplace_back(id, std::move(value));
    cv_.notify_all();
    bool taken = cv_.wait(lock, st, [&] { return closed_ || taken_ > id; });
    if (taken_ > id) return true;
    (void)taken;
    // Not taken: withdraw the offer.
    std::erase_if(items_, [id](const auto& item) { return item.first == id; });
    return false;
  }

  // Puts the value into the buffer when there is room, without waiting; false when the buffer
  // is full, the channel is closed or has no buffer. A full buffer of capacity 1 makes a
  // coalescing signal: one pending value stands for any number of sends.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.emplace_back(next_id_++, std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next value; nullopt when the channel is closed and empty or the stop is requested.
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, st, [&] { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    taken_ = item.first + 1;
    cv_.notify_all();
    return std::move(item.second);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::pair<uint64_t, T>> items_;
  uint64_t next_id_ = 0;
  uint64_t taken_ = 0;  // every id below this one has been received
  bool closed_ = false;
};

}  // namespace orvix::base

#endif  // ORVIX_BASE_CHANNEL_H_
