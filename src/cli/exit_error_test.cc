/*
 * Checks that an exit code attached by ExitError leaves the error's text and identity unchanged
 * and survives both plain and formatted wrapping. Also checks that ExitCode maps success to 0 and
 * errors without a code to 1.
 */
#include "cli/exit_error.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace orvix::cli {
namespace {

TEST(ExitErrorTest, KeepsTheWrappedErrorAndItsText) {
  base::Error cause = base::Error::FromErrno(ENOENT, "open x");
  base::Error err = ExitError(cause, 3);
  EXPECT_EQ(err.ExitCode(), 3);
  EXPECT_EQ(err.Text(), "open x: no such file or directory");
  EXPECT_TRUE(err.Is(cause));
  base::Error wrapped = err.Wrap("run step");
  EXPECT_EQ(wrapped.ExitCode(), 3);
  EXPECT_EQ(wrapped.Text(), "run step: open x: no such file or directory");
  // Wrapping also keeps errno-based checks working through the chain.
  EXPECT_TRUE(base::IsNotExist(wrapped));
}

TEST(ExitCodeTest, Table) {
  const base::Error plain("plain");
  struct Case {
    std::string label;
    base::Status result;
    int code;
  };
  const Case cases[] = {
      {"success", base::OkStatus(), 0},
      {"ordinary error", plain, 1},
      {"exit error", ExitError(plain, 2), 2},
      {"exit error with code 1", ExitError(plain, 1), 1},
      {"exit error below two wraps", ExitError(plain, 7).Wrap("a").Wrap("b"), 7},
      {"exit error below a formatted wrap", base::Errorf("collect logs: %w", ExitError(plain, 2)),
       2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitCode(c.result), c.code) << c.label;
  }
}

}  // namespace
}  // namespace orvix::cli
