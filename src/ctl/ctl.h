// The control program's commands: they read and write the dynamic configuration and its secret
// storage on disk; the agent picks changes up when its service is restarted.
#ifndef ORVIX_CTL_CTL_H_
#define ORVIX_CTL_CTL_H_

#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"

namespace orvix::ctl {

// The command table in its fixed order. `out` receives what commands print (the version, the
// identity).
cli::CommandTable NewCommandTable(std::ostream& out);

// The usage screen for the program invoked as `program`.
void PrintUsage(std::ostream& out, std::string_view program, const cli::CommandTable& table);

// The whole program: installs the basic logger, dispatches, returns the exit code.
int Main(const std::vector<std::string>& argv, std::ostream& out);

}  // namespace orvix::ctl

#endif  // ORVIX_CTL_CTL_H_
