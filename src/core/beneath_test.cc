/*
 * Tests the helpers on a scratch tree holding root/sub next to outside/secret, with root opened
 * once per test as the base descriptor. Tests plant links from inside root toward outside and
 * check both the returned error and that outside/secret stays unchanged.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/test_support.h"

namespace orvix::core {
namespace {

namespace fs = std::filesystem;

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // outside is a sibling of root, so reaching it from root takes "..", an absolute path or a
    // link, the three escapes tried below.
    fs::create_directories(dir_.Sub("root/sub"));
    fs::create_directories(dir_.Sub("outside"));
    testing::WriteFile(dir_.Sub("outside/secret"), "secret");
    auto root = OpenDir(dir_.Sub("root"));
    ASSERT_TRUE(root.has_value()) << root.error().Text();
    root_ = std::move(root).value();
  }

  testing::ScratchDir dir_;
  UniqueFd root_;
};

TEST_F(BeneathTest, OpensAndCreatesBelowTheRoot) {
  auto fd = OpenBeneath(root_.get(), "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);
  EXPECT_EQ(testing::ReadFile(dir_.Sub("root/sub/new")), "x");
}

TEST_F(BeneathTest, RefusesLinksAnywhereAndPathsThatClimbOut) {
  fs::create_symlink(dir_.Sub("outside"), dir_.Sub("root/dirlink"));
  fs::create_symlink(dir_.Sub("outside/secret"), dir_.Sub("root/sub/filelink"));
  fs::create_symlink("secret", dir_.Sub("outside/rel"));
  struct Case {
    std::string rel;
    int err;
  };
  // Links give ELOOP as a middle component (dirlink) or the last one (filelink); climbing out
  // gives EXDEV even after "sub/.." first stays inside, and so does an absolute path.
  for (const Case& c : std::vector<Case>{{"dirlink/secret", ELOOP},
                                         {"sub/filelink", ELOOP},
                                         {"../outside/secret", EXDEV},
                                         {"sub/../../outside/secret", EXDEV},
                                         {dir_.Sub("outside/secret"), EXDEV}}) {
    auto fd = OpenBeneath(root_.get(), c.rel, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_FALSE(fd.has_value()) << c.rel;
    EXPECT_EQ(fd.error().Errno(), c.err) << c.rel << ": " << fd.error().Text();
  }
  // O_TRUNC would have emptied the file had any case opened it, so unchanged content shows none
  // did.
  EXPECT_EQ(testing::ReadFile(dir_.Sub("outside/secret")), "secret");
}

TEST_F(BeneathTest, MakeDirsCreatesEachLevelOnceAndNeverThroughALink) {
  std::vector<std::string> created;
  auto made = MakeDirsBeneath(root_.get(), "sub/a/b", 0750, &created);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  // sub already exists from SetUp, so only the two new levels are listed, in creation order.
  EXPECT_EQ(created, (std::vector<std::string>{"sub/a", "sub/a/b"}));
  // 0750 holds whatever the umask, because the directory is fchmodded after mkdirat.
  EXPECT_EQ(testing::PermissionsOf(dir_.Sub("root/sub/a/b")), 0750u);

  fs::create_symlink(dir_.Sub("outside"), dir_.Sub("root/sub/a/link"));
  auto through = MakeDirsBeneath(root_.get(), "sub/a/link/x", 0750);
  ASSERT_FALSE(through.has_value());
  EXPECT_FALSE(fs::exists(dir_.Sub("outside/x")));
}

TEST_F(BeneathTest, RemoveTakesLinksAwayWithoutFollowingThem) {
  fs::create_directories(dir_.Sub("root/tree/deep"));
  testing::WriteFile(dir_.Sub("root/tree/deep/f"), "f");
  // Removing tree must unlink this link, not the directory it points to.
  fs::create_symlink(dir_.Sub("outside"), dir_.Sub("root/tree/out"));
  ASSERT_TRUE(RemoveBeneath(root_.get(), "tree").ok());
  EXPECT_FALSE(fs::exists(dir_.Sub("root/tree")));
  EXPECT_EQ(testing::ReadFile(dir_.Sub("outside/secret")), "secret");
  EXPECT_TRUE(RemoveBeneath(root_.get(), "tree").ok()) << "a missing entry is no error";
  // ".." is an error, unlike a missing entry.
  EXPECT_FALSE(RemoveBeneath(root_.get(), "..").ok());

  ASSERT_TRUE(RemoveTree(dir_.Sub("root")).ok());
  EXPECT_FALSE(fs::exists(dir_.Sub("root")));
  EXPECT_TRUE(fs::exists(dir_.Sub("outside/secret")));
  // root is gone, so opening the parent root/gone fails with ENOENT and nothing is reported.
  EXPECT_TRUE(RemoveTree(dir_.Sub("root/gone/deeper")).ok());
}

}  // namespace
}  // namespace orvix::core
