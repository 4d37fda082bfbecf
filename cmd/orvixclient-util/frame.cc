/*
 * Implements the frame shared by the utility's commands. SetupLog resolves the log directory
 * against the caller's directory before handing it to the cli logger with the utility's file name.
 * PrintUsage adds the common options to the command lines, and each shared error is a
 * function-local static created on its first call.
 */
#include "orvixclient-util/frame.h"

#include <ostream>

#include "base/strings.h"
#include "cli/logging.h"
#include "orvixclient-util/caller.h"

namespace orvix::utilcmd {

base::Status SetupLog(std::string_view dir, std::string_view level) {
  // Relative to where the caller stood, not to "/" where the program runs.
  return cli::SetupLog(FromCallerDir(dir), level, kLogFileName);
}

base::Error NotAvailable(std::string_view word) {
  // word is a command name; the message reads "<word>: not available in this build".
  return base::Errorf("%s: not available in this build", word);
}

void PrintUsage(std::ostream& out, std::string_view program, const cli::CommandTable& commands) {
  // The order of these entries is the order of the option lines on the usage screen.
  static constexpr cli::UsageOption kOptions[] = {
      {"-config-file", "Set orvixclient config.yaml location"},
      {"-work-dir", "Set working directory (default '.')"},
      {"-log-level", "Logging level: fatal, error, warn, info, debug, trace. (default trace)"},
  };
  cli::PrintUsageScreen(out, program, kOptions, commands);
}

// Each value is created once and never changed, so that Error::Is recognises it by identity.
const base::Error& ErrNoFlagsSet() {
  static const base::Error kErr("no flags have been set");
  return kErr;
}

const base::Error& ErrNoProfileMatched() {
  static const base::Error kErr("no profile matched the system attributes");
  return kErr;
}

const base::Error& ErrNoCommandMatchedHash() {
  static const base::Error kErr("no command in the manifest matched the provided hash");
  return kErr;
}

const base::Error& ErrUnableToCreateResolver() {
  static const base::Error kErr("unable to create macro resolver");
  return kErr;
}

const base::Error& ErrNoLogFilesFound() {
  static const base::Error kErr("no log files found to collect");
  return kErr;
}

}  // namespace orvix::utilcmd
