// Guarded tasks: a function run as a named task whose escaped exception is logged instead of
// ending the process.
#ifndef ORVIX_SCHED_TASK_H_
#define ORVIX_SCHED_TASK_H_

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace orvix::sched {

struct Options {
  std::string fnName;
  // Receives the abort value (the exception's text) and the message.
  std::function<void(const std::string& value, std::string_view message)> errorLoggerFn;
};
using Option = std::function<void(Options&)>;

Option WithFuncName(std::string name);

// Writes the message and the abort value on one line to standard output, then the current
// stack trace.
void DefaultErrorLogger(const std::string& value, std::string_view message);

// Runs fn on the calling thread; an exception escaping it is reported as "Recovered from panic
// from <name>" (or "Recovered from panic" without a name) and swallowed. An exception from the
// error logger itself is reported as "Panic while handling panic".
void RunGuarded(const std::function<void()>& fn, const std::vector<Option>& options = {});

// Starts fn as a guarded task on its own thread. fn may take a std::stop_token, which the
// returned thread's stop requests. The caller owns the thread: destroying it asks the task to
// stop and waits for it.
template <typename Fn>
[[nodiscard]] std::jthread Run(Fn fn, std::vector<Option> options = {}) {
  return std::jthread([fn = std::move(fn), options = std::move(options)](std::stop_token st) {
    RunGuarded(
        [&] {
          if constexpr (std::is_invocable_v<Fn&, std::stop_token>) {
            fn(st);
          } else {
            fn();
          }
        },
        options);
  });
}

}  // namespace orvix::sched

#endif  // ORVIX_SCHED_TASK_H_
