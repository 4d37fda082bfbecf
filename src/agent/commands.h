// The agent program's command line: `version`, `start`, and the empty-named command.
#ifndef ORVIX_AGENT_COMMANDS_H_
#define ORVIX_AGENT_COMMANDS_H_

#include <iosfwd>
#include <string>
#include <vector>

namespace orvix::agent {

// The whole program: argv as given to main; what `version` and the usage screen print goes to
// `out`. Returns the exit code.
int Main(const std::vector<std::string>& argv, std::ostream& out);

}  // namespace orvix::agent

#endif  // ORVIX_AGENT_COMMANDS_H_
