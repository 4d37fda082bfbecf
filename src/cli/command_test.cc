/*
 * Tests how Dispatch chooses a command and an exit code, the arguments it passes to Init, its
 * error logging, and the usage layout helpers. FakeCommand parses a real FlagSet with one string
 * option, sending its messages to a private stream so that only print_usage calls are counted.
 * Table lists two commands plus a duplicate of the first that must never run.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "log/capture.h"

namespace orvix::cli {
namespace {

// A command whose Init parses one option and whose Run returns what the test chose.
class FakeCommand : public Command {
 public:
  // flags_ can be built from name_ because name_ is declared before it. The usage hook makes the
  // flag set print this command's Usage line instead of its default listing.
  FakeCommand(std::string name, base::Status result) : name_(std::move(name)), result_(result) {
    flags_.StringVar(&value_, "value", "", "a value");
    flags_.SetOutput(&flag_out_);
    flags_.SetUsage([this](std::ostream& out) { Usage(out); });
  }

  // The arguments are recorded before parsing, so a failing Init still shows what it received.
  base::Status Init(const std::vector<std::string>& args) override {
    init_args = args;
    return flags_.Parse(args);
  }
  std::string Name() const override { return name_; }
  base::Status Run() override {
    ++runs;
    return result_;
  }
  void Usage(std::ostream& out) const override { PrintCommandLine(out, name_, "Fake " + name_); }

  std::optional<std::vector<std::string>> init_args;
  int runs = 0;
  std::string value_;

 private:
  std::string name_;
  base::Status result_;
  FlagSet flags_{name_};
  std::ostringstream flag_out_;
};

struct Table {
  Table(base::Status first, base::Status second = {}) {
    commands.push_back(std::make_unique<FakeCommand>("first", first));
    commands.push_back(std::make_unique<FakeCommand>("second", second));
    commands.push_back(std::make_unique<FakeCommand>("first", base::Status()));  // never reached
  }
  // The cast relies on every entry of the table being a FakeCommand.
  FakeCommand& at(size_t i) { return static_cast<FakeCommand&>(*commands[i]); }

  CommandTable commands;
  int usages = 0;
  int Dispatch(const std::vector<std::string>& args) {
    return cli::Dispatch(args, commands, [this] { ++usages; });
  }
};

TEST(DispatchTest, ExitCodes) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    base::Status first;
    int code;
    int usages;
    int first_runs;
  };
  const base::Error failure("boom");
  // Each row gives the arguments, the first command's Run result, the exit code, the print_usage
  // calls and the first command's runs. Unknown, differently cased, prefix and empty words fall to
  // the usage with 1. Help exits 0 without running. A bad option gives 1 without the usage
  // callback. A run error's exit code survives wrapping.
  const Case cases[] = {
      {"no arguments", {}, {}, 1, 1, 0},
      {"unknown word", {"third"}, {}, 1, 1, 0},
      {"case matters", {"First"}, {}, 1, 1, 0},
      {"prefix is not a match", {"firs"}, {}, 1, 1, 0},
      {"empty word matches no command here", {""}, {}, 1, 1, 0},
      {"success", {"first"}, {}, 0, 0, 1},
      {"help", {"first", "-h"}, {}, 0, 0, 0},
      {"bad option", {"first", "-nope"}, {}, 1, 0, 0},
      {"run error", {"first"}, failure, 1, 0, 1},
      {"exit error", {"first"}, ExitError(failure, 3), 3, 0, 1},
      {"wrapped exit error", {"first"}, ExitError(failure, 2).Wrap("ctx"), 2, 0, 1},
      {"failed status", {"first"}, base::Status(failure), 1, 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh capture per row takes the error lines each row logs.
    log::LogCapture capture;
    Table t(c.first);
    EXPECT_EQ(t.Dispatch(c.args), c.code) << c.label;
    EXPECT_EQ(t.usages, c.usages) << c.label;
    EXPECT_EQ(t.at(0).runs, c.first_runs) << c.label;
    // No runs for the duplicate confirm that the first match wins.
    EXPECT_EQ(t.at(2).runs, 0) << c.label;
  }
}

TEST(DispatchTest, PassesTheRemainingArgumentsToInit) {
  log::LogCapture capture;
  Table t({});
  EXPECT_EQ(t.Dispatch({"second", "-value", "v", "rest"}), 0);
  // The command word is stripped and the rest arrives intact, including "rest", which stays
  // positional after the option.
  EXPECT_EQ(t.at(1).init_args, (std::vector<std::string>{"-value", "v", "rest"}));
  EXPECT_EQ(t.at(1).value_, "v");
  EXPECT_EQ(t.at(1).runs, 1);
  // The unmatched command was never initialised.
  EXPECT_FALSE(t.at(0).init_args.has_value());
}

// An empty word is an ordinary name: it selects a command named "" rather than printing the usage.
TEST(DispatchTest, EmptyCommandWordSelectsTheEmptyNamedCommand) {
  log::LogCapture capture;
  CommandTable commands;
  commands.push_back(std::make_unique<FakeCommand>("version", base::Status()));
  commands.push_back(std::make_unique<FakeCommand>("", base::Status()));
  int usages = 0;
  EXPECT_EQ(Dispatch({""}, commands, [&] { ++usages; }), 0);
  EXPECT_EQ(usages, 0);
  EXPECT_EQ(static_cast<FakeCommand&>(*commands[1]).runs, 1);
}

// Failures log at error level with the command word and the error text; help and success log
// nothing.
TEST(DispatchTest, LogsFailuresWithTheCommandWord) {
  {
    log::LogCapture capture;
    Table t({});
    EXPECT_EQ(t.Dispatch({"second", "-nope"}), 1);
    EXPECT_TRUE(
        capture.Contains("level=error msg=\"Failed to init command\" cmd=second "
                         "error=\"flag provided but not defined: -nope\""))
        << capture.Text();
  }
  {
    log::LogCapture capture;
    Table t(ExitError(base::Error("exit status 3"), 3));
    EXPECT_EQ(t.Dispatch({"first"}), 3);
    EXPECT_TRUE(capture.Contains(
        "level=error msg=\"Failed to run command\" cmd=first error=\"exit status 3\""))
        << capture.Text();
  }
  {
    log::LogCapture capture;
    Table t({});
    EXPECT_EQ(t.Dispatch({"first", "-help"}), 0);
    EXPECT_EQ(t.Dispatch({"first"}), 0);
    EXPECT_EQ(capture.Text(), "");
  }
}

TEST(UsageLayoutTest, Lines) {
  std::ostringstream out;
  PrintCommandLine(out, "version", "Show version information");
  PrintOptionLine(out, "-log-dir", "");
  // Longer than 30 columns, the word is kept whole and followed by a single blank.
  PrintCommandLine(out, "a-very-long-command-word-beyond-thirty", "text");
  EXPECT_EQ(out.str(),
            "  version                        Show version information\n"
            "    -log-dir                     \n"
            "  a-very-long-command-word-beyond-thirty text\n");
  EXPECT_EQ(PadLeft("cap", 6), "   cap");
  EXPECT_EQ(PadLeft("toolong", 3), "toolong");
  EXPECT_EQ(PadRight("\xC3\xA9", 3), "\xC3\xA9  ");  // one column for a two-byte character
}

// Options use the command-line layout, so their help starts at the same column as the commands'
// help.
TEST(UsageLayoutTest, Screen) {
  CommandTable commands;
  commands.push_back(std::make_unique<FakeCommand>("one", base::Status()));
  commands.push_back(std::make_unique<FakeCommand>("two", base::Status()));
  const UsageOption options[] = {{"-work-dir", "Set working directory"}, {"-x", ""}};
  std::ostringstream out;
  PrintUsageScreen(out, "/usr/bin/prog", options, commands);
  EXPECT_EQ(out.str(),
            "\n"
            "Usage: /usr/bin/prog <command> [options]\n"
            "\n"
            "Options:\n"
            "  -work-dir                      Set working directory\n"
            "  -x                             \n"
            "\n"
            "Commands:\n"
            "  one                            Fake one\n"
            "  two                            Fake two\n");
}

}  // namespace
}  // namespace orvix::cli
