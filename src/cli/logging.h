// Logging set-up shared by the companion programs: text entries on standard output from the
// start, and once a command knows its options, a rotating log file of the program as well.
#ifndef ORVIX_CLI_LOGGING_H_
#define ORVIX_CLI_LOGGING_H_

#include <memory>
#include <string_view>

#include "base/status.h"
#include "log/logger.h"

namespace orvix::cli {

// The text form: field values as text, full RFC 3339 timestamps with nanoseconds, no colours.
std::shared_ptr<const log::Formatter> TextLogFormat();

// Makes the process-wide logger one that writes the text form to standard output at `level`.
void UseStdoutLogger(log::Level level);

// Sends the current logger's entries to standard output and to the file `file_name` in `dir`
// (the current directory when empty), made absolute. The file is rotated at 100 MB; rotated
// files are all kept, uncompressed. The file is opened with the rights of the user who started
// the program, never through a symbolic link, and its directory is created only when that user
// is the effective one. Then sets the level by name and the text form. Fails with
// "failed to set logs directory path: %w" or "failed to set logs level: %w".
base::Status SetupLog(std::string_view dir, std::string_view level, std::string_view file_name);

// Only sets the current logger's level by name; the output stays as it is. Fails with
// "failed to set logs level: %w".
base::Status SetLogLevel(std::string_view level);

}  // namespace orvix::cli

#endif  // ORVIX_CLI_LOGGING_H_
