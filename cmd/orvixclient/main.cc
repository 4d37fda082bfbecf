// orvixclient: the host agent. The command table grows as the agent's parts land; today it
// knows `version`.
#include <cstdio>
#include <string_view>

#include "build/version.h"
#include "log/logger.h"

namespace {

void PrintUsage(const char* program) {
  std::printf("\nUsage: %s <command> [options]\n\n", program);
  std::printf("Commands:\n");
  std::printf("  %-30s %s\n", "version", "Show version information");
}

}  // namespace

int main(int argc, char** argv) {
  orvix::log::Logger();  // the default logger: text on standard error, level trace
  if (argc < 2) {
    PrintUsage(argv[0]);
    return 1;
  }
  std::string_view command = argv[1];
  if (command == "version") {
    std::printf("%s\n", orvix::build::kVersion);
    return 0;
  }
  if (command.empty()) return 0;
  PrintUsage(argv[0]);
  return 1;
}
