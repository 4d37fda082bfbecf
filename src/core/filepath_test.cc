/*
 * Table tests for the lexical path helpers, covering the root, "..", repeated and trailing
 * slashes, and empty input. AbsolutePath is checked against the real current directory, and
 * ReadDirNames against a scratch directory.
 */
#include "core/filepath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/status.h"
#include "core/test_support.h"

namespace orvix::core {
namespace {

struct PathCase {
  std::string in;
  std::string want;
};

TEST(CleanPathTest, RemovesDotsAndRepeatedSlashes) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b/./c", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"../../etc/passwd", "../../etc/passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(DirPathTest, KeepsEverythingBeforeTheLastSlash) {
  const PathCase cases[] = {
      {"", "."},       {"file", "."},          {"/file", "/"}, {"a/b", "a"},
      {"a/b/", "a/b"}, {"/etc/x/y", "/etc/x"}, {"a//b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirPath(c.in), c.want) << "in: " << c.in;
}

TEST(BasePathTest, TakesTheLastElement) {
  const PathCase cases[] = {
      {"", "."}, {"/", "/"}, {"a", "a"}, {"a/b", "b"}, {"a/b//", "b"}, {"/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(BasePath(c.in), c.want) << "in: " << c.in;
}

TEST(JoinPathTest, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(JoinPath({}), "");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "config.yaml"}), "config.yaml");
  EXPECT_EQ(JoinPath({"/w", "", "outbox"}), "/w/outbox");
  EXPECT_EQ(JoinPath({"/w/", "/log/", "x"}), "/w/log/x");
  // "w/../../x": the first ".." cancels w and the second is kept.
  EXPECT_EQ(JoinPath({"w", "..", "..", "x"}), "../x");
}

TEST(AbsolutePathTest, JoinsRelativePathsToTheCurrentDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  auto rel = AbsolutePath("a/../b");
  ASSERT_TRUE(rel.has_value());
  // The relative part is cleaned after joining, so "a/../b" collapses to the current directory
  // plus "b".
  EXPECT_EQ(*rel, JoinPath({cwd, "b"}));
  auto empty = AbsolutePath("");
  ASSERT_TRUE(empty.has_value());
  // An empty path yields getcwd's text unchanged.
  EXPECT_EQ(*empty, std::string(cwd));
  auto abs = AbsolutePath("/x/./y/");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(*abs, "/x/y");
}

TEST(ReadDirNamesTest, ListsSortedNamesOrFailsWithOpen) {
  testing::ScratchDir dir;
  testing::WriteFile(dir.Sub("b"), "");
  testing::WriteFile(dir.Sub("a"), "");
  // Directories are listed together with files, ordered by name only.
  ASSERT_EQ(::mkdir(dir.Sub("c").c_str(), 0700), 0);
  auto names = ReadDirNames(dir.path());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));

  auto missing = ReadDirNames(dir.Sub("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + dir.Sub("missing") + ": no such file or directory");
  // The ENOENT from opendir is kept inside the error.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

}  // namespace
}  // namespace orvix::core
