/*
 * Implements cancelable contexts as a tree of shared Impl nodes. Each node owns a stop_source
 * whose token is what sleeps and waits observe; the first Cancel records its error, then requests
 * the stop. A child links to its parent's token through a stop_callback that copies the parent's
 * error, and a deadline adds a clock timer that cancels with DeadlineExceeded. Both callbacks hold
 * only weak references, so one arriving after the child is gone does nothing.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace orvix::base {

const Error& ContextCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& DeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

struct Context::Impl {
  using ParentLink = std::stop_callback<std::function<void()>>;

  Clock* clock = nullptr;
  std::shared_ptr<Impl> parent;
  std::stop_source source;
  std::optional<SteadyTime> deadline;
  mutable std::mutex mu;
  std::optional<Error> err;  // set once, before the stop is requested
  std::unique_ptr<ParentLink> parent_link;
  std::unique_ptr<Timer> timer;

  void Cancel(const Error& e) {
    {
      std::lock_guard lock(mu);
      // The first error wins; a deadline firing after an explicit cancel leaves the error
      // unchanged.
      if (err) return;
      err = e;
    }
    // The error is stored before the stop is requested, so anyone who sees the context done can
    // read it.
    source.request_stop();
  }
  std::optional<Error> ErrValue() const {
    std::lock_guard lock(mu);
    return err;
  }
};

Context Context::Background(Clock& clock) {
  auto impl = std::make_shared<Impl>();
  impl->clock = &clock;
  return Context(std::move(impl));
}

Status Context::Err() const {
  if (!Done()) return {};
  if (auto e = impl_->ErrValue()) return *e;
  return ContextCanceled();
}

std::stop_token Context::token() const { return impl_->source.get_token(); }

std::optional<SteadyTime> Context::Deadline() const { return impl_->deadline; }

Clock& Context::clock() const { return *impl_->clock; }

bool Context::Sleep(Duration d) const { return impl_->clock->SleepFor(d, token()); }

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so only the context's stop ends the wait.
  cv.wait(lock, token(), [] { return false; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto impl = std::make_shared<Context::Impl>();
  impl->clock = parent.impl_->clock;
  // Owning the parent keeps its Impl alive as long as the child's link, so the raw parent_impl
  // used below stays valid.
  impl->parent = parent.impl_;
  // Inheriting the deadline lets WithDeadline see whether a later deadline would matter.
  impl->deadline = parent.impl_->deadline;
  std::weak_ptr<Context::Impl> weak = impl;
  Context::Impl* parent_impl = parent.impl_.get();
  // Runs at once when the parent has already ended.
  impl->parent_link = std::make_unique<Context::Impl::ParentLink>(
      parent.impl_->source.get_token(), [weak, parent_impl] {
        if (auto child = weak.lock())
          child->Cancel(parent_impl->ErrValue().value_or(ContextCanceled()));
      });
  CancelFunc cancel = [weak] {
    if (auto child = weak.lock()) child->Cancel(ContextCanceled());
  };
  return {Context(std::move(impl)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& impl = ctx.impl_;
  // A later deadline adds no timer because the inherited one ends the child first. A parent at 10s
  // and a request for 20s give a child whose Deadline() stays 10s.
  if (impl->deadline && *impl->deadline <= deadline) return {ctx, cancel};
  impl->deadline = deadline;
  std::weak_ptr<Context::Impl> weak = impl;
  auto fire = [weak] {
    if (auto c = weak.lock()) c->Cancel(DeadlineExceeded());
  };
  Duration left = deadline - impl->clock->SteadyNow();
  if (left <= Duration::zero()) {
    // An already passed deadline cancels synchronously, so the context is done when it is
    // returned.
    fire();
  } else if (!ctx.Done()) {
    // The timer belongs to the Impl, so destroying the context stops it; the weak capture covers a
    // firing during that teardown.
    impl->timer = impl->clock->AfterFunc(left, std::move(fire));
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  // The deadline is computed on the parent's clock, so a FakeClock drives timeouts too.
  return WithDeadline(parent, parent.clock().SteadyNow() + timeout);
}

}  // namespace orvix::base
