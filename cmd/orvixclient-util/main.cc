// orvixclient-util: the agent's companion for privileged and long-running operations. It runs
// one command per invocation; the exit code tells the agent the outcome.
#include <iostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/logging.h"
#include "log/logger.h"
#include "orvixclient-util/caller.h"
#include "orvixclient-util/commands.h"
#include "orvixclient-util/frame.h"

int main(int argc, char** argv) {
  // The agent captures standard output, so that is where everything is logged from the start.
  orvix::cli::UseStdoutLogger(orvix::log::Level::kTrace);
  // Set-user-ID root: nothing the caller names is touched before the caller is known and the
  // process is the utility's own.
  if (auto s = orvix::utilcmd::SecureStart(); !s) {
    orvix::log::Logger()->Error(s.error().Text());
    return 1;
  }
  const std::string program = argc > 0 ? argv[0] : "orvixclient-util";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  orvix::cli::CommandTable commands = orvix::utilcmd::NewCommandTable(std::cout);
  return orvix::cli::Dispatch(args, commands,
                              [&] { orvix::utilcmd::PrintUsage(std::cout, program, commands); });
}
