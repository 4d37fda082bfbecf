// Cancellation contexts: a tree of stop sources where cancelling a parent cancels every child,
// with optional deadlines measured on the context's clock.
#ifndef ORVIX_BASE_CONTEXT_H_
#define ORVIX_BASE_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/status.h"

namespace orvix::base {

// The error of a context ended by its cancel function: "context canceled".
const Error& ContextCanceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A root that never ends, on the given clock.
  static Context Background(Clock& clock = SystemClock());

  bool Done() const { return token().stop_requested(); }
  // Success while running; afterwards ContextCanceled() or DeadlineExceeded() (or the parent's).
  Status Err() const;
  std::stop_token token() const;
  std::optional<SteadyTime> Deadline() const;
  Clock& clock() const;

  // Waits for the duration; false when the context ended first.
  bool Sleep(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

 private:
  struct Impl;
  explicit Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);

  std::shared_ptr<Impl> impl_;
};

// A child that ends with its parent or when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (the earlier of its own and its parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Calls a cancel function when it goes out of scope, so a child context made for one call is
// released with the call on every way out.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() {
    if (cancel_) cancel_();
  }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  CancelFunc cancel_;
};

}  // namespace orvix::base

#endif  // ORVIX_BASE_CONTEXT_H_
