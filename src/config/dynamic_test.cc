#include "config/dynamic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/test_env.h"
#include "config/zolturl.h"
#include "log/capture.h"

namespace orvix::config {
namespace {

using testing::FakeEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

const std::string kLongToken = "abcde" + std::string(70, 'z');

class DynamicTest : public ::testing::Test {
 protected:
  std::shared_ptr<keyring::Storage> Storage() {
    auto s = keyring::New(kKeyringPrefix, dir_.path(), "test password");
    EXPECT_TRUE(s.has_value());
    return std::shared_ptr<keyring::Storage>(std::move(s).value());
  }
  base::Result<std::unique_ptr<ConfigurationStore>> Open(base::EnvLookup env = FakeEnv()) {
    return ConfigurationStore::NewConfigurationStore(path(), Storage(), std::move(env));
  }
  std::string path() const { return dir_.path() + "/dynamic_config.yaml"; }

  log::LogCapture logs_;
  TempDir dir_;
};

TEST_F(DynamicTest, TokenInTheFileMovesIntoTheSecretStorage) {
  dir_.Write("dynamic_config.yaml",
             "access-token: " + kLongToken + "\nzolt-url: eu-01.cloud.zolt.example\n");
  auto store = Open();
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_THAT(dir_.Read("dynamic_config.yaml"), Not(HasSubstr("access-token")));
  EXPECT_THAT(dir_.Read("dynamic_config.yaml"), HasSubstr("zolt-url: eu-01.cloud.zolt.example"));
  EXPECT_EQ(*(*store)->AccessToken(), kLongToken);
  EXPECT_EQ(*Storage()->Get(kAccessTokenKey), kLongToken);
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u)
      << "the operator's 0644 file keeps its mode as far as a configuration file's 0660 allows";
  // Masked everywhere it is shown.
  EXPECT_THAT((*store)->String(), HasSubstr("access-token:abcde[...]"));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(kLongToken)));
  EXPECT_THAT(logs_.Text(), HasSubstr("Using access token read from secure storage"));
}

TEST_F(DynamicTest, FirstStartWritesAnEmptyItemAndTheFileAndThenNeedsAToken) {
  auto store = Open();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(dir_.Exists("dynamic_config.yaml"));
  EXPECT_EQ(*Storage()->Contains(kAccessTokenKey), true);
  EXPECT_EQ((*store)->AccessToken().error().Text(), "missing access token");
  EXPECT_EQ((*store)->ZOLTURL(), DefaultZoltURL());
  EXPECT_THAT(logs_.Text(), HasSubstr("Fallback to default Zolt URL"));
}

TEST_F(DynamicTest, EnvironmentOverrides) {
  dir_.Write("dynamic_config.yaml",
             "zolt-url: eu-01.cloud.zolt.example\nmetadata: file\noverride-hostname: h1\n");
  auto store = Open(FakeEnv({{"ORVIX_CLIENT_ID_OVERRIDE", ""},
                             {"ORVIX_OVERRIDE_HOSTNAME", "h2"},
                             {"ZOLT_URL", ""},
                             {"ORVIX_METADATA", "env"},
                             {"ORVIX_ACCESS_TOKEN", "short"}}));
  ASSERT_TRUE(store.has_value()) << store.error().Text();
  EXPECT_EQ((*store)->ClientIDOverride(), "");
  EXPECT_EQ((*store)->OverrideHostname(), "h2");
  EXPECT_EQ((*store)->ZOLTURL(), "eu-01.cloud.zolt.example") << "an empty ZOLT_URL is ignored";
  EXPECT_EQ((*store)->Metadata(), "env");
  EXPECT_EQ(*(*store)->AccessToken(), "short");
  EXPECT_EQ(*Storage()->Get(kAccessTokenKey), "") << "the environment's token is never stored";
  std::string text = logs_.Text();
  EXPECT_THAT(text, HasSubstr("Overridden client ID with ORVIX_CLIENT_ID_OVERRIDE env variable"));
  EXPECT_THAT(text, HasSubstr("Not overriding Zolt URL with ZOLT_URL env variable as it is empty"));
  EXPECT_THAT(text, HasSubstr("access-token=\"[***]\""));
  EXPECT_THAT(text, Not(HasSubstr("=short")));
}

TEST_F(DynamicTest, EmptyZoltURLFromTheEnvironmentFailsTheMigration) {
  auto store = Open(FakeEnv({{"ZOLT_URL", ""}}));
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->ZOLTURL(), "");
  auto s = (*store)->MigrateZOLTURL();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "provided URL (\"\") does not match the Zolt URL pattern");
}

TEST_F(DynamicTest, WritersSaveOnlyChangesAndKeepPresence) {
  auto store = Open();
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->setClientIDOverride("").ok());
  EXPECT_THAT(dir_.Read("dynamic_config.yaml"), HasSubstr("client-id-override: \"\""));
  ASSERT_TRUE((*store)->setManagedLocally(false).ok());
  EXPECT_THAT(dir_.Read("dynamic_config.yaml"), HasSubstr("managed-locally: false"));
  auto bad = (*store)->setProxy("http://user:secret@proxy:port");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(),
              ::testing::StartsWith("failed to parse http://user:xxxxx@proxy:port proxy URL: "));
  EXPECT_THAT(bad.error().Text(), Not(HasSubstr("secret")));
  ASSERT_TRUE((*store)->setProxy("http://user:secret@proxy:3128").ok());
  EXPECT_EQ((*store)->Proxy(), "http://user:secret@proxy:3128");
}

TEST(MaskProxyURLTest, Cases) {
  EXPECT_EQ(MaskProxyURL("http://u:p@h:1/x"), "http://u:xxxxx@h:1/x");
  EXPECT_EQ(MaskProxyURL("http://u@h"), "http://u@h");
  EXPECT_EQ(MaskProxyURL("http://h:1"), "http://h:1");
  EXPECT_EQ(MaskProxyURL("not a url"), "not a url");
}

class FileOperationsTest : public DynamicTest {
 protected:
  void SetUp() override { setenv("ORVIX_KEYRING_PASSWORD", "test password", 1); }
  void TearDown() override { unsetenv("ORVIX_KEYRING_PASSWORD"); }
};

TEST_F(FileOperationsTest, ValidationAndEffects) {
  struct {
    std::function<base::Status()> op;
    const char* error;
  } refused[] = {
      {[&] { return SetAccessToken(path(), ""); }, "access token is missing"},
      {[&] { return SetMetadata(path(), ""); }, "metadata is missing"},
      {[&] { return SetClientIDOverride(path(), "abc"); },
       "could not decode clientID into a valid UUID"},
      {[&] { return SetOverrideHostname(path(), ""); }, "override hostname is missing"},
      {[&] { return SetZOLTURL(path(), ""); }, "Zolt URL is missing"},
      {[&] { return SetProxy(path(), ""); }, "proxy value is missing"},
  };
  for (const auto& c : refused) {
    auto s = c.op();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.error);
  }
  EXPECT_FALSE(dir_.Exists("dynamic_config.yaml")) << "refused operations change nothing";
  auto removed = RemoveClientIDOverride(path());
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(base::IsNotExist(removed.error()));

  ASSERT_FALSE(SetZOLTURL(path(), "https://eu-01.cloud.zolt.example").ok());
  EXPECT_FALSE(dir_.Exists("dynamic_config.yaml")) << "an unusable URL is never saved";
  ASSERT_TRUE(SetZOLTURL(path(), "dc-03.cloud.zolt.example").ok());
  EXPECT_THAT(dir_.Read("dynamic_config.yaml"), HasSubstr("zolt-url: eu-01.cloud.zolt.example"));
  ASSERT_TRUE(SetClientIDOverride(path(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8").ok());
  EXPECT_EQ(*GetClientIDOverride(path()), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  ASSERT_TRUE(RemoveClientIDOverride(path()).ok());
  EXPECT_EQ(*GetClientIDOverride(path()), "");
  EXPECT_THAT(dir_.Read("dynamic_config.yaml"), HasSubstr("client-id-override: \"\""));
  ASSERT_TRUE(SetAccessToken(path(), kLongToken).ok());
  EXPECT_EQ(*Storage()->Get(kAccessTokenKey), kLongToken);
  ASSERT_TRUE(SetManagedLocally(path(), true).ok());
  EXPECT_THAT(dir_.Read("dynamic_config.yaml"), HasSubstr("managed-locally: true"));
}

TEST_F(FileOperationsTest, MalformedFileIsLeftUnchanged) {
  dir_.Write("dynamic_config.yaml", "zolt-url: [unclosed\n");
  auto s = SetMetadata(path(), "x");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), ::testing::StartsWith("read config file: " + path() + ": yaml: "));
  EXPECT_EQ(dir_.Read("dynamic_config.yaml"), "zolt-url: [unclosed\n");
}

TEST_F(FileOperationsTest, WrongPasswordFailsTokenReads) {
  ASSERT_TRUE(SetAccessToken(path(), kLongToken).ok());
  setenv("ORVIX_KEYRING_PASSWORD", "another password", 1);
  auto store = OpenConfigurationStore(path(), FakeEnv());
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().Text(), ::testing::StartsWith("failed to get keyring object: "));
}

}  // namespace
}  // namespace orvix::config
