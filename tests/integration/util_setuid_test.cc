// orvixclient-util installed as it ships, root-owned and set-user-ID, run by an unprivileged
// caller: only the service user gets past the caller check, and the log file it names is
// written with its rights only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/program.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Outcome;

constexpr uid_t kCaller = 65534;

class UtilSetuidTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a set-user-ID root program needs root";
    // The caller must reach the program and its own directories.
    ASSERT_EQ(::chmod(s_.dir().c_str(), 0755), 0);
    fs::create_directories(s_.Path("bin"));
    fs::copy_file(ORVIXCLIENT_UTIL_BIN, util());
    ASSERT_EQ(::chown(util().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(util().c_str(), 04755), 0);
    fs::create_directories(s_.Path("caller-logs"));
    ASSERT_EQ(::chown(s_.Path("caller-logs").c_str(), kCaller, kCaller), 0);
    fs::create_directories(s_.Path("root-logs"));  // 0755 root: the caller cannot write here
    ASSERT_EQ(::chmod(s_.Path("root-logs").c_str(), 0755), 0);
    // The service user's name for the caller's uid, seen only inside a private mount namespace.
    s_.Write("passwd", testing::kServiceUserPasswd);
  }

  std::string util() const { return s_.Path("bin/orvixclient-util"); }

  // Runs the utility as uid 65534 ("nobody", or the service user "qvagent" when the parameter
  // is set).
  Outcome RunAsCaller(std::vector<std::string> args) const {
    std::vector<std::string> cmd = {"--reuid=65534", "--regid=65534", "--clear-groups", util()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (!GetParam()) return testing::RunProgram("/usr/bin/setpriv", cmd, s_.dir());
    return testing::RunAsServiceUser(s_.Path("passwd"), cmd, s_.dir());
  }

  static uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  testing::Scratch s_;
};

TEST_P(UtilSetuidTest, TheCallerNamedLogFileIsWrittenWithTheCallersRightsOnly) {
  // The caller's own directory: the file is made, and it is the caller's.
  Outcome o = RunAsCaller({"client-stop", "-log-dir", s_.Path("caller-logs")});
  EXPECT_EQ(o.code, 1) << o.out << o.err;  // the command itself is refused further on
  ASSERT_TRUE(s_.Exists("caller-logs/orvixclient-util.log")) << o.out << o.err;
  EXPECT_EQ(OwnerOf(s_.Path("caller-logs/orvixclient-util.log")), kCaller);
  EXPECT_THAT(s_.Read("caller-logs/orvixclient-util.log"), HasSubstr("cmd=client-stop"));
}

TEST_P(UtilSetuidTest, ALinkNamedAsTheLogFileIsNeverFollowed) {
  s_.Write("root-only", "original\n");
  ASSERT_EQ(::chmod(s_.Path("root-only").c_str(), 0600), 0);
  fs::remove(s_.Path("caller-logs/orvixclient-util.log"));
  fs::create_symlink(s_.Path("root-only"), s_.Path("caller-logs/orvixclient-util.log"));
  Outcome o =
      RunAsCaller({"init-stop", "-log-dir", s_.Path("caller-logs"), "-log-level", "x\" injected"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(s_.Read("root-only"), "original\n") << "appended to through the link";
  EXPECT_THAT(o.err, HasSubstr("cannot write the log file")) << o.err;
}

TEST_P(UtilSetuidTest, NoDirectoryIsMadeAndNothingWrittenWhereTheCallerCannotWrite) {
  Outcome o = RunAsCaller({"client-stop", "-log-dir", s_.Path("root-logs/a/b/c")});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(s_.Exists("root-logs/a")) << "the tree was created for the caller";

  o = RunAsCaller({"client-stop", "-log-dir", s_.Path("root-logs")});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(s_.Exists("root-logs/orvixclient-util.log"));
  EXPECT_THAT(o.err, HasSubstr("cannot write the log file: open log file"));
  EXPECT_THAT(o.err, HasSubstr("permission denied"));
}

TEST_P(UtilSetuidTest, AFifoNamedAsTheLogFileDoesNotHangIt) {
  const std::string fifo = s_.Path("caller-logs/orvixclient-util.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kCaller, kCaller), 0);
  Outcome o = RunAsCaller({"client-stop", "-log-dir", s_.Path("caller-logs")});
  EXPECT_EQ(o.code, 1);
  // Opened without blocking: no reader means no log file, not a hang.
  EXPECT_THAT(o.err, HasSubstr("cannot write the log file"));
}

// The caller-named log file as only the service user can name it: any other caller is turned
// away before the utility touches a file.
INSTANTIATE_TEST_SUITE_P(Callers, UtilSetuidTest, ::testing::Values(true),
                         [](const auto&) { return "qvagent"; });

using UtilSetuidRefusalTest = UtilSetuidTest;

TEST_P(UtilSetuidRefusalTest, ACallerOtherThanRootOrQvagentIsRefusedBeforeAnyFileIsTouched) {
  for (const char* command : {"client-stop", "run-elevated", "set-cap", "version"}) {
    SCOPED_TRACE(command);
    Outcome o = RunAsCaller({command, "-log-dir", s_.Path("caller-logs")});
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_THAT(o.out + o.err, HasSubstr("caller uid 65534 is neither root nor qvagent"));
    EXPECT_FALSE(s_.Exists("caller-logs/orvixclient-util.log"));
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, UtilSetuidRefusalTest, ::testing::Values(false),
                         [](const auto&) { return "nobody"; });

}  // namespace
}  // namespace orvix
