/*
 * Tests the log collector on a real scratch tree. The tree holds regular files, a link to a file,
 * a link to a directory, a FIFO and configuration and secret names, so listing, opening, zipping,
 * selection, size counting and cleanup each meet the entries they must pass over. Archives are
 * read back with libzip and compared entry by entry, including masked contents, modes and
 * modification times.
 */
#include "logcollect/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/strings.h"
#include "core/test_support.h"

namespace orvix::logcollect {
namespace {

namespace fs = std::filesystem;
using core::testing::ScratchDir;
using core::testing::WriteFile;

struct Entry {
  std::string data;
  mode_t mode = 0;
  time_t mtime = 0;
};

// Reads every entry of the archive at `path` into a map keyed by entry name. A failed open is
// reported and yields an empty map, so later lookups see default entries.
std::map<std::string, Entry> ReadZip(const std::string& path) {
  std::map<std::string, Entry> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << path << " " << err;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    Entry e;
    e.mtime = st.mtime;
    zip_uint8_t os;
    zip_uint32_t attr;
    zip_file_get_external_attributes(z, i, 0, &os, &attr);
    // The Unix mode sits in the upper 16 bits of the external attributes, so a regular file
    // written with 0640 reads back as S_IFREG | 0640.
    e.mode = attr >> 16;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof(buf))) > 0) e.data.append(buf, n);
    zip_fclose(f);
    EXPECT_EQ(zip_get_file_comment(z, i, nullptr, 0), std::string("")) << st.name;
    out[st.name] = e;
  }
  zip_close(z);
  return out;
}

std::vector<std::string> Rels(const std::vector<LogFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel);
  return out;
}

class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    fs::create_directories(logs_.Sub("plugins/acme/i1"));
    fs::create_directories(logs_.Sub("outside"));
    WriteFile(logs_.Sub("orvixclient.log"), "agent log");
    WriteFile(logs_.Sub("noext"), "no dot");
    WriteFile(logs_.Sub("plugins/acme/plugin.log"), "plugin log");
    WriteFile(logs_.Sub("plugins/acme/i1/instance.log"), "instance log");
    WriteFile(logs_.Sub("dynamic_config.yaml"), "access-token: t");
    WriteFile(logs_.Sub("quorvane.orvixclient.access-token"), "sealed");
    WriteFile(logs_.Sub("outside/secret.txt"), "not yours");
    // link.log is named like a log and points at a file that is itself listed, so only the link
    // check keeps it out.
    fs::create_symlink(logs_.Sub("outside/secret.txt"), logs_.Sub("link.log"));
    fs::create_directory_symlink(logs_.Sub("outside"), logs_.Sub("plugins/linked.dir"));
    ::mkfifo(logs_.Sub("pipe.log").c_str(), 0644);
  }
  core::UniqueFd Dir(const std::string& path) { return std::move(OpenDirNoFollow(path)).value(); }

  ScratchDir logs_;
  ScratchDir out_;
};

TEST_F(CollectTest, ListsRegularFilesOnlyAndNeverConfigurationOrSecrets) {
  auto dir = Dir(logs_.path());
  // With filter ".", noext drops out for lacking a dot in its base name, and link.log and pipe.log
  // for not being regular files. dynamic_config.yaml and the access-token file drop out as
  // configuration or secrets. outside/secret.txt lies in a real directory and stays.
  auto all = ListLogFiles(dir.get(), "", ".", true);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(Rels(*all),
            (std::vector<std::string>{"orvixclient.log", "outside/secret.txt",
                                      "plugins/acme/i1/instance.log", "plugins/acme/plugin.log"}));
  // Without recursion only top entries count, and of those only orvixclient.log passes every
  // check.
  auto top = ListLogFiles(dir.get(), "", ".", false);
  EXPECT_EQ(Rels(*top), (std::vector<std::string>{"orvixclient.log"}));
  auto filtered = ListLogFiles(dir.get(), "", "instance", true);
  EXPECT_EQ(Rels(*filtered), (std::vector<std::string>{"plugins/acme/i1/instance.log"}));

  auto sub = OpenBeneath(dir.get(), "plugins/acme", true);
  ASSERT_TRUE(sub);
  // The prefix makes paths listed from a subdirectory handle read as if listed from the log
  // directory.
  auto plugin = ListLogFiles(sub->get(), "plugins/acme/", ".", true);
  EXPECT_EQ(Rels(*plugin),
            (std::vector<std::string>{"plugins/acme/i1/instance.log", "plugins/acme/plugin.log"}));
}

TEST_F(CollectTest, OpenBeneathRefusesLinksFifosAndClimbing) {
  auto dir = Dir(logs_.path());
  // Refused in turn: a link as the last component, a FIFO, a link in a middle component, a ".."
  // component even though its target is inside the tree, and a directory when a file is wanted.
  EXPECT_FALSE(OpenBeneath(dir.get(), "link.log", false));
  EXPECT_FALSE(OpenBeneath(dir.get(), "pipe.log", false));
  EXPECT_FALSE(OpenBeneath(dir.get(), "plugins/linked.dir/secret.txt", false));
  EXPECT_FALSE(OpenBeneath(dir.get(), "plugins/../outside/secret.txt", false));
  EXPECT_FALSE(OpenBeneath(dir.get(), "plugins", false));
  EXPECT_TRUE(OpenBeneath(dir.get(), "plugins/acme/plugin.log", false));
  // OpenDirNoFollow refuses a link as the final component.
  EXPECT_FALSE(OpenDirNoFollow(logs_.Sub("plugins/linked.dir")));
}

TEST_F(CollectTest, ZipFilesPacksWhatWasListedWithSecretsMasked) {
  const std::string token = "tok-ABCDEFGHIJKLMNOP";
  // Mode 0640 and a fixed modification time, with the access time left as it is, so that both can
  // be checked on the entry.
  WriteFile(logs_.Sub("orvixclient.log"), "line with " + token + " in it\n", 0640);
  ::utimensat(AT_FDCWD, logs_.Sub("orvixclient.log").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1700000000, 0}}.data(), 0);
  // A compressed file is packed byte for byte.
  const std::string gz = std::string("\x1f\x8b", 2) + token;
  WriteFile(logs_.Sub("old.log.gz"), gz);
  auto dir = Dir(logs_.path());
  auto files = ListLogFiles(dir.get(), "", ".", true);
  ASSERT_TRUE(files);
  // The agent's log grows after listing: only what was there when listed is packed.
  {
    // Appended after listing: the entry must stop at the size recorded then.
    std::ofstream more(logs_.Sub("orvixclient.log"), std::ios::app);
    more << "written later\n";
  }
  auto out = Dir(out_.path());
  // The left-out note is looked up below at the archive's top level, outside the prefix.
  ZipOptions opts{.prefix = "orvixclient", .secrets = {token}, .left_out = {"plugins/x.log"}};
  auto zipped = ZipFiles(dir.get(), *files, out.get(), "logs.zip", 0640, opts);
  ASSERT_TRUE(zipped) << zipped.error().Text();
  EXPECT_EQ(core::testing::PermissionsOf(out_.Sub("logs.zip")), 0640u);
  auto zip = ReadZip(out_.Sub("logs.zip"));
  EXPECT_EQ(zip["orvixclient/orvixclient.log"].data, "line with [***] in it\n");
  EXPECT_EQ(zip["orvixclient/orvixclient.log"].mode, S_IFREG | 0640u);
  EXPECT_EQ(zip["orvixclient/orvixclient.log"].mtime, 1700000000);
  // The token inside the compressed file is left unmasked.
  EXPECT_EQ(zip["orvixclient/old.log.gz"].data, gz);
  EXPECT_EQ(zip["orvixclient/plugins/acme/i1/instance.log"].data, "instance log");
  EXPECT_NE(zip[kLeftOutEntry].data.find("plugins/x.log"), std::string::npos);
  EXPECT_FALSE(zip.contains("orvixclient/link.log"));
  EXPECT_FALSE(zip.contains("orvixclient/dynamic_config.yaml"));

  // A second archive of the same name replaces the first; a file gone since listing is empty.
  fs::remove(logs_.Sub("plugins/acme/plugin.log"));
  ASSERT_TRUE(ZipFiles(dir.get(), *files, out.get(), "logs.zip", 0640, {.prefix = "orvixclient"}));
  zip = ReadZip(out_.Sub("logs.zip"));
  EXPECT_EQ(zip["orvixclient/plugins/acme/plugin.log"].data, "");
  EXPECT_FALSE(zip.contains(kLeftOutEntry));
  // Only logs.zip remains: the second archive took over the name rather than adding a file.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 1);
}

TEST_F(CollectTest, FailedArchiveLeavesNothingBehind) {
  auto dir = Dir(logs_.path());
  auto files = ListLogFiles(dir.get(), "", ".", true);
  // The archive's name is taken by a non-empty directory, so naming the finished file must fail.
  fs::create_directory(out_.Sub("taken.zip"));
  WriteFile(out_.Sub("taken.zip/keep"), "x");
  auto out = Dir(out_.path());
  EXPECT_FALSE(ZipFiles(dir.get(), *files, out.get(), "taken.zip", 0640, {}));
  // Only that directory remains, so the failed archive left no file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 1);
}

TEST(SelectNewestTest, NewestFirstUntilALimit) {
  // Fields in order rel, size, mtime; newest first gives b, c, a, d.
  std::vector<LogFile> files = {{"a", 10, 100}, {"b", 10, 300}, {"c", 10, 200}, {"d", 1, 50}};
  auto by_count = SelectNewest(files, 2, 1000);
  EXPECT_EQ(Rels(by_count.packed), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Rels(by_count.left_out), (std::vector<std::string>{"a", "d"}));
  // By size, b and c make 20 bytes and a would make 30 > 25, so selection stops there. d is left
  // out although its 1 byte would have fitted.
  auto by_size = SelectNewest(files, 10, 25);
  EXPECT_EQ(Rels(by_size.packed), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Rels(by_size.left_out), (std::vector<std::string>{"a", "d"}));
  // 31 bytes is exactly the total of all four, so reaching the limit still packs.
  EXPECT_EQ(SelectNewest(files, 10, 31).packed.size(), 4u);
}

TEST(DirectorySizeTest, CountsNonDirectoriesWithoutFollowingLinks) {
  ScratchDir d;
  fs::create_directories(d.Sub("a/b"));
  WriteFile(d.Sub("a/b/f"), std::string(100, 'x'));
  WriteFile(d.Sub("g"), std::string(20, 'x'));
  ScratchDir other;
  WriteFile(other.Sub("big"), std::string(5000, 'x'));
  // The link counts with its own size, the length of its target path; the 5000 bytes behind it do
  // not count.
  fs::create_directory_symlink(other.path(), d.Sub("link"));
  auto size = DirectorySize(d.path());
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 120u + other.path().size());
  auto missing = DirectorySize(d.Sub("missing"));
  ASSERT_FALSE(missing);
  // A missing top directory is an error whose text starts with the wrapper message.
  EXPECT_EQ(missing.error().Text().rfind("error walking directory: ", 0), 0u);
}

std::string Stamped(int day) {
  char name[64];
  std::snprintf(name, sizeof(name), "Install_2024-01-%02d-10-00-00.log", day);
  return name;
}

TEST(CleanupOldInstallationLogsTest, KeepsTheTenNewestAndRemovesTheFilesFound) {
  ScratchDir d;
  for (int day = 1; day <= 11; ++day) {
    WriteFile(d.Sub(Stamped(day)), "x");
  }
  // Two files of the oldest time: both go, each under its own name (one rebuilt from the
  // time stamp would remove the first twice and leave the second).
  WriteFile(d.Sub("Install_2020-01-01-00-00-00.log"), "x");
  // Starts with a valid time stamp but carries a suffix; the test expects it removed along with
  // the other file of that time.
  WriteFile(d.Sub("Install_2020-01-01-00-00-00_bak.log"), "x");
  WriteFile(d.Sub("Install_notastamp.log"), "x");
  // Fields without zero padding do not fit the layout, so the file is kept.
  WriteFile(d.Sub("Install_2020-1-1-0-0-0.log"), "x");
  ASSERT_TRUE(CleanupOldInstallationLogs(d.path()));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path())) left.insert(e.path().filename());
  // Survivors: the two names that do not fit and the ten newest stamped logs, days 2 to 11. Day 1
  // and both older files go.
  std::set<std::string> want = {"Install_notastamp.log", "Install_2020-1-1-0-0-0.log"};
  for (int day = 2; day <= 11; ++day) {
    want.insert(Stamped(day));
  }
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace orvix::logcollect
