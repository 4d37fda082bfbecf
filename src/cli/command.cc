/*
 * Dispatches a command line and lays out usage screens. Dispatch picks the first table command
 * whose name equals the first argument, runs Init and then Run on it, and maps the outcome to an
 * exit code. The Pad and Print helpers align help text by counted characters rather than bytes.
 */
#include "cli/command.h"

#include <ostream>

#include "cli/flags.h"
#include "log/logger.h"

namespace orvix::cli {
namespace {

// Columns a text takes: one per character, counting UTF-8 continuation bytes as none.
size_t Columns(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so each character counts once; a
    // two-byte character adds 1, not 2.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

int Dispatch(const std::vector<std::string>& args, const CommandTable& commands,
             const std::function<void()>& print_usage) {
  if (args.empty()) {
    print_usage();
    return 1;
  }
  const std::string& word = args.front();
  for (const auto& command : commands) {
    // Names are compared exactly and the first match wins; a later command with the same name is
    // never reached.
    if (command->Name() != word) continue;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (auto s = command->Init(rest); !s) {
      // A help request has already printed its usage through the command's own flags, so it ends
      // with 0 and no log line.
      if (s.error().Is(ErrHelp())) return 0;
      log::Logger()->WithField("cmd", word).WithError(s.error()).Error("Failed to init command");
      return 1;
    }
    base::Status result = command->Run();
    if (!result.ok()) {
      log::Logger()
          ->WithField("cmd", word)
          .WithError(result.error())
          .Error("Failed to run command");
    }
    return ExitCode(result);
  }
  print_usage();
  return 1;
}

base::Status VersionCommand::Run() {
  out_ << version_ << '\n' << std::flush;
  return {};
}

void VersionCommand::Usage(std::ostream& out) const {
  PrintCommandLine(out, "version", "Show version information");
}

std::string PadRight(std::string_view text, size_t width) {
  std::string out(text);
  size_t cols = Columns(text);
  // PadRight("version", 30) appends 23 blanks; text of width columns or more gets none and is kept
  // whole.
  if (cols < width) out.append(width - cols, ' ');
  return out;
}

std::string PadLeft(std::string_view text, size_t width) {
  size_t cols = Columns(text);
  std::string out;
  if (cols < width) out.append(width - cols, ' ');
  out.append(text);
  return out;
}

void PrintCommandLine(std::ostream& out, std::string_view name, std::string_view help) {
  // Two spaces, 30 columns and one blank start the help at column 33, the same as
  // PrintOptionLine's 4 + 28 + 1, so command and option help line up.
  out << "  " << PadRight(name, 30) << ' ' << help << '\n';
}

void PrintOptionLine(std::ostream& out, std::string_view option, std::string_view help) {
  out << "    " << PadRight(option, 28) << ' ' << help << '\n';
}

void PrintUsageScreen(std::ostream& out, std::string_view program,
                      std::span<const UsageOption> options, const CommandTable& commands) {
  out << "\nUsage: " << program << " <command> [options]\n\n";
  out << "Options:\n";
  for (const auto& option : options) PrintCommandLine(out, option.name, option.help);
  out << "\nCommands:\n";
  for (const auto& command : commands) command->Usage(out);
  out.flush();
}

}  // namespace orvix::cli
