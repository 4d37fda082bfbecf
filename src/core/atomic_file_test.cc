/*
 * Tests WriteFileAtomic in a scratch directory. It covers the mode a new file gets regardless of
 * the umask, and how an existing file's mode and ownership carry over to a rewrite. It also checks
 * that failures keep the old content and leave no temporary file. Directory entries are counted to
 * detect a leftover hidden temporary file.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/test_support.h"

namespace orvix::core {
namespace {

using testing::PermissionsOf;
using testing::ScratchDir;

TEST(AtomicFileTest, ReplacesWithModeAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const std::string path = dir.path() + "/dynamic_config.yaml";
  {
    // A umask of 077 would strip group bits from a file created normally; the result still being
    // 0660 shows the mode is set explicitly.
    testing::UmaskGuard umask(077);
    ASSERT_TRUE(WriteFileAtomic(path, "a: 1\n", 0660).ok());
  }
  EXPECT_EQ(testing::ReadFile(path), "a: 1\n");
  EXPECT_EQ(PermissionsOf(path), 0660u);
  // The existing 0660 is intersected with the requested 0600, giving 0600.
  ASSERT_TRUE(WriteFileAtomic(path, "a: 2\n", 0600).ok());
  EXPECT_EQ(testing::ReadFile(path), "a: 2\n");
  EXPECT_EQ(PermissionsOf(path), 0600u) << "never wider than asked";
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  // The requested 0660 masked by the existing 0400 leaves 0400.
  ASSERT_TRUE(WriteFileAtomic(path, "a: 3\n", 0660).ok());
  EXPECT_EQ(PermissionsOf(path), 0400u) << "a narrowed file stays narrow";
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(AtomicFileTest, AnExistingFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ScratchDir dir;
  const std::string path = dir.path() + "/sync_configuration_result.json";
  ASSERT_TRUE(WriteFileAtomic(path, "{}", 0600).ok());
  // Ids other than root's, so the rewrite, run as root, must hand the new file back to them.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65533), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The requested 0660 against the existing 0640 keeps 0640.
  ASSERT_TRUE(WriteFileAtomic(path, "{\"revision\": 2}", 0660).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(testing::ReadFile(path), "{\"revision\": 2}");
}

TEST(AtomicFileTest, FailureLeavesTheOldFile) {
  ScratchDir dir;
  const std::string path = dir.path() + "/target";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600).ok());
  // No directory to write in: the cause stays recognisable.
  auto s = WriteFileAtomic(dir.path() + "/missing/target", "new", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(base::IsNotExist(s.error()));
  // A directory in the way of the rename: the write fails and cleans up after itself.
  std::filesystem::create_directory(dir.path() + "/sub");
  // The temporary file is created in dir, then renaming it onto the directory sub fails, so the
  // temporary must be unlinked.
  s = WriteFileAtomic(dir.path() + "/sub", "new", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(testing::ReadFile(path), "old");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // The two entries are target and sub.
  EXPECT_EQ(entries, 2u) << "no temporary file left behind";
}

}  // namespace
}  // namespace orvix::core
