// Locating and running the privileged utility program that is installed set-user-ID root beside
// the agent. It is run only when it is owned by root and carries the set-user-ID bit, so a
// replaced or tampered copy is never started.
#ifndef ORVIX_CORE_UTIL_H_
#define ORVIX_CORE_UTIL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "core/command.h"

namespace orvix::core {

class UtilRunner {
 public:
  // `program_dir` is the directory the utility program is installed in (the agent's own).
  explicit UtilRunner(std::string program_dir);

  const std::string& program_dir() const { return program_dir_; }

  // The path of the utility program once checked: a failed lookup of its status is returned as
  // it is; then "%s owned by someone other than root UID=%d" or
  // "%s doesn't have the setuid flag set".
  base::Result<std::string> UtilBinaryPath() const;

  // The utility program prepared with `args`; fails with
  // "cannot obtain orvixclient-util path of the binary: %w".
  base::Result<Command> UtilCmd(std::vector<std::string> args) const;

  // Runs the utility program to completion, copying its standard output into the log at debug
  // level and its standard error at error level. Exit code 2 fails with
  // "not enough free space for log files"; other failures are logged and returned.
  base::Status RunUtil(std::vector<std::string> args) const;
  // The same; the program is killed when the context ends, and the context's error returned.
  base::Status RunUtil(const base::Context& ctx, std::vector<std::string> args) const;

 private:
  base::Status RunUtilImpl(const base::Context* ctx, std::vector<std::string> args) const;

  std::string program_dir_;
};

// The error of a run that ended with exit code 2: "not enough free space for log files".
// Recognise it with Error::Is.
const base::Error& ErrNotEnoughSpace();

// Cleaning up after a self-update has nothing to do on this platform; both always succeed.
base::Status RemoveOldUtilInstance(std::string_view path);
base::Status RemoveCopyOfUtilInstance();

}  // namespace orvix::core

#endif  // ORVIX_CORE_UTIL_H_
