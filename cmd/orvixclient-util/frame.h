// The frame of orvixclient-util shared by its commands: logging set-up, the usage screen and the
// program's shared error values.
#ifndef ORVIXCLIENT_UTIL_FRAME_H_
#define ORVIXCLIENT_UTIL_FRAME_H_

#include <iosfwd>
#include <string_view>

#include "base/status.h"
#include "cli/command.h"

namespace orvix::utilcmd {

// The utility's log file, in the directory given with -log-dir.
inline constexpr std::string_view kLogFileName = "orvixclient-util.log";

// Logging of the commands that keep a log file: standard output and orvixclient-util.log in
// `dir` (the current directory when empty), at the level named by `level`.
base::Status SetupLog(std::string_view dir, std::string_view level);

// The failure of a command whose work this build does not contain:
// "<word>: not available in this build".
base::Error NotAvailable(std::string_view word);

// The usage screen: the program path as invoked, the common options, each command's lines.
void PrintUsage(std::ostream& out, std::string_view program, const cli::CommandTable& commands);

// Error values shared by the commands; recognise them with Error::Is.
const base::Error& ErrNoFlagsSet();              // "no flags have been set"
const base::Error& ErrNoProfileMatched();        // "no profile matched the system attributes"
const base::Error& ErrNoCommandMatchedHash();    // "no command in the manifest matched the ..."
const base::Error& ErrUnableToCreateResolver();  // "unable to create macro resolver"
const base::Error& ErrNoLogFilesFound();         // "no log files found to collect"

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_FRAME_H_
