#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    testing::UmaskGuard umask(077);
    ASSERT_TRUE(WriteFileAtomic(path, "a: 1\n", 0660).ok());
  }
  EXPECT_EQ(testing::ReadFile(path), "a: 1\n");
  EXPECT_EQ(PermissionsOf(path), 0660u);
  ASSERT_TRUE(WriteFileAtomic(path, "a: 2\n", 0600).ok());
  EXPECT_EQ(testing::ReadFile(path), "a: 2\n");
  EXPECT_EQ(PermissionsOf(path), 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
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
  s = WriteFileAtomic(dir.path() + "/sub", "new", 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(testing::ReadFile(path), "old");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "no temporary file left behind";
}

}  // namespace
}  // namespace orvix::core
