/*
 * Runs a command with elevated set to completion and turns an unsuccessful run into an ExitError
 * with a shell-style exit code.
 */
#include "cli/run.h"

#include "core/command.h"

namespace orvix::cli {

base::Status RunWithExitCode(const std::string& command, const std::vector<std::string>& args) {
  auto status = core::NewCommand(command, args, /*elevated=*/true).Run();
  if (!status) return status.error();
  if (status->Success()) return {};
  // For example, SIGTERM (15) gives 143.
  int code = status->exited ? status->code : 128 + status->signal;
  return ExitError(status->ToStatus().error(), code);
}

}  // namespace orvix::cli
