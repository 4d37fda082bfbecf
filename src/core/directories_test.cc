/*
 * Tests directory creation and permission widening on real scratch directories. The umask is set
 * where the test checks that modes survive it. The tests compare modes path by path, error text
 * and errno, the order in which creation stops, and captured log lines.
 */
#include "core/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/status.h"
#include "core/test_support.h"
#include "log/capture.h"

namespace orvix::core {
namespace {

using testing::PermissionsOf;
using testing::UmaskGuard;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(CreateAllRequiredDirectoriesTest, CreatesTreeWithExactModesDespiteUmask) {
  // Umask 077 would strip the group bits from 0750 at mkdir, so an exact 0750 shows that the later
  // chmod took effect.
  UmaskGuard umask(077);
  testing::ScratchDir w;
  ASSERT_TRUE(CreateAllRequiredDirectories(w.path(), "").ok());
  struct Case {
    std::string rel;
    mode_t mode;
  };
  const Case cases[] = {
      {"temp", 0700},   {"plugins", 0700}, {"manifests", 0700},      {"manifests/installed", 0700},
      {"outbox", 0700}, {"log", 0700},     {"plugin-storage", 0750},
  };
  // "manifests" appears with 0700 because MakeDirAll gives a missing parent the same mode as
  // "manifests/installed".
  for (const auto& c : cases) EXPECT_EQ(PermissionsOf(w.Sub(c.rel)), c.mode) << c.rel;
  // Running again over an existing tree is fine.
  EXPECT_TRUE(CreateAllRequiredDirectories(w.path(), "").ok());
}

TEST(CreateAllRequiredDirectoriesTest, SeparateLogDirGetsParentsAndExistingDirsKeepModes) {
  UmaskGuard umask(022);
  testing::ScratchDir w, logs;
  // Pre-created directories with other modes must come out unchanged.
  ASSERT_EQ(::mkdir(w.Sub("temp").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(w.Sub("plugin-storage").c_str(), 0711), 0);
  const std::string log_dir = logs.Sub("a/b/log");
  ASSERT_TRUE(CreateAllRequiredDirectories(w.path(), log_dir).ok());
  EXPECT_EQ(PermissionsOf(w.Sub("temp")), 0755u);
  EXPECT_EQ(PermissionsOf(w.Sub("plugin-storage")), 0711u);
  // Parents of a separate log directory take the log directory's 0700, not the umask-based 0755.
  EXPECT_EQ(PermissionsOf(logs.Sub("a")), 0700u);
  EXPECT_EQ(PermissionsOf(logs.Sub("a/b")), 0700u);
  EXPECT_EQ(PermissionsOf(log_dir), 0700u);
  // A non-empty log_dir replaces w/log, so w/log is never made.
  EXPECT_FALSE(Exists(w.Sub("log")));
}

TEST(CreateAllRequiredDirectoriesTest, StopsAtFirstFailureInOrder) {
  testing::ScratchDir w;
  // A file at "plugins" makes stat succeed on a non-directory, which gives ENOTDIR; "temp" comes
  // earlier in the list and is created, while "manifests" and "plugin-storage" come later and are
  // not.
  testing::WriteFile(w.Sub("plugins"), "not a directory");
  auto st = CreateAllRequiredDirectories(w.path(), "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "failed to create required directory " + w.Sub("plugins") +
                                   " mkdir " + w.Sub("plugins") + ": not a directory");
  EXPECT_EQ(st.error().Errno(), ENOTDIR);
  EXPECT_TRUE(Exists(w.Sub("temp")));
  EXPECT_FALSE(Exists(w.Sub("manifests")));
  EXPECT_FALSE(Exists(w.Sub("plugin-storage")));
}

TEST(UpdatePluginStorageDirectoryRightsTest, MissingStorageIsAnError) {
  testing::ScratchDir w;
  auto st = UpdatePluginStorageDirectoryRights(w.path());
  ASSERT_FALSE(st.ok());
  const std::string dir = w.Sub("plugin-storage");
  EXPECT_EQ(st.error().Text(),
            "storage directory not found " + dir + " stat " + dir + ": no such file or directory");
  // The ENOENT from stat stays inside the wrapped error.
  EXPECT_TRUE(base::IsNotExist(st.error()));
}

TEST(UpdatePluginStorageDirectoryRightsTest, CorrectRootLeavesTreeAlone) {
  log::LogCapture logs;
  testing::ScratchDir w;
  const std::string root = w.Sub("plugin-storage");
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  // chmod after mkdir sets the exact mode whatever the process umask is.
  ASSERT_EQ(::chmod(root.c_str(), 0750), 0);
  ASSERT_EQ(::mkdir((root + "/p").c_str(), 0700), 0);
  ASSERT_TRUE(UpdatePluginStorageDirectoryRights(w.path()).ok());
  // The root already has 0750, so no walk happens and the 0700 child keeps its mode.
  EXPECT_EQ(PermissionsOf(root + "/p"), 0700u);
  EXPECT_NE(logs.Text().find("level=debug msg=\"Plugin storage has correct rights\""),
            std::string::npos)
      << logs.Text();
}

TEST(UpdatePluginStorageDirectoryRightsTest, OpensPrivateSubdirectoriesOnly) {
  log::LogCapture logs;
  testing::ScratchDir w, outside;
  const std::string root = w.Sub("plugin-storage");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  struct Node {
    std::string rel;
    mode_t mode;
    mode_t want;
  };
  // mode is what gets created and want is what is expected: only exact 0700 becomes 0750, 0755 and
  // 0711 stay, and the 0700 children of unchanged p2 are still reached.
  const Node dirs[] = {
      {"p1", 0700, 0750}, {"p1/i1", 0700, 0750}, {"p1/i1/deep", 0700, 0750}, {"p1/i2", 0755, 0755},
      {"p2", 0755, 0755}, {"p2/i1", 0700, 0750}, {"p3", 0711, 0711},
  };
  for (const auto& d : dirs) {
    const std::string path = root + "/" + d.rel;
    ASSERT_EQ(::mkdir(path.c_str(), d.mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), d.mode), 0) << path;
  }
  // A regular file at 0700 must stay, since only directories are changed.
  testing::WriteFile(root + "/p1/file", "x", 0700);
  // A link to a private directory elsewhere is not followed.
  ASSERT_EQ(::chmod(outside.path().c_str(), 0700), 0);
  // The link points at a 0700 directory outside the tree; lstat sees the link, so the target keeps
  // 0700.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/p1/link").c_str()), 0);

  ASSERT_TRUE(UpdatePluginStorageDirectoryRights(w.path()).ok());

  EXPECT_EQ(PermissionsOf(root), 0750u);
  for (const auto& d : dirs) EXPECT_EQ(PermissionsOf(root + "/" + d.rel), d.want) << d.rel;
  EXPECT_EQ(PermissionsOf(root + "/p1/file"), 0700u);
  EXPECT_EQ(PermissionsOf(outside.path()), 0700u);
  const std::string text = logs.Text();
  EXPECT_NE(text.find("level=info msg=\"Permissions of directory " + root +
                      "/p1/i1 updated to drwxr-x---\""),
            std::string::npos)
      << text;
  // Unchanged directories produce no "updated" log line.
  EXPECT_EQ(text.find("p1/i2 updated"), std::string::npos) << text;
}

TEST(PermissionTextTest, SymbolicForm) {
  // The type bits alone choose the first character: S_IFDIR gives 'd' and S_IFREG gives '-'.
  EXPECT_EQ(PermissionText(S_IFDIR | 0750), "drwxr-x---");
  EXPECT_EQ(PermissionText(S_IFREG | 0644), "-rw-r--r--");
  EXPECT_EQ(PermissionText(S_IFDIR | 0777), "drwxrwxrwx");
}

}  // namespace
}  // namespace orvix::core
