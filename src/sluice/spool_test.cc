/*
 * Tests Spool in a scratch work directory with a fake clock. They cover directory creation and
 * takeover rules, the round trip and order of records, and the size and age bounds with their file
 * removal and logged reasons. They also cover the removal of unreadable records and the refusal of
 * invalid senders. The fixture's Upload writes a real file of the given size into the matching
 * outbox and builds a header block naming it, so the tests can check drops by whether that file
 * still exists.
 */
#include "sluice/spool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/filepath.h"
#include "core/test_support.h"
#include "log/capture.h"
#include "vellum/headers.h"
#include "vellum/vellum.h"

namespace orvix::sluice {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SpoolDirTest : public ::testing::Test {
 protected:
  // A kept upload of a file in the agent's outbox (or a plugin's), written there.
  KeptUpload Upload(int64_t id, int64_t size, const std::string& plugin = "") {
    // Same layout OutboxOf returns, so Drop finds the file inside its sender's outbox and removes
    // it.
    const std::string dir = w_ + "/outbox" + (plugin.empty() ? "" : "/" + plugin);
    fs::create_directories(dir);
    const std::string path = dir + "/" + std::to_string(id) + ".zip";
    // The file holds exactly size bytes, matching the size recorded for the bound.
    core::testing::WriteFile(path, std::string(static_cast<size_t>(size), 'z'));
    vellum::VellumMessage m;
    m.Headers.AppendValue(vellum::kContentType, "orvixclient-logs");
    m.Headers.AppendValue(vellum::kContentPath, path);
    // The serialized head carries the content path that the spool reads back when dropping.
    KeptUpload u{.sluice_id = id, .head = vellum::Serialize(m), .plugin_id = plugin};
    // Plugin uploads get an empty instance id and agent uploads none, so the round trip can check
    // that the two stay distinct.
    if (!plugin.empty()) u.instance_id = "";
    u.size = size;
    // Taken from the fake clock, so advancing it ages the records.
    u.kept_at = clock_.Now();
    return u;
  }
  std::string FileOf(int64_t id, const std::string& plugin = "") {
    return w_ + "/outbox" + (plugin.empty() ? "" : "/" + plugin) + "/" + std::to_string(id) +
           ".zip";
  }
  std::vector<int64_t> Ids(const std::vector<KeptUpload>& all) {
    std::vector<int64_t> out;
    for (const auto& u : all) out.push_back(u.sluice_id);
    return out;
  }

  log::LogCapture logs_;
  base::FakeClock clock_;
  core::testing::ScratchDir dir_;
  std::string w_ = dir_.Sub("w");
};

TEST_F(SpoolDirTest, DirectoryIsTheAgentsAlone) {
  fs::create_directories(w_);
  // Umask 0 means the observed mode is what Open set, not something the umask narrowed.
  core::testing::UmaskGuard umask(0);
  {
    auto s = Spool::Open(w_, {}, clock_);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ((*s)->dir(), w_ + "/sluice-spool");
    EXPECT_EQ(core::testing::PermissionsOf(w_ + "/sluice-spool"), 0700u);
  }
  // Widened permissions are narrowed again; what an interrupted write left behind goes.
  ASSERT_EQ(::chmod((w_ + "/sluice-spool").c_str(), 0777), 0);
  // A dot-named file as an interrupted atomic write would leave it.
  core::testing::WriteFile(w_ + "/sluice-spool/.7.json-AbC123", "partial");
  ASSERT_TRUE(Spool::Open(w_, {}, clock_));
  EXPECT_EQ(core::testing::PermissionsOf(w_ + "/sluice-spool"), 0700u);
  EXPECT_FALSE(fs::exists(w_ + "/sluice-spool/.7.json-AbC123"));

  // Someone else's directory, or a link, is not taken over.
  ASSERT_EQ(::chown((w_ + "/sluice-spool").c_str(), 65534, 65534), 0);
  auto other = Spool::Open(w_, {}, clock_);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().Text(), HasSubstr("is owned by user 65534"));
  fs::remove_all(w_ + "/sluice-spool");
  // lstat sees the link itself, hence the "is not a directory" refusal.
  fs::create_directory_symlink(dir_.path(), w_ + "/sluice-spool");
  auto link = Spool::Open(w_, {}, clock_);
  ASSERT_FALSE(link);
  EXPECT_THAT(link.error().Text(), HasSubstr("is not a directory"));
}

TEST_F(SpoolDirTest, KeptUploadsComeBackOldestFirstAsTheyWereKept) {
  fs::create_directories(w_);
  auto spool = Spool::Open(w_, {}, clock_);
  ASSERT_TRUE(spool);
  KeptUpload late = Upload(20, 10, "acme.plugin");
  // Five seconds later than the others, so id 20 sorts last although 10 and 30 are kept after it.
  late.kept_at += std::chrono::seconds(5);
  // The nine bytes include 0xff and a NUL, checking that the base64 round trip keeps the head byte
  // for byte.
  late.head += std::string("\xff\x00 binary", 9);
  late.mtime_ns = 123456789012345;
  ASSERT_TRUE((*spool)->Keep(late));
  ASSERT_TRUE((*spool)->Keep(Upload(30, 10)));
  ASSERT_TRUE((*spool)->Keep(Upload(10, 10)));
  // Records are written 0600.
  EXPECT_EQ(core::testing::PermissionsOf(w_ + "/sluice-spool/20.json"), 0600u);

  auto pending = (*spool)->Pending();
  EXPECT_THAT(Ids(pending), ElementsAre(10, 30, 20));
  const KeptUpload& back = pending[2];
  EXPECT_EQ(back.head, late.head);
  EXPECT_EQ(back.plugin_id, "acme.plugin");
  EXPECT_EQ(back.instance_id, std::optional<std::string>(""));
  EXPECT_EQ(pending[0].instance_id, std::nullopt);
  EXPECT_EQ(back.size, 10);
  EXPECT_EQ(back.mtime_ns, 123456789012345);
  EXPECT_EQ(back.kept_at, late.kept_at);

  (*spool)->Forget(30);
  EXPECT_THAT(Ids((*spool)->Pending()), ElementsAre(10, 20));
  EXPECT_TRUE(fs::exists(FileOf(30))) << "forgetting leaves the file to the caller";
}

TEST_F(SpoolDirTest, BoundsDropTheOldestWithTheirFilesAndTheReason) {
  fs::create_directories(w_);
  // A 24 h age bound and a 250-byte size bound make both drop paths easy to reach.
  auto spool = Spool::Open(w_, {.max_age = std::chrono::hours(24), .max_size = 250}, clock_);
  ASSERT_TRUE(spool);
  ASSERT_TRUE((*spool)->Keep(Upload(1, 100)));
  clock_.Advance(std::chrono::hours(2));
  ASSERT_TRUE((*spool)->Keep(Upload(2, 100, "acme.plugin")));
  clock_.Advance(std::chrono::hours(2));
  ASSERT_TRUE((*spool)->Keep(Upload(3, 100)));  // 300 bytes: over the bound
  // Upload 1, the oldest, is dropped together with its outbox file.
  EXPECT_FALSE(fs::exists(FileOf(1)));
  EXPECT_TRUE(logs_.Contains("the spool is over spool-max-size (250 bytes)")) << logs_.Text();
  EXPECT_THAT(Ids((*spool)->Pending()), ElementsAre(2, 3));

  clock_.Advance(std::chrono::hours(23));  // upload 2 is 25 h old, upload 3 23 h
  EXPECT_THAT(Ids((*spool)->Pending()), ElementsAre(3));
  // The plugin's file is removed from the plugin's own outbox.
  EXPECT_FALSE(fs::exists(FileOf(2, "acme.plugin")));
  EXPECT_TRUE(fs::exists(FileOf(3)));
  // The age bound is logged as FormatDuration renders it, here "24h0m0s".
  EXPECT_TRUE(logs_.Contains("kept longer than spool-max-age (24h0m0s)")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("Dropping a kept upload: it will not be sent"));
}

TEST_F(SpoolDirTest, UnreadableRecordsAndInvalidSendersAreRefused) {
  fs::create_directories(w_);
  auto spool = Spool::Open(w_, {}, clock_);
  ASSERT_TRUE(spool);
  ASSERT_TRUE((*spool)->Keep(Upload(1, 10)));
  // One record is not JSON, one has a string id and missing fields, and one has the wrong name;
  // all three are deleted on load.
  core::testing::WriteFile(w_ + "/sluice-spool/2.json", "{not json");
  core::testing::WriteFile(w_ + "/sluice-spool/3.json", R"({"sluice_message_id": "3"})");
  core::testing::WriteFile(w_ + "/sluice-spool/stray", "x");
  EXPECT_THAT(Ids((*spool)->Pending()), ElementsAre(1));
  // Only the valid record is left on disk.
  EXPECT_THAT(*core::ReadDirNames(w_ + "/sluice-spool"), ElementsAre("1.json"));
  EXPECT_TRUE(logs_.Contains("Dropping an unreadable Sluice spool record"));

  EXPECT_EQ(*(*spool)->OutboxOf(Upload(4, 1)), w_ + "/outbox");
  EXPECT_EQ(*(*spool)->OutboxOf(Upload(5, 1, "acme.plugin")), w_ + "/outbox/acme.plugin");
  KeptUpload bad = Upload(6, 1);
  // An invalid plugin id fails ComponentID parsing, so Keep refuses before writing a record.
  bad.plugin_id = "../escape";
  EXPECT_FALSE((*spool)->Keep(bad));
  bad.plugin_id = "acme.plugin";
  bad.instance_id = "bad id";
  EXPECT_FALSE((*spool)->Keep(bad));
  // Neither refused upload left a record behind.
  EXPECT_THAT(Ids((*spool)->Pending()), ElementsAre(1));
}

}  // namespace
}  // namespace orvix::sluice
