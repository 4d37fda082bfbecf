/*
 * Table-driven tests for the path-safety checks. They cover lexical sanitising, link resolution
 * against real links and a link loop, root matching on element boundaries, and the name-filtered
 * file search over a fixed tree. Expected resolved paths go through RealPath, so links within the
 * scratch path itself do not matter. Failure cases instead expect the input cleaned but
 * unresolved. The last test gathers disallowed-path records and checks their combined message.
 */
#include "core/pathsafety.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "core/test_support.h"

namespace orvix::core {
namespace {

// realpath allocates the result, which the unique_ptr frees; it gives "" when the path cannot be
// resolved.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

TEST(SanitizeTest, CannotClimbAboveItsStart) {
  struct Case {
    std::string in, want;
  };
  // ".", ".." and "/" all sanitise to "". Any ".." that would climb past the start stops at "/",
  // so leading ".." elements simply vanish.
  const Case cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"..", ""},
      {"../../etc/passwd", "/etc/passwd"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"a/b/../c", "/a/c"},
      {"plugin/1.0.0/manifest.yaml", "/plugin/1.0.0/manifest.yaml"},
      {"a/../../b", "/b"},
      {"/x//y/", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << "in: " << c.in;
}

TEST(CheckIfPathIsSafeTest, ResolvesLinksOrReturnsCleanedPathWithError) {
  testing::ScratchDir dir;
  const std::string base = RealPath(dir.path());
  ASSERT_EQ(::mkdir(dir.Sub("d").c_str(), 0755), 0);
  testing::WriteFile(dir.Sub("d/archive.zip"), "zip");
  // A relative link target resolves from the link's own directory. loop1 and loop2 point at each
  // other, so resolving either one fails.
  ASSERT_EQ(::symlink("d/archive.zip", dir.Sub("link.zip").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", dir.Sub("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", dir.Sub("loop2").c_str()), 0);

  struct Case {
    std::string name, in, want_path;
    bool ok;
  };
  // In the failing cases the path is cleaned but not made real, so "d/../missing.zip" comes back
  // as the scratch path plus "/missing.zip".
  const Case cases[] = {
      {"plain file", dir.Sub("d/archive.zip"), base + "/d/archive.zip", true},
      {"dot dot", dir.Sub("d/../d/./archive.zip"), base + "/d/archive.zip", true},
      {"symbolic link", dir.Sub("link.zip"), base + "/d/archive.zip", true},
      {"missing", dir.Sub("d/../missing.zip"), dir.Sub("missing.zip"), false},
      {"loop", dir.Sub("loop1"), dir.Sub("loop1"), false},
      {"file as directory", dir.Sub("d/archive.zip/x"), dir.Sub("d/archive.zip/x"), false},
  };
  for (const auto& c : cases) {
    CheckedPath got = CheckIfPathIsSafe(c.in);
    EXPECT_EQ(got.path, c.want_path) << c.name;
    EXPECT_EQ(got.status.ok(), c.ok) << c.name;
    // The message is read only when the status really failed, so an unexpected success is reported
    // once, without also calling error() on a success.
    if (!c.ok && !got.status.ok()) {
      EXPECT_EQ(got.status.error().Text(), "unsafe or invalid path specified") << c.name;
    }
  }
}

TEST(WithinAllowedPathsTest, MatchesRootsOnElementBoundaries) {
  char cwd_buf[PATH_MAX];
  ASSERT_NE(::getcwd(cwd_buf, sizeof cwd_buf), nullptr);
  const std::string cwd = cwd_buf;
  using Roots = std::vector<std::string>;
  struct Case {
    std::string path;
    Roots roots;
    bool want;
  };
  // The relative cases depend on the current directory: "rel/file" lies under it, and root "."
  // stands for it. "/opt/a/../b/x" leaves /opt/a once cleaned.
  const Case cases[] = {
      {"/opt/a/b", {"/opt/a"}, true},
      {"/opt/ab", {"/opt/a"}, false},
      {"/opt/a", {"/opt/a"}, true},
      {"/opt/a/", {"/opt/a/"}, true},
      {"/opt/a/../b/x", {"/opt/a"}, false},
      {"/opt/a/../b/x", {"/opt/a", "/opt/b"}, true},
      {"/etc/passwd", {"/opt/a", "/var/lib"}, false},
      {"", {"/opt/a"}, false},
      {"/opt/a", {}, false},
      {"rel/file", {cwd}, true},
      {cwd + "/x", {"."}, true},
      {"/x", {"/"}, false},  // "/" followed by a separator is "//", which no clean path starts with
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithinAllowedPaths(c.path, c.roots), c.want)
        << "path: " << c.path << " roots: " << ::testing::PrintToString(c.roots);
  }
}

class FindFilesTest : public ::testing::Test {
 protected:
  // The tree holds a.log, b.log, notes.txt and logsub/ at the top, logsub/c.log, and logsub/deeper
  // with d.log.1 and e.txt. b.log is written before a.log, so the expected a-then-b order cannot
  // come from creation order.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Sub("logsub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.Sub("logsub/deeper").c_str(), 0755), 0);
    testing::WriteFile(dir_.Sub("b.log"), "");
    testing::WriteFile(dir_.Sub("a.log"), "");
    testing::WriteFile(dir_.Sub("notes.txt"), "");
    testing::WriteFile(dir_.Sub("logsub/c.log"), "");
    testing::WriteFile(dir_.Sub("logsub/deeper/d.log.1"), "");
    testing::WriteFile(dir_.Sub("logsub/deeper/e.txt"), "");
  }

  testing::ScratchDir dir_;
};

TEST_F(FindFilesTest, FiltersByLiteralNameTextWithAndWithoutRecursion) {
  using Files = std::vector<std::string>;
  struct Case {
    std::string text;
    bool recursive;
    Files want;
  };
  // Matching is a plain substring of the base name. ".log" also matches d.log.1, "" matches every
  // file but not the directory, and ".*" matches nothing because no name contains those two
  // characters.
  const Case cases[] = {
      {".log", false, {dir_.Sub("a.log"), dir_.Sub("b.log")}},
      {".log",
       true,
       {dir_.Sub("a.log"), dir_.Sub("b.log"), dir_.Sub("logsub/c.log"),
        dir_.Sub("logsub/deeper/d.log.1")}},
      {"", false, {dir_.Sub("a.log"), dir_.Sub("b.log"), dir_.Sub("notes.txt")}},
      {"logsub", true, {}},  // directories never match
      {".*", true, {}},      // the text is not a pattern
  };
  for (const auto& c : cases) {
    auto got = FindFilesInDirWithFilter(dir_.path(), c.text, c.recursive);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << "text: " << c.text << " recursive: " << c.recursive;
  }
}

// The two modes fail at different calls, so the messages differ: "open" when listing, "lstat" when
// the recursive walk checks its starting directory.
TEST_F(FindFilesTest, MissingDirectoryIsAnError) {
  const std::string missing = dir_.Sub("missing");
  auto flat = FindFilesInDirWithFilter(missing, "log", false);
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().Text(), "open " + missing + ": no such file or directory");
  auto deep = FindFilesInDirWithFilter(missing, "log", true);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Text(), "lstat " + missing + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(deep.error()));
}

// Add with several arguments skips any nullopt among them, and Merge appends the other records
// after the existing ones. An empty collection still renders "invalid paths: []", while ToStatus
// reports success.
TEST(ErrDisallowedPathTest, Texts) {
  ErrDisallowedPath one{"manifest", "/etc/passwd", {"/opt/plugins"}};
  EXPECT_EQ(one.Text(), "/etc/passwd outside: /opt/plugins");
  ErrDisallowedPath two{"manifest", "/tmp/x", {"/opt/a", "/opt/b", "/opt/c"}};
  EXPECT_EQ(two.Text(), "/tmp/x outside: /opt/a or /opt/b or /opt/c");

  ErrDisallowedPaths all;
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(all.ToStatus().ok());
  all.Add(std::nullopt);
  all.Add(one, std::nullopt, two);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.paths()[0].source, "manifest");

  ErrDisallowedPaths more;
  more.Add(ErrDisallowedPath{"step", "/root", {"/w"}});
  all.Merge(more);
  EXPECT_EQ(all.Text(),
            "invalid paths: [/etc/passwd outside: /opt/plugins, /tmp/x outside: /opt/a or /opt/b "
            "or /opt/c, /root outside: /w]");
  auto st = all.ToStatus();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), all.Text());
  EXPECT_EQ(ErrDisallowedPaths().Text(), "invalid paths: []");
}

}  // namespace
}  // namespace orvix::core
