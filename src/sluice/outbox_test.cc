/*
 * Tests OutboxFile against a scratch tree. The tree holds an outbox, a sibling outbox2 whose name
 * shares the prefix, and an elsewhere directory with files outside. A table of cases covers
 * accepted files, links, escape with "..", the sibling, a FIFO, a directory and a missing file. A
 * second test covers removal after the name is gone, refers to a new file, or its directory was
 * swapped for a link.
 */
#include "sluice/outbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/test_support.h"

namespace orvix::sluice {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OutboxFileTest : public ::testing::Test {
 protected:
  // outbox/sub serves both the nested-file case and the directory case.
  void SetUp() override {
    fs::create_directories(outbox_ + "/sub");
    fs::create_directories(dir_.Sub("outbox2"));
    fs::create_directories(dir_.Sub("elsewhere"));
    core::testing::WriteFile(dir_.Sub("elsewhere/secret"), "secret");
    core::testing::WriteFile(dir_.Sub("outbox2/f"), "sibling");
  }
  core::testing::ScratchDir dir_;
  // Initialized after dir_ because it is declared after it, which the call to dir_.Sub needs.
  std::string outbox_ = dir_.Sub("outbox");
};

TEST_F(OutboxFileTest, OpensOnlyRegularFilesBelowTheOutbox) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string path;
    std::string error;  // empty: opened
  };
  const std::string o = outbox_;
  // Cases run in order in one shared tree, so each make only adds new entries.
  std::vector<Case> cases = {
      {"file", [&] { core::testing::WriteFile(o + "/f", "12345"); }, o + "/f", ""},
      {"file below a directory", [&] { core::testing::WriteFile(o + "/sub/f", "1"); }, o + "/sub/f",
       ""},
      {"link to a file elsewhere",
       [&] { fs::create_symlink(dir_.Sub("elsewhere/secret"), o + "/link"); }, o + "/link",
       "it is a symbolic link"},
      {"link to a file in the outbox",
       [&] {
         // Even a link whose target lies inside the outbox is refused, because any link as the
         // last part fails with ELOOP.
         core::testing::WriteFile(o + "/g", "1");
         fs::create_symlink(o + "/g", o + "/link2");
       },
       o + "/link2", "it is a symbolic link"},
      {"directory that is a link",
       [&] { fs::create_directory_symlink(dir_.Sub("elsewhere"), o + "/d"); }, o + "/d/secret",
       "lives outside of the allowed outbox"},
      {"climbing out with ..", [] {}, o + "/../elsewhere/secret",
       "lives outside of the allowed outbox"},
      {"sibling sharing the name as a prefix", [] {}, dir_.Sub("outbox2/f"),
       "lives outside of the allowed outbox"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo((o + "/fifo").c_str(), 0600), 0); }, o + "/fifo",
       "is not a regular file"},
      {"directory", [] {}, o + "/sub", "is not a regular file"},
      {"missing", [] {}, o + "/none", "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // make runs before Open so that each case's entry exists or not as the case intends.
    c.make();
    auto f = OutboxFile::Open(c.path, outbox_);
    if (c.error.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      // The size comes from the fstat taken at open, e.g. 5 for "12345".
      EXPECT_EQ(f->size(), static_cast<int64_t>(fs::file_size(c.path)));
    } else {
      ASSERT_FALSE(f);
      // Errors are matched as substrings, so only the distinctive part of each message is fixed.
      EXPECT_THAT(f.error().Text(), HasSubstr(c.error));
    }
  }
  // An outbox that does not exist cannot be resolved, so even a regular file is rejected with the
  // full message.
  EXPECT_EQ(OutboxFile::Open(o + "/f", dir_.Sub("no-such-outbox")).error().Text(),
            "file " + o + "/f lives outside of the allowed outbox " + dir_.Sub("no-such-outbox") +
                ", rejecting send");
  // An empty root skips the location check entirely.
  EXPECT_TRUE(OutboxFile::Open(dir_.Sub("elsewhere/secret"), "")) << "no outbox: any regular file";
}

TEST_F(OutboxFileTest, RemovesOnlyTheFileItOpened) {
  const std::string path = outbox_ + "/sub/f";
  core::testing::WriteFile(path, "data");
  auto f = OutboxFile::Open(path, outbox_);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Remove());
  EXPECT_FALSE(fs::exists(path));
  // The second call finds the name gone at the stat and returns success.
  EXPECT_TRUE(f->Remove()) << "a name already gone is no error";

  // The name now refers to another file: it stays.
  core::testing::WriteFile(path, "data");
  auto g = OutboxFile::Open(path, outbox_);
  ASSERT_TRUE(g);
  // g still holds the old file open, so its inode cannot be reused and the rewritten file gets a
  // different one.
  fs::remove(path);
  core::testing::WriteFile(path, "another");
  // The inode differs, so the removal is refused and the new file stays.
  EXPECT_FALSE(g->Remove());
  EXPECT_TRUE(fs::exists(path));

  // The directory was swapped for a link after the file was opened: the removal still acts in
  // the directory the file was opened in, never in the link's target.
  auto h = OutboxFile::Open(path, outbox_);
  ASSERT_TRUE(h);
  // The rename keeps h's directory descriptor pointing at what is now moved.
  fs::rename(outbox_ + "/sub", outbox_ + "/moved");
  fs::create_directory_symlink(dir_.Sub("elsewhere"), outbox_ + "/sub");
  core::testing::WriteFile(dir_.Sub("elsewhere/f"), "victim");
  // unlinkat goes through the pinned descriptor, so moved/f is removed and elsewhere/f is
  // untouched.
  ASSERT_TRUE(h->Remove());
  EXPECT_TRUE(fs::exists(dir_.Sub("elsewhere/f")));
  EXPECT_FALSE(fs::exists(outbox_ + "/moved/f"));
}

}  // namespace
}  // namespace orvix::sluice
