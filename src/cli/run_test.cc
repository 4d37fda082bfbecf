/*
 * Runs real shell commands and checks the error text, the exit code attached to the error and the
 * code ExitCode derives from the status.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

namespace orvix::cli {
namespace {

TEST(RunWithExitCodeTest, Table) {
  struct Case {
    std::string label;
    std::string command;
    std::vector<std::string> args;
    bool ok;
    std::optional<int> code;
    std::string text;
  };
  const Case cases[] = {
      {"success", "/bin/sh", {"-c", "exit 0"}, true, std::nullopt, ""},
      {"exit 3", "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, false, 3, "exit status 3"},
      {"exit 2", "/bin/sh", {"-c", "exit 2"}, false, 2, "exit status 2"},
      {"signal", "/bin/sh", {"-c", "kill -TERM $$"}, false, 128 + 15, "signal: terminated"},
      {"missing program",
       "no-such-program-here",
       {},
       false,
       std::nullopt,
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    base::Status r = RunWithExitCode(c.command, c.args);
    // A mismatch stops the test, because the later checks read the error.
    ASSERT_EQ(r.ok(), c.ok) << c.label;
    if (c.ok) continue;
    EXPECT_EQ(r.error().ExitCode(), c.code) << c.label;
    EXPECT_EQ(r.error().Text(), c.text) << c.label;
    // ExitCode falls back to 1 when the error carries no code, as for a program that cannot be
    // started.
    EXPECT_EQ(ExitCode(r), c.code.value_or(1)) << c.label;
  }
}

}  // namespace
}  // namespace orvix::cli
