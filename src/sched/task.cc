/*
 * Runs a function so that any exception it throws ends in a log call instead of leaving
 * RunGuarded. The Option callbacks fill a fresh Options, DefaultErrorLogger is the fallback
 * logger, and AbortValue turns the exception into text. A logger that throws is called once more
 * with its own exception, and a second throw is dropped.
 */
#include "sched/task.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

namespace orvix::sched {
namespace {

// Rethrows to learn the type: what() for std::exception, the text itself for a thrown std::string
// or const char*, and a fixed text for anything else, such as throw 42.
std::string AbortValue(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

Option WithFuncName(std::string name) {
  return [name = std::move(name)](Options& o) { o.fnName = name; };
}

void DefaultErrorLogger(const std::string& value, std::string_view message) {
  std::string line(message);
  line += ' ';
  line += value;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDOUT_FILENO);
}

void RunGuarded(const std::function<void()>& fn, const std::vector<Option>& options) {
  try {
    fn();
    return;
  } catch (...) {
    Options opts;
    for (const auto& o : options) o(opts);
    if (!opts.errorLoggerFn) opts.errorLoggerFn = DefaultErrorLogger;
    std::string value = AbortValue(std::current_exception());
    std::string message =
        opts.fnName.empty() ? "Recovered from panic" : "Recovered from panic from " + opts.fnName;
    try {
      opts.errorLoggerFn(value, message);
    } catch (...) {
      try {
        // Inside this handler current_exception() is the logger's own exception, not the task's.
        opts.errorLoggerFn(AbortValue(std::current_exception()), "Panic while handling panic");
      } catch (...) {
        // Nothing is left to report to; the task ends quietly.
      }
    }
  }
}

}  // namespace orvix::sched
