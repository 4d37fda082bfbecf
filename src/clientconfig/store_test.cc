/*
 * Tests the configuration store and its JSON encoding: the exact file text and 0600 permissions,
 * and round trips with escapes and empty lists. Also covered are replacement of the file by a new
 * one, missing and unreadable files, and rejected content with its cause kept below the context.
 * The remaining tests check tolerated nulls and unknown members, and failed writes forced by a
 * lowered file-size limit. Each fixture test gets its own scratch directory and log capture.
 */
#include "clientconfig/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/test_support.h"
#include "log/capture.h"

namespace orvix::clientconfig {
namespace {

using core::testing::PermissionsOf;
using core::testing::ReadFile;
using core::testing::ScratchDir;
using core::testing::WriteFile;
using ::testing::HasSubstr;

// Dereferences without a check, so only literals that parse may be passed.
base::ComponentID CID(std::string_view s) { return *base::ComponentID::Parse(s); }
base::InstanceID IID(std::string_view s) { return *base::InstanceID::Parse(s); }

// Two desired plugins and two instance lists, one of them with two entries, so arrays, nesting and
// key ordering all appear in the text.
Configuration Sample() {
  Configuration c;
  c.Revision = 42;
  c.AutoUpdateEnabled = true;
  c.DesiredPlugins = {{.ID = CID("orvix-otel-collector-plugin"), .Version = "1.2.3"},
                      {.ID = CID("fathom-mysql-metrics"), .Version = "*"}};
  // Inserted out of order: the file lists the plugins in ascending order.
  c.PluginInstances[CID("orvix-otel-collector-plugin")] = {
      {.ID = IID("linux-web"), .Start = false}};
  c.PluginInstances[CID("fathom-mysql-metrics")] = {{.ID = IID("mysql-prod"), .Start = true},
                                                    {.ID = IID("mysql-dev"), .Start = false}};
  c.LogLevel = "debug";
  c.EntityID = "entity-7";
  return c;
}

// The exact text Save writes for Sample(): members in encoding order, two-space indent, no
// trailing newline, and instance keys sorted ascending whatever the insertion order was.
const char kSampleText[] = R"({
  "Revision": 42,
  "AutoUpdateEnabled": true,
  "DesiredPlugins": [
    {
      "pluginId": "orvix-otel-collector-plugin",
      "version": "1.2.3"
    },
    {
      "pluginId": "fathom-mysql-metrics",
      "version": "*"
    }
  ],
  "PluginInstances": {
    "fathom-mysql-metrics": [
      {
        "ID": "mysql-prod",
        "Start": true
      },
      {
        "ID": "mysql-dev",
        "Start": false
      }
    ],
    "orvix-otel-collector-plugin": [
      {
        "ID": "linux-web",
        "Start": false
      }
    ]
  },
  "LogLevel": "debug",
  "EntityID": "entity-7"
})";

class StoreTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.Sub(std::string(kConfigurationFileName)); }

  log::LogCapture logs_;
  ScratchDir dir_;
};

TEST_F(StoreTest, WritesTheExactFileWithOwnerOnlyPermissions) {
  // With umask 0, the 0600 seen afterwards comes from the write itself and not from masking.
  core::testing::UmaskGuard umask(0);
  ConfigurationStore store(path());
  ASSERT_TRUE(store.Save(Sample()).ok());
  EXPECT_EQ(ReadFile(path()), kSampleText);
  EXPECT_EQ(PermissionsOf(path()), 0600u);
  EXPECT_EQ(store.Get(), Sample());
  EXPECT_THAT(logs_.Text(),
              HasSubstr("level=debug msg=\"Saving Orvix Client configuration to disk\""));
  EXPECT_THAT(logs_.Text(),
              HasSubstr("level=debug msg=\"Successfully saved Orvix Client configuration to "
                        "disk\" file=" +
                        path()));
}

TEST_F(StoreTest, EmptyConfiguration) {
  ConfigurationStore store(path());
  // An empty plugin list is written as null and an empty instance map as {}; both must load back
  // equal to the default configuration.
  ASSERT_TRUE(store.Save(Configuration{}).ok());
  EXPECT_EQ(ReadFile(path()), R"({
  "Revision": 0,
  "AutoUpdateEnabled": false,
  "DesiredPlugins": null,
  "PluginInstances": {},
  "LogLevel": "",
  "EntityID": ""
})");
  ConfigurationStore again(path());
  ASSERT_TRUE(again.Load().ok());
  EXPECT_EQ(again.Get(), Configuration{});
}

TEST_F(StoreTest, SavedConfigurationLoadsBack) {
  Configuration c = Sample();
  // An empty instance list must survive the round trip as an empty list.
  c.PluginInstances[CID("empty-plugin")] = {};
  // Characters JSON must escape, plus non-ASCII text that is written unescaped.
  c.EntityID = "quote \" backslash \\ <tag> & \n unicode é";
  ASSERT_TRUE(ConfigurationStore(path()).Save(c).ok());
  ConfigurationStore store(path());
  ASSERT_TRUE(store.Load().ok());
  EXPECT_EQ(store.Get(), c);
  EXPECT_THAT(logs_.Text(),
              HasSubstr("level=debug msg=\"Loading stored cluster configuration from disk\" file=" +
                        path()));
}

TEST_F(StoreTest, SaveReplacesTheFileAndAnUnreadableTextIsReplacedNotRefused) {
  ConfigurationStore store(path());
  ASSERT_TRUE(store.Save(Sample()).ok());
  struct stat before;
  ASSERT_EQ(::stat(path().c_str(), &before), 0);
  Configuration c;
  // The byte \xff is not valid UTF-8; the encoder replaces it instead of failing the save.
  c.EntityID = "bad \xff utf-8";
  ASSERT_TRUE(store.Save(c).ok());
  struct stat after;
  ASSERT_EQ(::stat(path().c_str(), &after), 0);
  // A new file renamed into place, never the old one rewritten.
  EXPECT_NE(before.st_ino, after.st_ino);
  ConfigurationStore again(path());
  ASSERT_TRUE(again.Load().ok());
  // Read back, the bad byte has become the replacement character U+FFFD.
  EXPECT_EQ(again.Get().EntityID, "bad \xef\xbf\xbd utf-8");
}

TEST_F(StoreTest, MissingFile) {
  ConfigurationStore store(path());
  auto s = store.Load();
  ASSERT_FALSE(s.ok());
  // The missing-file message carries no path.
  EXPECT_EQ(s.error().Text(), "there is no configuration");
  EXPECT_TRUE(IsNoConfiguration(s.error()));
}

TEST_F(StoreTest, FileThatCannotBeLookedAtOrRead) {
  WriteFile(dir_.Sub("plain"), "x");
  // A path below a regular file makes stat fail with "not a directory", which is not a missing
  // file.
  ConfigurationStore below_file(dir_.Sub("plain/sync_configuration_result.json"));
  auto s = below_file.Load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "failed to access configuration file " + dir_.Sub("plain") +
                                  "/sync_configuration_result.json: stat " + dir_.Sub("plain") +
                                  "/sync_configuration_result.json: not a directory");
  EXPECT_FALSE(IsNoConfiguration(s.error()));

  // A directory passes stat but fails the read with EISDIR.
  std::filesystem::create_directory(path());
  ConfigurationStore directory(path());
  s = directory.Load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "failed reading configuration from file " + path() + ": read " +
                                  path() + ": is a directory");
  EXPECT_EQ(s.error().Errno(), EISDIR);
}

TEST_F(StoreTest, RefusesBadContent) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"not JSON", "{\"Revision\": ", "parse error"},
      {"empty file", "", "parse error"},
      {"plugin id key starting with a digit",
       R"({"PluginInstances": {"1abc": [{"ID": "x", "Start": true}]}})",
       "plugin instances map contains invalid plugin id key '1abc': invalid ID"},
      {"plugin id key ending with a dot", R"({"PluginInstances": {"abc.": []}})",
       "plugin instances map contains invalid plugin id key 'abc.': invalid ID"},
      {"bad instance id", R"({"PluginInstances": {"abc": [{"ID": "-x", "Start": true}]}})",
       "invalid instance id -x: invalid ID"},
      {"instance id not a text", R"({"PluginInstances": {"abc": [{"ID": 5}]}})",
       "invalid instance id 5: invalid ID"},
      {"bad desired plugin id", R"({"DesiredPlugins": [{"pluginId": "9x", "version": "*"}]})",
       "invalid component id 9x: invalid ID"},
      {"desired plugin without id", R"({"DesiredPlugins": [{"version": "*"}]})",
       "invalid component id null: invalid ID"},
      {"revision not a number", R"({"Revision": "7"})",
       "json: cannot unmarshal string into field Revision of type int64"},
      {"revision not an integer", R"({"Revision": 1.5})", "into field Revision of type int64"},
      {"revision too large", R"({"Revision": 9223372036854775808})",
       "into field Revision of type int64"},
      {"flag not a boolean", R"({"AutoUpdateEnabled": "true"})",
       "into field AutoUpdateEnabled of type bool"},
      {"start not a boolean", R"({"PluginInstances": {"a": [{"ID": "x", "Start": 1}]}})",
       "into field Start of type bool"},
      {"instances not an object", R"({"PluginInstances": []})",
       "into field PluginInstances of type object"},
      {"desired plugins not an array", R"({"DesiredPlugins": {}})",
       "into field DesiredPlugins of type array"},
      {"document an array", "[]", "into field Configuration of type object"},
      {"entity id not a text", R"({"EntityID": {}})", "into field EntityID of type string"},
  };
  // Each case starts from a freshly written file, a fresh store and its own log capture.
  for (const auto& c : cases) {
    log::LogCapture logs;
    WriteFile(path(), c.text, 0600);
    ConfigurationStore store(path());
    auto s = store.Load();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_THAT(s.error().Text(),
                HasSubstr("failed unmarshalling stored configuration from file " + path() + ": "))
        << c.name;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.error)) << c.name;
    // The cause stays below the context.
    ASSERT_TRUE(s.error().Unwrap().has_value()) << c.name;
    EXPECT_THAT(s.error().Unwrap()->Text(), HasSubstr(c.error)) << c.name;
    EXPECT_THAT(logs.Text(),
                HasSubstr("level=debug msg=\"Failed unmarshalling stored configuration\""))
        << c.name;
    // A failed Load leaves the store at its default value.
    EXPECT_EQ(store.Get(), Configuration{}) << c.name;
  }
}

TEST_F(StoreTest, AcceptsNullsAndUnknownMembers) {
  // Null members keep their defaults, a null instance list becomes an empty list, and the unknown
  // member Extra is ignored.
  WriteFile(path(),
            R"({"Revision": 3, "DesiredPlugins": null, "PluginInstances": {"a": null},
                "LogLevel": null, "Extra": [1, 2]})",
            0600);
  ConfigurationStore store(path());
  ASSERT_TRUE(store.Load().ok());
  Configuration want;
  want.Revision = 3;
  want.PluginInstances[CID("a")] = {};
  EXPECT_EQ(store.Get(), want);
}

TEST_F(StoreTest, FailedLoadKeepsTheLastConfiguration) {
  ConfigurationStore store(path());
  ASSERT_TRUE(store.Save(Sample()).ok());
  // A truncated document makes the next Load fail.
  WriteFile(path(), "{", 0600);
  EXPECT_FALSE(store.Load().ok());
  // The value from before the failed Load is still there.
  EXPECT_EQ(store.Get(), Sample());
}

// Lowers the file-size limit of the process so that the next write of a file fails with EFBIG.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored, so a write past the limit fails with EFBIG instead of ending the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores both the old limit and the old handler so later tests write normally.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

TEST_F(StoreTest, FailedWriteLeavesThePreviousFileWhole) {
  ConfigurationStore store(path());
  ASSERT_TRUE(store.Save(Sample()).ok());
  Configuration bigger = Sample();
  // 4096 bytes, far beyond the 64-byte limit set below.
  bigger.EntityID = std::string(4096, 'e');
  base::Status s;
  {
    // The limit is scoped to this one Save and is lifted before the checks.
    FileSizeLimit limit(64);
    s = store.Save(bigger);
  }
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), HasSubstr("failed to write configuration to " + path() + ": "));
  EXPECT_EQ(s.error().Errno(), EFBIG);
  // The previous file is untouched and no temporary file is left behind.
  EXPECT_EQ(ReadFile(path()), kSampleText);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    ++entries;
  }
  // The configuration file is the only entry left in the directory.
  EXPECT_EQ(entries, 1u);
  // The value in memory is the new one all the same.
  EXPECT_EQ(store.Get(), bigger);
}

TEST_F(StoreTest, WriteIntoAMissingDirectoryFails) {
  // The parent directory does not exist, so the write itself must fail.
  ConfigurationStore store(dir_.Sub("missing/" + std::string(kConfigurationFileName)));
  auto s = store.Save(Sample());
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), HasSubstr("failed to write configuration to " +
                                          dir_.Sub("missing/sync_configuration_result.json")));
  // The not-exist cause from the write passes through the added context.
  EXPECT_TRUE(base::IsNotExist(s.error()));
}

TEST(StoredConfigurationTest, EncodeAndParseAreInverse) {
  auto text = EncodeStoredConfiguration(Sample());
  ASSERT_TRUE(text.has_value());
  // The encoded text must match the sample exactly, byte for byte.
  EXPECT_EQ(*text, kSampleText);
  auto back = ParseStoredConfiguration(*text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, Sample());
}

}  // namespace
}  // namespace orvix::clientconfig
