/*
 * Tests that wrapping builds the expected text while the errno, gRPC code, unrecoverable mark and
 * exit code stay readable through the chain, and that Result, value_or and the early-return macros
 * behave as their callers expect.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvix::base {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // Quarter(6) halves to 3, then Half(3) fails with "odd", so the second line returns that error
  // unchanged.
  ORVIX_ASSIGN_OR_RETURN(int h, Half(v));
  ORVIX_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status Check(int v) {
  // Check(3) fails here and gets the "check 3" prefix; for Check(4), Half(6) also passes, so the
  // plain macro below never fires in these tests.
  ORVIX_RETURN_IF_ERROR_CTX(Half(v), "check " + std::to_string(v));
  ORVIX_RETURN_IF_ERROR(Half(v + 2));
  return OkStatus();
}

TEST(StatusTest, ContextComposesAndTheRootStaysTestable) {
  Error root = Error::FromErrno(ENOENT, "open /etc/x.yaml");
  Error e = root.Wrap("failed to read file").Wrap("failed to load configuration");
  EXPECT_EQ(e.Text(),
            "failed to load configuration: failed to read file: open /etc/x.yaml: no such file or "
            "directory");
  EXPECT_EQ(Cause(e).Text(), "no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_FALSE(IsNotExist(Error("file does not exist")));
  EXPECT_TRUE(e.Is(root));
  // Is looks only inward, so the root does not contain the error that wraps it.
  EXPECT_FALSE(root.Is(e));
}

TEST(StatusTest, KindsTravelThroughWrapping) {
  Error rpc = Error::Rpc(5, "rpc error: code = NotFound desc = no client");
  Error wrapped = Error::Unrecoverable(rpc).Wrap("register");
  EXPECT_EQ(wrapped.RpcCode(), 5);
  EXPECT_TRUE(wrapped.IsUnrecoverable());
  EXPECT_EQ(wrapped.Text(), "register: rpc error: code = NotFound desc = no client");
  EXPECT_FALSE(rpc.IsUnrecoverable());
  EXPECT_EQ(Error("x").RpcCode(), std::nullopt);
  Error exit = Error::WithExitCode(Error("exit status 3"), 3).Wrap("run step").Wrap("run-elevated");
  EXPECT_EQ(exit.ExitCode(), 3);
  EXPECT_EQ(exit.Text(), "run-elevated: run step: exit status 3");
  // Wrapping with code 2 adds a new outer node, found before the inner node holding 3.
  EXPECT_EQ(Error::WithExitCode(exit, 2).ExitCode(), 2) << "the outermost code counts";
  EXPECT_EQ(Error("x").ExitCode(), std::nullopt);
}

TEST(StatusTest, ResultAndMacros) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
  EXPECT_EQ(Quarter(6).value_or(-1), -1);
  EXPECT_TRUE(Check(4).ok());
  EXPECT_EQ(Check(3).error().Text(), "check 3: odd");
  EXPECT_EQ(StatusText(Check(4)), "<nil>");
  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  // A move-only value shows that value() on an rvalue Result moves the value out.
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(7);
  std::unique_ptr<int> p = std::move(moved).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
}  // namespace orvix::base
