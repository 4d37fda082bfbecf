// Running a program on behalf of the caller and passing its exit code on.
#ifndef ORVIX_CLI_RUN_H_
#define ORVIX_CLI_RUN_H_

#include <string>
#include <vector>

#include "cli/exit_error.h"

namespace orvix::cli {

// Runs the program to completion through core::NewCommand (so the package tools run as user
// and group 0); its output is discarded. A non-zero exit becomes an error carrying the process's
// exit code and the text "exit status <code>"; a child ended by a signal gives 128 plus the
// signal's number, as a shell would. A program that cannot be started is an ordinary error.
base::Status RunWithExitCode(const std::string& command, const std::vector<std::string>& args);

}  // namespace orvix::cli

#endif  // ORVIX_CLI_RUN_H_
