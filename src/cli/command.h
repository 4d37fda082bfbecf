// Commands of the programs and the dispatch shared by them: the first argument names the
// command, the rest are its arguments.
//
//   std::vector<std::unique_ptr<cli::Command>> table = ...;
//   return cli::Dispatch(args, table, [&] { PrintUsage(std::cout, argv[0], table); });
#ifndef ORVIX_CLI_COMMAND_H_
#define ORVIX_CLI_COMMAND_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "cli/exit_error.h"

namespace orvix::cli {

class Command {
 public:
  Command() = default;
  // Commands bind their options to their own members.
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  virtual ~Command() = default;

  // Takes the arguments after the command word: parses the options and prepares logging.
  // ErrHelp() (flags.h) when help was asked for.
  virtual base::Status Init(const std::vector<std::string>& args) = 0;
  // The command word.
  virtual std::string Name() const = 0;
  virtual base::Status Run() = 0;
  // Prints the command's lines of the usage screen (also its help).
  virtual void Usage(std::ostream& out) const = 0;
};

using CommandTable = std::vector<std::unique_ptr<Command>>;

// `version`: prints the version and a line break; its arguments are never parsed.
class VersionCommand : public Command {
 public:
  VersionCommand(std::ostream& out, std::string version)
      : out_(out), version_(std::move(version)) {}
  base::Status Init(const std::vector<std::string>&) override { return {}; }
  std::string Name() const override { return "version"; }
  base::Status Run() override;
  void Usage(std::ostream& out) const override;

 private:
  std::ostream& out_;
  std::string version_;
};

// Runs one command and returns the program's exit code. `args` are the program's arguments
// without the program path. No arguments, or a first argument that names no command (compared
// exactly, in table order): `print_usage`, 1. Then Init: a help request gives 0, any other
// failure is logged as "Failed to init command" (fields cmd, error) and gives 1. Then Run: a
// failure is logged as "Failed to run command" and gives its ExitCode; success 0.
int Dispatch(const std::vector<std::string>& args, const CommandTable& commands,
             const std::function<void()>& print_usage);

// `text` padded with blanks to `width` columns (left-aligned, "%-<width>v"); a longer text is
// kept whole.
std::string PadRight(std::string_view text, size_t width);
// `text` right-aligned in `width` columns ("%<width>v").
std::string PadLeft(std::string_view text, size_t width);

// A command's line of the usage screen: "  %-30v %v" and a line break.
void PrintCommandLine(std::ostream& out, std::string_view name, std::string_view help);
// One of its option lines: "    %-28v %v" and a line break.
void PrintOptionLine(std::ostream& out, std::string_view option, std::string_view help);

// An option shown in the Options section of a usage screen.
struct UsageOption {
  std::string_view name;  // with its leading dash
  std::string_view help;
};

// The usage screen of a program: a blank line, "Usage: <program> <command> [options]", a blank
// line, "Options:" with each option as a command line ("  %-30v %v"), a blank line, "Commands:"
// and each command's Usage in table order.
void PrintUsageScreen(std::ostream& out, std::string_view program,
                      std::span<const UsageOption> options, const CommandTable& commands);

}  // namespace orvix::cli

#endif  // ORVIX_CLI_COMMAND_H_
