#include "cli/exit_error.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace orvix::cli {
namespace {

TEST(ExitErrorTest, KeepsTheWrappedErrorAndItsText) {
  base::Error cause = base::Error::FromErrno(ENOENT, "open x");
  ExitError err(cause, 3);
  EXPECT_EQ(err.code(), 3);
  EXPECT_EQ(err.Text(), "open x: no such file or directory");
  EXPECT_TRUE(err.error().Is(cause));
  ExitError wrapped = err.Wrap("run step");
  EXPECT_EQ(wrapped.code(), 3);
  EXPECT_EQ(wrapped.Text(), "run step: open x: no such file or directory");
  EXPECT_TRUE(wrapped.error().Is(cause));
  EXPECT_TRUE(base::IsNotExist(wrapped.error()));
}

TEST(ExitCodeTest, Table) {
  const base::Error plain("plain");
  struct Case {
    std::string label;
    RunResult result;
    int code;
  };
  const Case cases[] = {
      {"success", RunResult(), 0},
      {"ok status", base::OkStatus(), 0},
      {"ordinary error", plain, 1},
      {"failed status", base::Status(plain), 1},
      {"exit error", ExitError(plain, 2), 2},
      {"exit error with code 1", ExitError(plain, 1), 1},
      {"exit error below one wrap", RunResult(ExitError(plain, 5)).Wrap("a"), 5},
      {"exit error below two wraps", ExitError(plain, 7).Wrap("a").Wrap("b"), 7},
      {"exit error wrapped both ways", RunResult(ExitError(plain, 4).Wrap("a")).Wrap("b"), 4},
      {"wrapped success stays success", RunResult().Wrap("a"), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExitCode(c.result), c.code) << c.label;
  }
}

TEST(RunResultTest, WrapKeepsTheChain) {
  const base::Error root("not enough free space for log files");
  RunResult r = RunResult(ExitError(root, 2)).Wrap("collect logs");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "collect logs: not enough free space for log files");
  EXPECT_TRUE(r.error().Is(root));
  EXPECT_EQ(r.exit_code(), 2);
  EXPECT_FALSE(r.status().ok());
  EXPECT_EQ(r.status().error().Text(), r.error().Text());
  EXPECT_TRUE(RunResult().status().ok());
  EXPECT_EQ(RunResult(root).exit_code(), std::nullopt);
}

}  // namespace
}  // namespace orvix::cli
