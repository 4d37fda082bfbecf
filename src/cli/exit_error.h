// Exit codes of failed commands.
//
// A command usually fails with an ordinary error and the program exits with 1. Some failures
// must reach the caller as a particular exit code instead (the code of a privileged step run on
// the agent's behalf, 2 for lack of space when collecting logs). Such a failure is an ExitError,
// and a command's Run returns a RunResult, which carries the code through every layer that wraps
// the error on its way up.
#ifndef ORVIX_CLI_EXIT_ERROR_H_
#define ORVIX_CLI_EXIT_ERROR_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace orvix::cli {

// An error together with the exit code the program ends with when a command fails with it. Its
// text is the wrapped error's text.
class ExitError {
 public:
  ExitError(base::Error error, int code) : error_(std::move(error)), code_(code) {}

  const base::Error& error() const { return error_; }
  int code() const { return code_; }
  const std::string& Text() const { return error_.Text(); }

  // "context: <text>", with the same exit code.
  ExitError Wrap(std::string_view context) const { return {error_.Wrap(context), code_}; }

 private:
  base::Error error_;
  int code_;
};

// The outcome of a command's Run: success, an ordinary error, or an error with an exit code.
// Statuses, errors and ExitErrors convert to it implicitly, so a Run returns them as they are.
//
// There is deliberately no operator bool: ORVIX_RETURN_IF_ERROR would keep only the error and
// drop the exit code, so it does not compile with a RunResult; return the RunResult itself.
class RunResult {
 public:
  RunResult() = default;
  RunResult(const base::Status& status) {  // NOLINT(google-explicit-constructor)
    if (!status.ok()) error_ = status.error();
  }
  RunResult(base::Error error) : error_(std::move(error)) {}  // NOLINT
  RunResult(const ExitError& error)                           // NOLINT
      : error_(error.error()), exit_code_(error.code()) {}

  bool ok() const { return !error_.has_value(); }
  // The error; only when !ok().
  const base::Error& error() const { return *error_; }
  // The exit code of an ExitError, nullopt for success and for ordinary errors.
  std::optional<int> exit_code() const { return exit_code_; }
  // The outcome as a plain status, without the exit code.
  base::Status status() const { return ok() ? base::Status() : base::Status(*error_); }

  // "context: <text>", keeping the exit code; success stays success.
  RunResult Wrap(std::string_view context) const {
    if (!error_) return {};
    RunResult out(error_->Wrap(context));
    out.exit_code_ = exit_code_;
    return out;
  }

 private:
  std::optional<base::Error> error_;
  std::optional<int> exit_code_;
};

// The exit code the program ends with after a command's outcome: 0 for success, the code of an
// ExitError (whatever wrapped it), 1 for any other error.
inline int ExitCode(const RunResult& result) {
  if (result.ok()) return 0;
  return result.exit_code().value_or(1);
}

}  // namespace orvix::cli

#endif  // ORVIX_CLI_EXIT_ERROR_H_
