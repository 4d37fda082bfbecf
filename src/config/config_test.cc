#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "core/filepath.h"
#include "config/test_env.h"
#include "log/capture.h"

namespace orvix::config {
namespace {

using testing::FakeEnv;
using ::testing::HasSubstr;
using testing::TempDir;
using namespace std::chrono_literals;

class LoadAllConfigsTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ORVIX_KEYRING_PASSWORD", "test password", 1); }
  void TearDown() override { unsetenv("ORVIX_KEYRING_PASSWORD"); }

  base::Result<Config> Load(const std::string& work_dir = "", const std::string& config = "",
                            std::map<std::string, std::string> env = {},
                            const std::string& dynamic = "") {
    ProgramLocation where{.program_dir = dir_.path() + "/opt/agent",
                          .executable_dir = dir_.path() + "/opt/agent"};
    return LoadAllConfigs(where, work_dir, config, dynamic, "", FakeEnv(std::move(env)));
  }

  log::LogCapture logs_;
  TempDir dir_;
};

TEST_F(LoadAllConfigsTest, DefaultsWithTheWorkDirResolvedFromTheProgram) {
  dir_.Write("opt/agent/dynamic_config.yaml", "zolt-url: na-01.cloud.zolt.example\n");
  auto c = Load();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->WorkDir, dir_.path() + "/opt/agent");
  EXPECT_EQ(c->Log.Dir, dir_.path() + "/opt/agent/log");
  EXPECT_EQ(c->ConfigPath, "");
  EXPECT_EQ(c->OrvixService.GetConfigInterval, 15min);
  EXPECT_EQ(c->OrvixService.SpoolMaxAge, 168h);
  EXPECT_EQ(c->OrvixService.SpoolMaxSize, int64_t{1} << 30);
  EXPECT_EQ(c->OTEL.MaxSendAttempt, 10u);
  EXPECT_EQ(c->REST.Port, 2113);
  EXPECT_EQ(c->CloudMetadata.Address, "169.254.169.254");
  EXPECT_EQ(c->Plugins.CgroupRoot, "/sys/fs/cgroup");
  EXPECT_EQ(c->Connection.Host, "orvix.na-01.cloud.zolt.example");
  EXPECT_EQ(c->OTEL.Endpoint.Host, "otel.collector.na-01.cloud.zolt.example");
  EXPECT_EQ(c->Environment(), base::Environment::kProduction);
  ASSERT_NE(c->Local, nullptr);
  EXPECT_EQ(c->Local->Path, dir_.path() + "/opt/agent/local_config.yaml");
  EXPECT_THAT(logs_.Text(), HasSubstr("Zolt config settings were updated with dynamic cfg"));
}

TEST_F(LoadAllConfigsTest, FileOverridesAndDerivedEndpoints) {
  std::string cfg = dir_.Write("etc/config.yaml", R"(
work-dir: $APPDIR/data
insecure:
  host: 127.0.0.1
  port: 50051
  disable-tls: true
orvix-service:
  heartbeat-interval: 90s
  get-config-interval: 1h30m
  max-payload-size: 2048
  spool-max-age: 48h
  spool-max-size: 5000000000
autoupdate:
  update-interval: 1000000000
log:
  dir: /var/log/orvix
  level: debug
rest:
  port: 0
cloud-metadata:
  address: 127.0.0.1:8081
plugins:
  cgroup-root: /sys/fs/cgroup/unified
unknown-section: {a: 1}
)");
  dir_.Write("opt/agent/data/dynamic_config.yaml", "zolt-url: dc-03.dev.zolt.example\n");
  auto c = Load("", cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->ConfigPath, cfg);
  EXPECT_EQ(c->WorkDir, dir_.path() + "/opt/agent/data");
  EXPECT_EQ(c->Connection.Host, "127.0.0.1");
  EXPECT_EQ(c->Connection.Port, 50051);
  EXPECT_TRUE(c->Connection.DisableTLS);
  EXPECT_EQ(c->OrvixService.HeartbeatInterval, 90s);
  EXPECT_EQ(c->OrvixService.GetConfigInterval, 90min);
  EXPECT_EQ(c->OrvixService.MaxPayloadSize, 2048);
  EXPECT_EQ(c->OrvixService.SpoolMaxAge, 48h);
  EXPECT_EQ(c->OrvixService.SpoolMaxSize, int64_t{5000000000});
  EXPECT_EQ(c->Autoupdate.UpdateInterval, 1s);
  EXPECT_EQ(c->OrvixService.DownloadResourceTimeout, 3min) << "absent keys keep defaults";
  EXPECT_EQ(c->Log.Dir, "/var/log/orvix");
  EXPECT_EQ(c->REST.Port, 0);
  EXPECT_EQ(c->CloudMetadata.Address, "127.0.0.1:8081");
  EXPECT_THAT(ConfigText(*c), HasSubstr("cloud-metadata: {address: 127.0.0.1:8081}"));
  EXPECT_EQ(c->Plugins.CgroupRoot, "/sys/fs/cgroup/unified");
  EXPECT_THAT(ConfigText(*c), HasSubstr("cgroup-root: /sys/fs/cgroup/unified"));
  // The migration translated the data cell and saved it.
  EXPECT_EQ(c->Dynamic->ZOLTURL(), "eu-01.dev.zolt.example");
  EXPECT_EQ(c->OTEL.Endpoint.Host, "otel.collector.eu-01.dev.zolt.example");
  EXPECT_EQ(c->Environment(), base::Environment::kDevelopment)
      << "an insecure host outside the cloud domain is development";
  std::string text = logs_.Text();
  EXPECT_THAT(text,
              HasSubstr("Some of the default config settings were overwritten with config.yaml"));
  EXPECT_THAT(text, HasSubstr("Orvix URL overridden by Orvix host set in config.yaml"));
}

TEST_F(LoadAllConfigsTest, CommandLineWorkDirIsUsedAsItStands) {
  auto c = Load("relative/work");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->WorkDir, "relative/work");
  EXPECT_EQ(c->Log.Dir, "relative/work/log");
  std::filesystem::remove_all("relative");
}

TEST_F(LoadAllConfigsTest, Failures) {
  std::string bad_yaml = dir_.Write("bad.yaml", "insecure: [\n");
  auto c = Load(dir_.path(), bad_yaml);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Text(),
              ::testing::StartsWith("read config file: " + bad_yaml + ": yaml: "));

  std::string bad_type = dir_.Write("type.yaml", "rest:\n  port: http\n");
  c = Load(dir_.path(), bad_type);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Text(), HasSubstr("rest.port"));

  dir_.Write("w/dynamic_config.yaml", "zolt-url: https://na-01.cloud.zolt.example\n");
  c = Load(dir_.path() + "/w");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(
      c.error().Text(),
      "provided URL (\"https://na-01.cloud.zolt.example\") does not match the Zolt URL pattern");
  EXPECT_THAT(logs_.Text(), HasSubstr("Could not migrate Zolt URL from dynamic config"));

  dir_.Write("file-not-dir", "x");
  c = Load(dir_.path(), "", {}, dir_.path() + "/file-not-dir/dynamic_config.yaml");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Text(), HasSubstr("is a file, not a directory"));

  c = Load(dir_.path() + "/file-not-dir");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(logs_.Text(), HasSubstr("Failed to create keyring storage"));
  EXPECT_FALSE(c.has_value()) << "a work dir that is a file cannot hold config.yaml";
}

TEST_F(LoadAllConfigsTest, NonPositiveDurationsFallBackOrSwitchTheirJobOff) {
  std::string cfg = dir_.Write("etc/config.yaml", R"(
plugins:
  notify-deployed-plugins-delay: -1s
orvix-service:
  get-config-interval: 0s
  heartbeat-interval: 0s
  download-resource-timeout: -5m
  spool-max-age: 0s
autoupdate:
  update-interval: -1
)");
  auto c = Load(dir_.path(), cfg);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->OrvixService.GetConfigInterval, 15min);
  EXPECT_EQ(c->OrvixService.DownloadResourceTimeout, 3min);
  EXPECT_EQ(c->OrvixService.SpoolMaxAge, 168h);
  EXPECT_EQ(c->Plugins.DeployedPluginsRetryDelay, 5min);
  // Zero or less is "do nothing" for the scheduler: kept, and said.
  EXPECT_EQ(c->OrvixService.HeartbeatInterval, 0s);
  EXPECT_EQ(c->Autoupdate.UpdateInterval, -1ns);
  const std::string text = logs_.Text();
  for (const char* field :
       {"orvix-service.get-config-interval", "orvix-service.download-resource-timeout",
        "orvix-service.spool-max-age", "plugins.notify-deployed-plugins-delay",
        "orvix-service.heartbeat-interval", "autoupdate.update-interval"}) {
    EXPECT_THAT(text, HasSubstr(std::string("field=") + field)) << text;
  }
  EXPECT_THAT(text, HasSubstr("A duration setting must be positive, using its default"));
}

TEST_F(LoadAllConfigsTest, AConfigFileThatExistsButCannotBeReadFailsTheLoad) {
  // A directory opens but cannot be read; the same holds for a file without read permission
  // for a non-root agent.
  std::filesystem::create_directories(dir_.path() + "/w/config.yaml");
  auto c = Load(dir_.path() + "/w", dir_.path() + "/w/config.yaml");
  ASSERT_FALSE(c.has_value()) << "started on built-in defaults";
  EXPECT_THAT(c.error().Text(), HasSubstr("is a directory"));
  // Found by the search rather than named.
  c = Load(dir_.path() + "/w");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().Text(), HasSubstr("is a directory"));
}

TEST(ResolveTUFConfigTest, BuiltInAndCustomRepositories) {
  log::LogCapture logs;
  Config c;
  c.Connection.Host = "orvix.na-01.cloud.zolt.example";
  TUFConfig t = ResolveTUFConfig(c);
  EXPECT_EQ(t.TUFBaseURL, build::kTUFURLProduction);
  EXPECT_EQ(t.RootJSON, build::kTUFRootProduction);

  c.OrvixService.TUFBaseURL = "HTTPS://TUF.ST-SSP.ZOLT.EXAMPLE/TUF/REPOSITORY//";
  t = ResolveTUFConfig(c);
  EXPECT_EQ(t.TUFBaseURL, c.OrvixService.TUFBaseURL);
  EXPECT_EQ(t.RootJSON, build::kTUFRootStaging);

  c.OrvixService.TUFBaseURL = "http://127.0.0.1:8080/tuf/repository";
  t = ResolveTUFConfig(c);
  EXPECT_EQ(t.RootJSON, build::kTUFRootDevelopment);
  EXPECT_THAT(logs.Text(), HasSubstr("TUF root metadata JSON is missing and could not be matched"));
}

TEST(ChecksumDiffTest, DetectsChanges) {
  Config c;
  auto [first, changed] = ChecksumDiff(c, "");
  EXPECT_TRUE(changed);
  EXPECT_FALSE(ChecksumDiff(c, first).second);
  c.ConfigPath = "/elsewhere";
  EXPECT_FALSE(ChecksumDiff(c, first).second) << "the path read is not a setting";
  c.REST.Stats = true;
  EXPECT_TRUE(ChecksumDiff(c, first).second);
}

TEST(PathsFromConfigTest, DeploymentPaths) {
  Config c;
  c.WorkDir = "/w";
  c.Log.Dir = "/w/log";
  PathsFromConfig p(c, "/opt/agent");
  auto id = *base::ComponentID::Parse("fathom");
  EXPECT_EQ(p.TempDir(), "/w/temp");
  EXPECT_EQ(p.TempPluginDir(id, "1.2.3"), "/w/temp/fathom/1.2.3");
  EXPECT_EQ(p.PluginDir(id, "1.2.3"), "/w/plugins/fathom/1.2.3");
  EXPECT_EQ(p.DeployedManifestDir(id, "1.2.3"), "/w/manifests/installed/fathom/1.2.3");
  EXPECT_EQ(p.TempPluginManifest(id, "1.2.3"), "/w/temp/fathom/1.2.3/1.2.3.yaml");
  EXPECT_EQ(p.UtilBinary(), "") << "no utility program beside a fake program dir";
}

// A relative -work-dir is kept as given by the configuration, but deployment compares its paths
// with macro expansions, which are absolute: they must agree.
TEST(PathsFromConfigTest, RelativeWorkDirBecomesAbsolute) {
  Config c;
  c.WorkDir = "w/../w2";
  PathsFromConfig p(c, "/opt/agent");
  auto cwd = core::AbsolutePath(".");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(p.WorkDir(), *cwd + "/w2");
  EXPECT_EQ(p.TempDir(), *cwd + "/w2/temp");
  EXPECT_EQ(p.PluginDir(*base::ComponentID::Parse("fathom"), "1.0.0"),
            *cwd + "/w2/plugins/fathom/1.0.0");
}

}  // namespace
}  // namespace orvix::config
