/*
 * Tests Unzip with archives built entry by entry. Each test writes pkg.zip from RawEntry values
 * into a scratch directory and unpacks it below root. It then checks the returned list of written
 * paths, the files' bytes and modes, or the error text. A sibling directory named outside holds
 * one file and serves as the sentinel for escapes: after every refused archive it must still hold
 * just that file, and root must be empty, so a failure midway leaves no partial output. Tree
 * produces the snapshot both checks compare.
 */
#include "compression/zip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compression/test_zip.h"
#include "core/test_support.h"

namespace orvix::compression {
namespace {

namespace fs = std::filesystem;
using testing::Dir;
using ::testing::ElementsAre;
using testing::File;
using ::testing::HasSubstr;
using testing::Link;
using testing::RawEntry;

// Every path below `dir`, relative to it, in name order.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The iterator is built with an error code, so a missing or unreadable directory ends the walk
  // instead of throwing; a root that does not exist therefore reads as empty, just like an empty
  // one.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    out.push_back(it->path().lexically_relative(dir).string());
  }
  // Sorting removes the dependence on directory order, so ElementsAre can list paths
  // alphabetically, e.g. plug before plug/1.0.0.
  std::sort(out.begin(), out.end());
  return out;
}

class UnzipTest : public ::testing::Test {
 protected:
  // Runs before each test on a fresh ScratchDir; keep is the file every escape check expects to
  // find untouched.
  void SetUp() override {
    fs::create_directories(s_.Sub("root"));
    fs::create_directories(s_.Sub("outside"));
    core::testing::WriteFile(s_.Sub("outside/keep"), "keep");
  }

  // Overwrites pkg.zip on each call, so one test can unpack several archives in turn; by default
  // the output goes to root/plug/1.0.0 under the library's own size limit.
  base::Result<std::vector<std::string>> UnzipEntries(const std::vector<RawEntry>& entries,
                                                      const std::string& dir = "plug/1.0.0",
                                                      uint64_t limit = kMaxUnzipSize) {
    testing::WriteZip(s_.Sub("pkg.zip"), entries);
    return Unzip(s_.Sub("pkg.zip"), s_.Sub("root"), dir, limit);
  }

  core::testing::ScratchDir s_;
};

TEST_F(UnzipTest, UnpacksFilesDirectoriesAndInnerLinksWithTheirModes) {
  // 300000 identical bytes, deflated, so the compressed entry is far smaller than what it expands
  // to.
  RawEntry big = File("lib/data.bin", std::string(300000, 'z'));
  big.deflate = true;
  // bin/tool and conf/a.yaml carry setuid and setgid bits that must not survive, bin/empty checks
  // a zero-byte file with an exact mode, and current is a link that stays inside the target.
  auto written = UnzipEntries({Dir("bin/"), File("bin/tool", "#!/bin/sh\n", 04755),
                               File("bin/empty", "", 0600), big, Link("current", "bin/tool"),
                               File("conf/a.yaml", "a: 1\n", 02640)});
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  const std::string base = s_.Sub("root/plug/1.0.0");
  // The expected order follows the archive except for the link, which comes after every regular
  // entry; lib and conf, created only as parents, are not listed, while the explicit bin/ entry
  // is.
  EXPECT_THAT(*written,
              ElementsAre(base + "/bin", base + "/bin/tool", base + "/bin/empty",
                          base + "/lib/data.bin", base + "/conf/a.yaml", base + "/current"));
  EXPECT_EQ(core::testing::ReadFile(base + "/bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(core::testing::PermissionsOf(base + "/bin/tool") & 07000, 0u) << "setuid kept";
  EXPECT_EQ(core::testing::PermissionsOf(base + "/conf/a.yaml") & 07000, 0u) << "setgid kept";
  EXPECT_EQ(core::testing::PermissionsOf(base + "/bin/empty"), 0600u);
  EXPECT_EQ(fs::file_size(base + "/lib/data.bin"), 300000u);
  EXPECT_EQ(fs::read_symlink(base + "/current"), "bin/tool");
}

// Entries of several MiB, stored and deflated, between small ones: the archive is read in
// windows and straight into large reads, and every byte must land where it belongs.
TEST_F(UnzipTest, LargeEntriesBetweenSmallOnesUnpackByteForByte) {
  // Deterministic pseudo-random bytes: each step advances a linear congruential state and keeps
  // its top byte, so a seed always yields the same string and the contents compress poorly.
  auto noise = [](size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>(seed >> 24);
    }
    return out;
  };
  // 3158073 bytes stored and 2621447 deflated, neither a round size, so a read split at a window
  // edge would put bytes in the wrong place.
  const std::string stored = noise((3 << 20) + 12345, 1), deflated = noise((5 << 19) + 7, 2);
  RawEntry packed = File("b/deflated", deflated);
  packed.deflate = true;
  auto written = UnzipEntries({File("a", "first"), File("b/stored", stored), File("c", "between"),
                               packed, File("d", noise(70000, 3))});
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  const std::string base = s_.Sub("root/plug/1.0.0");
  EXPECT_EQ(core::testing::ReadFile(base + "/a"), "first");
  // EXPECT_TRUE on equality instead of EXPECT_EQ keeps a failure from printing megabytes of data.
  EXPECT_TRUE(core::testing::ReadFile(base + "/b/stored") == stored);
  EXPECT_EQ(core::testing::ReadFile(base + "/c"), "between");
  EXPECT_TRUE(core::testing::ReadFile(base + "/b/deflated") == deflated);
  EXPECT_TRUE(core::testing::ReadFile(base + "/d") == noise(70000, 3));
}

// Each archive is refused with its reason; nothing is written outside, and nothing of the
// archive stays in the target.
TEST_F(UnzipTest, HostileArchivesAreRefusedWithoutTrace) {
  // Entries whose mode names a character device, a fifo and a socket; only the file type differs
  // from an ordinary 0644 file.
  RawEntry device{.name = "dev", .mode = S_IFCHR | 0644};
  RawEntry fifo{.name = "pipe", .mode = S_IFIFO | 0644};
  RawEntry socket{.name = "sock", .mode = S_IFSOCK | 0644};
  // One stored byte each but a declared size of 3221225472, so the two together declare 6442450944
  // bytes, above the 5368709120 the error text reports as the default limit, without writing
  // gigabytes.
  RawEntry huge1{.name = "a", .data = "x", .deflate = true, .declared_size = 3u << 30};
  RawEntry huge2{.name = "b", .data = "y", .deflate = true, .declared_size = 3u << 30};
  // longer holds 100 bytes but declares 50, and shorter below holds 100 but declares 150; both are
  // deflated.
  RawEntry longer = File("long", std::string(100, 'l'));
  longer.deflate = true;
  longer.declared_size = 50;
  RawEntry shorter = File("short", std::string(100, 's'));
  shorter.deflate = true;
  shorter.declared_size = 150;
  // The data is sound but the stored CRC does not match it; the copy below repeats this for a
  // deflated entry.
  RawEntry bad_crc = File("crc", "payload");
  bad_crc.declared_crc = 0x12345678;
  RawEntry bad_deflated_crc = bad_crc;
  bad_deflated_crc.deflate = true;
  RawEntry cut = File("cut", std::string(5000, 'c'));
  cut.deflate = true;
  // Keeps only the first 8 bytes of the deflate stream, so decompression runs out of input; the
  // expected text stops at "cut: read: " so the decoder's own wording is not pinned.
  cut.stored = testing::Deflate(std::string(5000, 'c')).substr(0, 8);
  struct Case {
    std::string what;
    std::vector<RawEntry> entries;
    std::string error;
  };
  // Several cases put a harmless entry before the bad one, so the refusal must also undo what was
  // already written. "link then below it" is refused although real lies inside the target, because
  // d/x would be written through a link. "here/.." escapes since here points at the target itself.
  // The loop's message carries no entry name, and "./twice" names the same path as "twice".
  const std::vector<Case> cases = {
      {"climbing name", {File("ok", "1"), File("../x", "x")}, "../x: illegal file path"},
      {"absolute name", {File("/etc/x", "x")}, "/etc/x: illegal file path"},
      {"climbing inside", {File("a/../../x", "x")}, "a/../../x: illegal file path"},
      {"link to /etc", {Link("etc", "/etc")}, "etc: illegal link target"},
      {"link out", {Link("up", "../../x")}, "up: illegal link target"},
      {"link then below it",
       {Dir("real/"), Link("d", "real"), File("d/x", "x")},
       "d/x: illegal file path"},
      {"link out through a link",
       {Link("here", "."), Link("esc", "here/..")},
       "esc: illegal link target"},
      {"link loop", {Link("l1", "l2"), Link("l2", "l1/x")}, "illegal link target"},
      {"device", {File("ok", "1"), device}, "dev: unsupported file type character device"},
      {"fifo", {fifo}, "pipe: unsupported file type fifo"},
      {"socket", {socket}, "sock: unsupported file type socket"},
      {"declared total over the limit",
       {huge1, huge2},
       "total size: 6442450944 of uncompressed files within zip is larger than allowed max: "
       "5368709120"},
      {"longer than declared",
       {File("first", "1"), longer},
       "long: longer than its declared size of 50 bytes"},
      {"shorter than declared", {shorter}, "short: 100 bytes where 150 were declared"},
      {"bad CRC",
       {File("first", "1"), Dir("d/"), File("d/second", "2"), bad_crc},
       "crc: read: CRC error"},
      {"bad CRC of a compressed entry",
       {File("first", "1"), bad_deflated_crc},
       "crc: read: CRC error"},
      {"truncated entry", {cut}, "cut: read: "},
      {"duplicate", {File("twice", "1"), File("./twice", "2")}, "./twice: duplicate entry"},
  };
  // ASSERT_FALSE inside the loop stops the whole test at the first case that unpacks, and
  // SCOPED_TRACE names that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto written = UnzipEntries(c.entries);
    ASSERT_FALSE(written.has_value());
    EXPECT_THAT(written.error().Text(), HasSubstr(c.error));
    // Every case unpacks into the same root, so this also shows no case leaves anything behind for
    // the next.
    EXPECT_THAT(Tree(s_.Sub("root")), ::testing::IsEmpty());
    EXPECT_THAT(Tree(s_.Sub("outside")), ElementsAre("keep"));
  }
}

TEST_F(UnzipTest, NotAZipAndACutOffFileAreRefused) {
  core::testing::WriteFile(s_.Sub("text.zip"), "just some text, no archive");
  auto text = Unzip(s_.Sub("text.zip"), s_.Sub("root"), "x");
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().Text(), HasSubstr("open archive"));

  // Half of a valid archive loses the end of the file, where the zip central directory sits, so
  // the archive cannot be opened and nothing is unpacked.
  std::string bytes = testing::ZipBytes({File("a", std::string(1000, 'a'))});
  core::testing::WriteFile(s_.Sub("cut.zip"), bytes.substr(0, bytes.size() / 2));
  auto cut = Unzip(s_.Sub("cut.zip"), s_.Sub("root"), "x");
  ASSERT_FALSE(cut.has_value());
  EXPECT_THAT(cut.error().Text(), HasSubstr("open archive"));
  EXPECT_THAT(Tree(s_.Sub("root")), ::testing::IsEmpty());

  // A missing archive fails with this exact text instead of the open-archive error.
  auto missing = Unzip(s_.Sub("missing.zip"), s_.Sub("root"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "unsafe or invalid path specified");
}

TEST_F(UnzipTest, LinksPlantedInTheTargetAreNeverFollowed) {
  // Plants bin as a link to outside and tool as a link to outside/keep inside the target before
  // anything is unpacked.
  fs::create_directories(s_.Sub("root/plug/1.0.0"));
  fs::create_symlink(s_.Sub("outside"), s_.Sub("root/plug/1.0.0/bin"));
  fs::create_symlink(s_.Sub("outside/keep"), s_.Sub("root/plug/1.0.0/tool"));
  // Each archive writes fresh first and then one entry through a planted link; the expected tree
  // shows fresh removed again and both links as they were.
  for (const auto& entry : {File("bin/x", "x"), File("tool", "overwritten")}) {
    SCOPED_TRACE(entry.name);
    auto written = UnzipEntries({File("fresh", "f"), entry});
    ASSERT_FALSE(written.has_value());
    EXPECT_THAT(Tree(s_.Sub("root")),
                ElementsAre("plug", "plug/1.0.0", "plug/1.0.0/bin", "plug/1.0.0/tool"));
    EXPECT_THAT(Tree(s_.Sub("outside")), ElementsAre("keep"));
    // Catches a write through the tool link, which would leave the tree itself unchanged.
    EXPECT_EQ(core::testing::ReadFile(s_.Sub("outside/keep")), "keep");
  }
  // The target directory itself reached through a link.
  fs::create_symlink(s_.Sub("outside"), s_.Sub("root/other"));
  // The target directory path passes through root/other, a link to outside; the refusal must leave
  // outside holding only keep.
  auto through = UnzipEntries({File("x", "x")}, "other/1.0.0");
  ASSERT_FALSE(through.has_value());
  EXPECT_THAT(Tree(s_.Sub("outside")), ElementsAre("keep"));
}

TEST_F(UnzipTest, DeclaredSizesAreHeldToTheGivenLimit) {
  // 600 + 600 = 1200 declared bytes against a limit of 1000 is refused, with an exact message.
  auto written =
      UnzipEntries({File("a", std::string(600, 'a')), File("b", std::string(600, 'b'))}, "x", 1000);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text(),
            "total size: 1200 of uncompressed files within zip is larger than allowed max: 1000");
  // A lone 600-byte entry fits under the same limit, showing root is usable again after the
  // refusal above.
  EXPECT_TRUE(UnzipEntries({File("a", std::string(600, 'a'))}, "x", 1000).has_value());
}

}  // namespace
}  // namespace orvix::compression
