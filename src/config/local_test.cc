#include "config/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/test_env.h"
#include "log/capture.h"

namespace orvix::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

base::ComponentID CID(std::string_view s) { return *base::ComponentID::Parse(s); }
base::InstanceID IID(std::string_view s) { return *base::InstanceID::Parse(s); }

TEST(LocalConfigTest, DecodesEveryKey) {
  auto c = ParseLocal(R"(
access-token: tok
metadata: rack=7
client-id-override: ""
zolt-url: eu-01.cloud.zolt.example
override-hostname: web-1
proxy: http://user:secret@proxy:3128
managed-locally: true
log-level: debug
auto-update: false
unknown-key: ignored
integrations:
  mysql:
    - name: prod
      host: db.local
      port: 3306
      packet-capture-enabled: true
    - name: staging
      packet-capture-enabled: "true"
  otel/linux:
    - name: web
      nested: {a: [1, x, null]}
)");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->AccessToken, "tok");
  EXPECT_EQ(c->Metadata, "rack=7");
  EXPECT_EQ(c->ClientIDOverride, std::optional<std::string>(""));
  EXPECT_EQ(c->ZOLTURL, "eu-01.cloud.zolt.example");
  EXPECT_EQ(c->OverrideHostname, std::optional<std::string>("web-1"));
  EXPECT_EQ(c->Proxy, std::optional<std::string>("http://user:secret@proxy:3128"));
  EXPECT_EQ(c->ManagedLocally, std::optional<bool>(true));
  EXPECT_EQ(c->LogLevel, std::optional<std::string>("debug"));
  EXPECT_EQ(c->AutoUpdate, std::optional<bool>(false));
  EXPECT_EQ(c->Path, "");
  ASSERT_EQ(c->Integrations.size(), 2u);
  const auto& mysql = c->Integrations.at("mysql");
  ASSERT_EQ(mysql.size(), 2u);
  EXPECT_EQ(mysql[0].Name, "prod");
  EXPECT_EQ(mysql[0].Settings["host"], "db.local");
  EXPECT_EQ(mysql[0].Settings["port"], 3306);
  EXPECT_EQ(mysql[0].Settings["packet-capture-enabled"], true);
  EXPECT_FALSE(mysql[0].Settings.contains("name"));
  // The quoted word stays a text, distinguishable from the boolean.
  EXPECT_EQ(mysql[1].Settings["packet-capture-enabled"], "true");
  EXPECT_EQ(c->Integrations.at("otel/linux")[0].Settings["nested"],
            nlohmann::json::parse(R"({"a": [1, "x", null]})"));
}

TEST(LocalConfigTest, AbsentKeysStayUnset) {
  for (const char* text : {"", "# only a comment\n", "integrations:\n", "integrations: {}\n"}) {
    auto c = ParseLocal(text);
    ASSERT_TRUE(c.has_value()) << text << ": " << c.error().Text();
    EXPECT_FALSE(c->ClientIDOverride.has_value());
    EXPECT_FALSE(c->LogLevel.has_value());
    EXPECT_FALSE(c->AutoUpdate.has_value());
    EXPECT_FALSE(c->ManagedLocally.has_value());
    EXPECT_TRUE(c->Integrations.empty());
  }
}

TEST(LocalConfigTest, RefusesInvalidFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"duplicate top-level key", "log-level: info\nlog-level: debug\n",
       "yaml: line 2: mapping key \"log-level\" already defined at line 1"},
      {"duplicate integration key", "integrations:\n  mysql: []\n  mysql: []\n",
       "mapping key \"mysql\" already defined"},
      {"duplicate key in an entry",
       "integrations:\n  mysql:\n    - name: a\n      host: x\n      host: y\n",
       "mapping key \"host\" already defined"},
      {"duplicate key deep in settings",
       "integrations:\n  mysql:\n    - name: a\n      tls: {ca: x, ca: y}\n",
       "mapping key \"ca\" already defined"},
      {"duplicate key spelled quoted", "metadata: a\n\"metadata\": b\n",
       "mapping key \"metadata\" already defined"},
      {"two entries with one name", "integrations:\n  mysql:\n    - name: a\n    - name: a\n",
       "mysql integration has declared at least 2 instances with a name"},
      {"unsupported integration", "integrations:\n  kafka:\n    - name: a\n",
       "kafka name is not a supported integration"},
      {"unsupported integration with variant", "integrations:\n  kafka/x:\n    - name: a\n",
       "kafka/x name is not a supported integration"},
      {"entry without name", "integrations:\n  mysql:\n    - host: x\n",
       "mysql integration has an entry without a name"},
      {"entry with empty name", "integrations:\n  mysql:\n    - name: \"\"\n",
       "mysql integration has an entry without a name"},
      {"null entry", "integrations:\n  mysql:\n    -\n",
       "mysql integration has an entry without a name"},
      {"auto-update not a boolean", "auto-update: maybe\n",
       "yaml: cannot decode \"maybe\" into boolean of field auto-update"},
      {"log-level not a string", "log-level: [a]\n", "into string of field log-level"},
      {"managed-locally not a boolean", "managed-locally: sometimes\n",
       "into boolean of field managed-locally"},
      {"proxy not a string", "proxy: {a: b}\n", "into string of field proxy"},
      {"integrations not a map", "integrations: 5\n", "into map of field integrations"},
      {"integration not a list", "integrations:\n  mysql: prod\n",
       "into list of field integrations.mysql"},
      {"entry not a map", "integrations:\n  mysql:\n    - prod\n",
       "into integration of field integrations.mysql"},
      {"name not a string", "integrations:\n  mysql:\n    - name: [a]\n",
       "into string of field integrations.mysql.name"},
      {"document not a mapping", "- a\n- b\n", "yaml: the document is not a mapping"},
      {"syntax error", "a: [b\n", "yaml: "},
      {"alias cycle", "integrations:\n  mysql:\n    - name: a\n      x: &l [*l]\n",
       "yaml: document nested too deeply"},
  };
  for (const auto& c : cases) {
    auto got = ParseLocal(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(LocalConfigTest, OneNameUnderTwoIntegrationsIsAllowed) {
  auto c = ParseLocal("integrations:\n  mysql:\n    - name: a\n  pgsql:\n    - name: a\n");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Integrations.size(), 2u);
}

TEST(LocalConfigTest, LoadSetsThePathAndKeepsTheMissingFileCause) {
  testing::TempDir dir;
  std::string path = dir.Write("local_config.yaml", "log-level: warn\n");
  auto c = LoadLocal(path);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->Path, path);
  EXPECT_TRUE(c->Loaded);
  EXPECT_EQ(c->LogLevel, std::optional<std::string>("warn"));

  auto missing = LoadLocal(dir.path() + "/none.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  dir.Write("bad.yaml", "integrations:\n  kafka:\n    - name: a\n");
  auto bad = LoadLocal(dir.path() + "/bad.yaml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "kafka name is not a supported integration");
}

struct DeploymentCase {
  const char* name;
  const char* text;
  std::vector<DesiredPlugin> desired;
  PluginInstances instances;
};

TEST(LocalConfigTest, PluginDeployment) {
  auto started = [](std::initializer_list<const char*> ids) {
    std::vector<PluginInstanceDetails> out;
    for (const char* id : ids) out.push_back({.ID = IID(id), .Start = true});
    return out;
  };
  auto any = [](const char* id) { return DesiredPlugin{.ID = CID(id), .Version = "*"}; };
  const DeploymentCase cases[] = {
      {"mysql",
       "integrations:\n  mysql:\n    - name: prod\n",
       {any("fathom-mysql-metrics")},
       {{CID("fathom-mysql-metrics"), started({"mysql-prod"})}}},
      {"otel variant names the instances",
       "integrations:\n  otel/linux:\n    - name: web\n",
       {any("orvix-otel-collector-plugin")},
       {{CID("orvix-otel-collector-plugin"), started({"linux-web"})}}},
      {"telegraf variant",
       "integrations:\n  telegraf/host:\n    - name: a\n    - name: b\n",
       {any("orvix-telegraf-plugin")},
       {{CID("orvix-telegraf-plugin"), started({"host-a", "host-b"})}}},
      {"redis deploys both plugins",
       "integrations:\n  redis:\n    - name: cache\n",
       {any("fathom-redis-metrics"), any("fathom-redis-query")},
       {{CID("fathom-redis-metrics"), started({"redis-cache"})},
        {CID("fathom-redis-query"), started({"redis-cache"})}}},
      {"packet capture adds the query plugin",
       "integrations:\n  mysql:\n    - name: prod\n      packet-capture-enabled: true\n",
       {any("fathom-mysql-metrics"), any("fathom-mysql-query")},
       {{CID("fathom-mysql-metrics"), started({"mysql-prod"})},
        {CID("fathom-mysql-query"), started({"mysql-prod"})}}},
      {"packet capture as text adds nothing",
       "integrations:\n  mysql:\n    - name: prod\n      packet-capture-enabled: \"true\"\n",
       {any("fathom-mysql-metrics")},
       {{CID("fathom-mysql-metrics"), started({"mysql-prod"})}}},
      {"packet capture false adds nothing",
       "integrations:\n  pgsql:\n    - name: p\n      packet-capture-enabled: false\n",
       {any("fathom-pgsql-metrics")},
       {{CID("fathom-pgsql-metrics"), started({"pgsql-p"})}}},
      {"packet capture never on mssql",
       "integrations:\n  mssql:\n    - name: s\n      packet-capture-enabled: true\n",
       {any("fathom-mssql-metrics")},
       {{CID("fathom-mssql-metrics"), started({"mssql-s"})}}},
      {"packet capture on redis does not repeat the instance",
       "integrations:\n  redis:\n    - name: c\n      packet-capture-enabled: true\n",
       {any("fathom-redis-metrics"), any("fathom-redis-query")},
       {{CID("fathom-redis-metrics"), started({"redis-c"})},
        {CID("fathom-redis-query"), started({"redis-c"})}}},
      {"several integrations",
       "integrations:\n  mongo:\n    - name: m\n  mysql:\n    - name: a\n  pgsql:\n    - name: a\n",
       {any("fathom-mongo-metrics"), any("fathom-mysql-metrics"), any("fathom-pgsql-metrics")},
       {{CID("fathom-mongo-metrics"), started({"mongo-m"})},
        {CID("fathom-mysql-metrics"), started({"mysql-a"})},
        {CID("fathom-pgsql-metrics"), started({"pgsql-a"})}}},
      {"no integrations", "log-level: info\n", {}, {}},
  };
  for (const auto& c : cases) {
    auto local = ParseLocal(c.text);
    ASSERT_TRUE(local.has_value()) << c.name << ": " << local.error().Text();
    auto got = local->PluginDeployment();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->first, c.desired) << c.name;
    EXPECT_EQ(got->second, c.instances) << c.name;
  }
}

TEST(LocalConfigTest, PluginDeploymentFailsOnAnInvalidInstanceID) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      // Without a variant the identifier starts with the dash.
      {"integrations:\n  otel:\n    - name: web\n", "invalid instance id -web: invalid ID"},
      {"integrations:\n  mysql:\n    - name: prod.\n",
       "invalid instance id mysql-prod.: invalid ID"},
      // Only otel and telegraf keys take their variant; others keep the slash.
      {"integrations:\n  mysql/eu:\n    - name: a\n", "invalid instance id mysql/eu-a: invalid ID"},
  };
  for (const auto& c : cases) {
    auto local = ParseLocal(c.text);
    ASSERT_TRUE(local.has_value()) << c.text << ": " << local.error().Text();
    auto got = local->PluginDeployment();
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(LocalConfigTest, ChecksumFollowsTheContent) {
  const char* base = "log-level: info\nintegrations:\n  mysql:\n    - name: a\n      x: true\n";
  auto a = ParseLocal(base);
  auto b = ParseLocal(base);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Checksum().size(), 64u);
  EXPECT_EQ(a->Checksum(), b->Checksum());
  // The path is where the file is, not what it says.
  b->Path = "/elsewhere";
  EXPECT_EQ(a->Checksum(), b->Checksum());

  for (const char* other : {
           "log-level: debug\nintegrations:\n  mysql:\n    - name: a\n      x: true\n",
           "log-level: info\nintegrations:\n  mysql:\n    - name: a\n      x: \"true\"\n",
           "log-level: info\nintegrations:\n  mysql:\n    - name: b\n      x: true\n",
           "log-level: info\nauto-update: true\nintegrations:\n  mysql:\n    - name: a\n      x: "
           "true\n",
       }) {
    auto c = ParseLocal(other);
    ASSERT_TRUE(c.has_value()) << other;
    EXPECT_NE(c->Checksum(), a->Checksum()) << other;
  }
}

TEST(LocalConfigTest, StringLeavesOutSecrets) {
  auto c = ParseLocal(R"(
access-token: very-secret-token
proxy: http://user:hunter2@proxy:3128
client-id-override: 6f1c2a8e-0000-4000-8000-000000000000
managed-locally: true
auto-update: true
log-level: debug
integrations:
  mysql:
    - name: prod
      password: db-password
    - name: staging
)");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  c->Path = "/w/local_config.yaml";
  EXPECT_EQ(c->String(),
            "map[auto-update:true client-id-override:6f1c2a8e-0000-4000-8000-000000000000 "
            "integrations:map[mysql:[prod staging]] log-level:debug managed-locally:true "
            "path:/w/local_config.yaml proxy:http://user:xxxxx@proxy:3128]");
  EXPECT_THAT(c->String(), Not(HasSubstr("very-secret-token")));
  EXPECT_THAT(c->String(), Not(HasSubstr("db-password")));
  EXPECT_EQ(LocalConfig{}.String(), "map[]");
}

TEST(LocalConfigTest, AttachedByTheStaticConfiguration) {
  log::LogCapture logs;
  testing::TempDir dir;
  std::string path = dir.Write("local_config.yaml", "integrations:\n  mysql:\n    - name: a\n");
  Config c;
  c.AttachLocalConfiguration(path);
  ASSERT_NE(c.Local, nullptr);
  EXPECT_EQ(c.Local->Path, path);
  EXPECT_TRUE(c.Local->Loaded);
  EXPECT_EQ(c.Local->Integrations.size(), 1u);
  EXPECT_THAT(logs.Text(), HasSubstr("Local configuration was successfully loaded"));

  // An invalid file leaves an empty configuration that still knows its path.
  dir.Write("local_config.yaml", "integrations:\n  kafka:\n    - name: a\n");
  c.AttachLocalConfiguration(path);
  ASSERT_NE(c.Local, nullptr);
  EXPECT_EQ(c.Local->Path, path);
  EXPECT_FALSE(c.Local->Loaded);
  EXPECT_TRUE(c.Local->Integrations.empty());
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to load local configuration from " + path));
}

}  // namespace
}  // namespace orvix::config
