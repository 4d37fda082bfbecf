/*
 * Tests UtilRunner against a shell script installed as the utility program in a scratch directory.
 * They need root, since the script is chowned to UID 0 and given the set-user-ID bit. Every script
 * first appends to a marker file, so a test can tell whether it started. LogCapture collects log
 * lines to match their levels and fields.
 */
#include "core/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/status.h"
#include "core/test_support.h"
#include "log/capture.h"

namespace orvix::core {
namespace {

// Installs a shell script as the utility program in a scratch program directory.
class UtilRunnerTest : public ::testing::Test {
 protected:
  // Fails rather than skips when not root, since chown to UID 0 requires it.
  void SetUp() override { ASSERT_EQ(::getuid(), 0u) << "needs root"; }

  // The script records every run in a marker file, so tests can tell it never started.
  void Install(const std::string& body, uid_t owner = 0, mode_t mode = 04755) {
    // Rewrites the script on each call, so cases within one test can reinstall it with another
    // owner and mode. The marker path is single-quoted for the shell.
    testing::WriteFile(util_path_, "#!/bin/sh\necho ran >> '" + marker_ + "'\n" + body + "\n",
                       0755);
    ASSERT_EQ(::chown(util_path_.c_str(), owner, 0), 0);
    // chown clears the set-user-ID bit, so the mode comes last.
    ASSERT_EQ(::chmod(util_path_.c_str(), mode), 0);
  }

  // The marker appears only once the script has run, and it stays for the rest of the test.
  bool Ran() const { return ::access(marker_.c_str(), F_OK) == 0; }

  testing::ScratchDir dir_;
  // Members are initialised in declaration order, so dir_ already exists when these paths and
  // runner_ are built.
  const std::string util_path_ = dir_.Sub("orvixclient-util");
  const std::string marker_ = dir_.Sub("ran");
  UtilRunner runner_{dir_.path()};
};

TEST_F(UtilRunnerTest, BinaryPathChecksOwnerAndSetuid) {
  // Before any install, stat fails with ENOENT, and IsNotExist still recognises it.
  auto missing = runner_.UtilBinaryPath();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "stat " + util_path_ + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  struct Case {
    uid_t owner;
    mode_t mode;
    std::string want_error;
  };
  // UID 65534 is non-root, so its lack of the set-user-ID bit is never reached; only UID 0 with
  // mode 04755 passes.
  const Case cases[] = {
      {65534, 04755, util_path_ + " owned by someone other than root UID=65534"},
      {65534, 0755, util_path_ + " owned by someone other than root UID=65534"},
      {0, 0755, util_path_ + " doesn't have the setuid flag set"},
      {0, 04755, ""},
  };
  for (const auto& c : cases) {
    Install("exit 0", c.owner, c.mode);
    auto path = runner_.UtilBinaryPath();
    if (c.want_error.empty()) {
      ASSERT_TRUE(path.has_value()) << path.error().Text();
      EXPECT_EQ(*path, util_path_);
    } else {
      ASSERT_FALSE(path.has_value()) << c.want_error;
      EXPECT_EQ(path.error().Text(), c.want_error);
    }
  }
}

TEST_F(UtilRunnerTest, UtilCmdWrapsLookupFailure) {
  auto missing = runner_.UtilCmd({"version"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "cannot obtain orvixclient-util path of the binary: stat " +
                                        util_path_ + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  Install("exit 0");
  auto cmd = runner_.UtilCmd({"collect-logs", "--dir", "/x"});
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->path(), util_path_);
  EXPECT_EQ(cmd->args(), (std::vector<std::string>{"collect-logs", "--dir", "/x"}));
}

TEST_F(UtilRunnerTest, UntrustedBinaryIsRefusedBeforeItRuns) {
  struct Case {
    uid_t owner;
    mode_t mode;
  };
  // The refusal must come before any start: no marker file and no "Running" log line.
  for (const Case& c : {Case{65534, 04755}, Case{0, 0755}}) {
    log::LogCapture logs;
    Install("exit 0", c.owner, c.mode);
    auto st = runner_.RunUtil({"version"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(
        st.error().Text().starts_with("cannot obtain orvixclient-util path of the binary: "))
        << st.error().Text();
    EXPECT_FALSE(Ran());
    EXPECT_EQ(logs.Text().find("Running orvixclient-util..."), std::string::npos);
  }
}

TEST_F(UtilRunnerTest, RunUtilLogsOutputAndSucceeds) {
  log::LogCapture logs;
  // Prints its arguments, another stdout line and one stderr line, so both handlers' levels and
  // fields are checked.
  Install("echo \"args: $*\"; echo progress; echo warning here >&2; exit 0");
  auto st = runner_.RunUtil({"service", "restart"});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(Ran());
  const std::string text = logs.Text();
  for (const std::string want : {
           "level=debug msg=\"Running orvixclient-util...\" cmd=\"[service restart]\"\n",
           "level=debug msg=\"args: service restart\" cmd=\"[service restart]\" "
           "orvixclient-util=stdout\n",
           "level=debug msg=progress cmd=\"[service restart]\" orvixclient-util=stdout\n",
           "level=error msg=\"warning here\" cmd=\"[service restart]\" orvixclient-util=stderr\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "in:\n" << text;
  }
  EXPECT_EQ(text.find("Command failed"), std::string::npos);
}

TEST_F(UtilRunnerTest, RunUtilExitCodes) {
  struct Case {
    int code;
    std::string want_error;
    bool logs_failure;
  };
  // Exit 2 maps to the not-enough-space error without a "Command failed" line. Other codes give
  // "exit status N" and are logged. The script's stderr line is logged in every case.
  const Case cases[] = {
      {2, "not enough free space for log files", false},
      {3, "exit status 3", true},
      {1, "exit status 1", true},
  };
  for (const auto& c : cases) {
    log::LogCapture logs;
    Install("echo failing >&2; exit " + std::to_string(c.code));
    auto st = runner_.RunUtil({"collect-logs"});
    ASSERT_FALSE(st.ok()) << c.code;
    EXPECT_EQ(st.error().Text(), c.want_error);
    const std::string text = logs.Text();
    const std::string failed =
        "level=error msg=\"Command failed\" cmd=\"[collect-logs]\" error=\"" + c.want_error + "\"";
    EXPECT_EQ(text.find(failed) != std::string::npos, c.logs_failure) << text;
    EXPECT_NE(text.find("level=error msg=failing cmd=\"[collect-logs]\" orvixclient-util=stderr"),
              std::string::npos)
        << text;
  }
}

// Both succeed even for a path that does not exist.
TEST(UtilInstanceTest, CleanupIsANoOp) {
  EXPECT_TRUE(RemoveOldUtilInstance("/nonexistent/orvixclient-util.old").ok());
  EXPECT_TRUE(RemoveCopyOfUtilInstance().ok());
}

}  // namespace
}  // namespace orvix::core
