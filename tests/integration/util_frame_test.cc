// Runs the built orvixclient-util and checks what the agent relies on: the usage screen, the
// exit codes and the version output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/program.h"

namespace orvix {
namespace {

using testing::Outcome;

// Each test gets a fresh fixture, so `dir_` is a new scratch directory per test and log files from
// one test never show up in another.
class UtilProgramTest : public ::testing::Test {
 protected:
  // Runs the program in the scratch directory, so that log files land there.
  Outcome Run(std::vector<std::string> args) const {
    return testing::RunProgram(ORVIXCLIENT_UTIL_BIN, std::move(args), dir_.dir());
  }

  std::string ReadLog() const { return dir_.Read("orvixclient-util.log"); }

  testing::Scratch dir_;
};

// String-literal concatenation puts the built binary's path into the expected text, so the usage
// line must name the program by the path it was run with.
const char kUsageStart[] = "\nUsage: " ORVIXCLIENT_UTIL_BIN " <command> [options]\n\nOptions:\n";

TEST_F(UtilProgramTest, NoArgumentsPrintsTheUsage) {
  Outcome o = Run({});
  EXPECT_EQ(o.code, 1);
  // `rfind` from position 0 can only match at the start, so a result of 0 means the output begins
  // with the usage header.
  EXPECT_EQ(o.out.rfind(kUsageStart, 0), 0u) << o.out;
  EXPECT_NE(o.out.find("\nCommands:\n  version                        Show version information\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("  init-disable                   Disable orvixclient service on init "
                       "based Linux systems\n"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(o.err, "");
}

TEST_F(UtilProgramTest, UnknownCommandPrintsTheUsage) {
  // An empty word and `-h` in the command position are also unknown, and "Version" shows that
  // command matching is case-sensitive; the trailing options must not change that.
  for (const std::string word : {"nope", "Version", "", "-h"}) {
    Outcome o = Run({word, "-log-dir", "x"});
    EXPECT_EQ(o.code, 1) << word;
    EXPECT_EQ(o.out.rfind(kUsageStart, 0), 0u) << word << ": " << o.out;
  }
}

TEST_F(UtilProgramTest, VersionPrintsOnlyTheVersion) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"version"}, {"version", "extra", "args"}, {"version", "-h"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "2.9.3\n");
    EXPECT_EQ(o.err, "");
  }
  // Printing the version must not create the log file.
  EXPECT_FALSE(dir_.Exists("orvixclient-util.log"));
}

TEST_F(UtilProgramTest, HelpAfterACommandWordExitsWithZero) {
  Outcome o = Run({"client-stop", "-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  // Per-command help goes to standard error, not standard output, and still exits 0.
  EXPECT_EQ(o.err, "  client-stop                    Stop Client Service\n");

  o = Run({"collect-logs", "--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err.rfind("  collect-logs                   Command for collecting client log files\n"
                        "    -filter ",
                        0),
            0u)
      << o.err;
}

TEST_F(UtilProgramTest, BadOptionFailsTheInit) {
  Outcome o = Run({"client-stop", "-bogus"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "flag provided but not defined: -bogus\n"
            "  client-stop                    Stop Client Service\n");
  // The flag error and the command's help go to standard error, while the log entry appears on
  // standard output.
  EXPECT_NE(o.out.find("level=error msg=\"Failed to init command\" cmd=client-stop "
                       "error=\"flag provided but not defined: -bogus\""),
            std::string::npos)
      << o.out;
}

TEST_F(UtilProgramTest, FailingCommandIsLoggedAndExitsOne) {
  Outcome o = Run({"update", "-log-level", "debug", "-work-dir", ""});
  EXPECT_EQ(o.code, 1);
  const std::string entry =
      "level=error msg=\"Failed to run command\" cmd=update "
      "error=\"work-dir flag cannot be empty\"\n";
  EXPECT_NE(o.out.find(entry), std::string::npos) << o.out;
  // The same entry must reach the log file in the scratch directory as well as standard output.
  EXPECT_NE(ReadLog().find(entry), std::string::npos) << ReadLog();
}

// The answer depends on the machine; only its form is fixed: one line on standard output.
TEST_F(UtilProgramTest, SerialNumberPrintsOneAnswer) {
  Outcome o = Run({"sn"});
  // Without a newline, `find` returns npos and `substr` keeps the whole output, so the later
  // equality checks still catch a missing line end.
  const std::string first = o.out.substr(0, o.out.find('\n'));
  if (o.code == 0) {
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(o.out, first + "\n");
  } else {
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(first, "unknown");
    EXPECT_EQ(o.out, "unknown\n");
    // Standard output carries only the answer.
    EXPECT_NE(o.err.find("level=error msg=\"Failed to run command\" cmd=sn error="),
              std::string::npos)
        << o.err;
  }
}

}  // namespace
}  // namespace orvix
