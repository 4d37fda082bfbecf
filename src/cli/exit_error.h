// Exit codes of failed commands.
//
// A command usually fails with an ordinary error and the program exits with 1. Some failures
// must reach the caller as a particular exit code instead (the code of a privileged step run on
// the agent's behalf, 2 for lack of space when collecting logs). Such an error carries its code
// in the error chain, so it survives every layer that wraps it on its way up.
#ifndef ORVIX_CLI_EXIT_ERROR_H_
#define ORVIX_CLI_EXIT_ERROR_H_

#include "base/status.h"

namespace orvix::cli {

// An error with the exit code the program ends with when a command fails with it; its text is
// the error's text.
inline base::Error ExitError(const base::Error& error, int code) {
  return base::Error::WithExitCode(error, code);
}

// The exit code after a command's outcome: 0 for success, the code carried by the error chain,
// 1 for any other error.
inline int ExitCode(const base::Status& result) {
  if (result.ok()) return 0;
  return result.error().ExitCode().value_or(1);
}

}  // namespace orvix::cli

#endif  // ORVIX_CLI_EXIT_ERROR_H_
