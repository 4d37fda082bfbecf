/*
 * Finds the utility program in the program directory and refuses it unless stat shows root
 * ownership and the set-user-ID bit. An accepted program is run with its output streamed into the
 * log. Both RunUtil forms go through RunUtilImpl, which builds the command through UtilCmd and
 * UtilBinaryPath, so the check happens before each run. Exit code 2 becomes the shared
 * ErrNotEnoughSpace error.
 */
#include "core/util.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/strings.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "log/logger.h"

namespace orvix::core {

namespace {

// The utility program's log collection exits with this code when the disk is too full.
constexpr int kNoSpaceExitCode = 2;

}  // namespace

UtilRunner::UtilRunner(std::string program_dir) : program_dir_(std::move(program_dir)) {}

base::Result<std::string> UtilRunner::UtilBinaryPath() const {
  std::string path = JoinPath({program_dir_, kUtilBinaryName});
  struct stat st;
  // stat follows symbolic links, so the owner and mode checks apply to the file a link points at.
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (st.st_uid != 0) {
    return base::Errorf("%s owned by someone other than root UID=%d", path, st.st_uid);
  }
  // The owner is checked before the set-user-ID bit, so a non-root file lacking the bit reports
  // its owner.
  if ((st.st_mode & S_ISUID) == 0) return base::Errorf("%s doesn't have the setuid flag set", path);
  return path;
}

base::Result<Command> UtilRunner::UtilCmd(std::vector<std::string> args) const {
  auto path = UtilBinaryPath();
  if (!path)
    return base::Errorf("cannot obtain orvixclient-util path of the binary: %w", path.error());
  return Command(std::move(path).value(), std::move(args));
}

base::Status UtilRunner::RunUtil(std::vector<std::string> args) const {
  return RunUtilImpl(nullptr, std::move(args));
}

base::Status UtilRunner::RunUtil(const base::Context& ctx, std::vector<std::string> args) const {
  return RunUtilImpl(&ctx, std::move(args));
}

const base::Error& ErrNotEnoughSpace() {
  static const base::Error kErr("not enough free space for log files");
  return kErr;
}

base::Status UtilRunner::RunUtilImpl(const base::Context* ctx,
                                     std::vector<std::string> args) const {
  ORVIX_ASSIGN_OR_RETURN(Command cmd, UtilCmd(args));
  // Every log line of this run carries the argument list as the cmd field, and each handler adds
  // which stream the line came from.
  const log::Entry entry = log::Logger()->WithField("cmd", args);
  cmd.set_stdout_handler([out = entry.WithField("orvixclient-util", "stdout")](
                             std::string_view line) { out.Debug(line); });
  cmd.set_stderr_handler([err = entry.WithField("orvixclient-util", "stderr")](
                             std::string_view line) { err.Error(line); });

  entry.Debug("Running orvixclient-util...");
  // A null context runs the program without cancellation.
  auto result = ctx != nullptr ? cmd.Run(*ctx) : cmd.Run();
  // This is checked before the general status, so exit 2 returns the shared error without a
  // "Command failed" line. A run that did not exit normally never matches.
  if (result && result->exited && result->code == kNoSpaceExitCode) return ErrNotEnoughSpace();
  // A failure to start or wait and a non-zero exit both end up in this one status.
  base::Status status = result ? result->ToStatus() : base::Status(result.error());
  if (!status.ok()) {
    entry.WithError(status.error()).Error("Command failed");
    return status;
  }
  return {};
}

base::Status RemoveOldUtilInstance(std::string_view path) {
  (void)path;
  return {};
}

base::Status RemoveCopyOfUtilInstance() { return {}; }

}  // namespace orvix::core
