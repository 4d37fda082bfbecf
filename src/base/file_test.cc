/*
 * Tests that ReadFile keeps a missing file apart from an unreadable one, and that AsRealUserFiles
 * gives file access the real ids for its scope and restores them after, in a forked child so the
 * test process keeps its own ids.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace orvix::base {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvix-base-file-XXXXXX";
    // mkdtemp fills in the XXXXXX suffix of tmpl in place and returns it.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FileTest, ReadFileTellsAbsentFromUnreadable) {
  auto absent = ReadFile(dir_ + "/absent");
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(IsNotExist(absent.error()));
  EXPECT_EQ(absent.error().Text(), "open " + dir_ + "/absent: no such file or directory");

  // Opening a directory read-only succeeds, so the failure comes from read and carries the read
  // prefix.
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir.has_value()) << "a directory read as an empty file";
  EXPECT_FALSE(IsNotExist(dir.error()));
  EXPECT_EQ(dir.error().Text(), "read " + dir_ + ": is a directory");
}

// In a forked child made set-user-ID-like (real uid 65534, effective 0), files are created with
// the real user's rights only while the guard lives.
TEST_F(FileTest, AsRealUserFilesUsesTheRealIdsForThisThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on another real uid";
  ::chmod(dir_.c_str(), 0755);  // others may not write here
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresgid(65534, 0, 0) != 0 || ::setresuid(65534, 0, 0) != 0) ::_exit(10);
    int code = 0;
    {
      AsRealUserFiles guard;
      int fd = ::open((dir_ + "/as-caller").c_str(), O_WRONLY | O_CREAT, 0600);
      // Inside the guard the create must fail with EACCES, since file access now uses the real uid
      // on a root-owned 0755 directory; any other outcome sets bit 1.
      if (fd >= 0 || errno != EACCES) code |= 1;
    }
    // After the guard's destructor the effective id 0 is used for files again, so this create must
    // succeed.
    int fd = ::open((dir_ + "/as-owner").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) code |= 2;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created with the caller's rights refused; 2: rights "
                                       "not restored; 10: setup";
}

}  // namespace
}  // namespace orvix::base
