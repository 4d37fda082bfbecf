/*
 * Tests the two patch operations of Configuration on records built from serialized messages. The
 * record helpers fix each kind's key, type and revision, so those values reappear in expected log
 * lines. Sample supplies a fully set starting value; tests patch it, compare single fields or
 * whole values, and read a LogCapture for what was reported. kGarbage drives the decode-failure
 * paths, and identifiers such as "1a", "9bad" and "-bad" drive the skip-and-warn paths.
 */
#include "clientconfig/configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configuration-service/messages/auto_update.pb.h"
#include "configuration-service/messages/desired_plugins.pb.h"
#include "configuration-service/messages/log_level.pb.h"
#include "configuration-service/messages/plugin_instances.pb.h"
#include "log/capture.h"

namespace orvix::clientconfig {
namespace {

namespace pb = ::quorvane::orvix::configurationservice::contract::internal::messages;
using ::testing::HasSubstr;
using ::testing::Not;

// A length-delimited field announcing more bytes than follow: no message decodes from it.
const std::string kGarbage = std::string("\x0a\x05", 2) + "ab";

// Both dereference the parse result without a check, so only identifiers known to be valid may be
// passed.
base::ComponentID CID(std::string_view s) { return *base::ComponentID::Parse(s); }
base::InstanceID IID(std::string_view s) { return *base::InstanceID::Parse(s); }

// The revision can be set so a test can find it in a logged line, as 17 and 8 below.
config::Record AutoUpdateRecord(bool enabled, int64_t revision = 1) {
  pb::AutoUpdate m;
  m.set_enabled(enabled);
  return {.Key = "autoUpdateEnabled",
          .Type = "updateConfig",
          .Payload = m.SerializeAsString(),
          .Revision = revision};
}

// Revision 2 is the one the invalid-plugin-id warning shows.
config::Record DesiredPluginsRecord(std::vector<std::pair<std::string, std::string>> plugins) {
  pb::DesiredPlugins m;
  for (const auto& [id, version] : plugins) {
    auto* p = m.add_plugins();
    p->set_plugin_id(id);
    p->set_version(version);
  }
  return {.Key = "desiredPlugins",
          .Type = "updateConfig",
          .Payload = m.SerializeAsString(),
          .Revision = 2};
}

// The key is the plugin id, as the instances patch expects; revision 3 appears in its warnings.
config::Record InstancesRecord(const std::string& plugin,
                               std::vector<std::pair<std::string, bool>> instances) {
  pb::PluginInstances m;
  for (const auto& [id, start] : instances) {
    auto* i = m.add_plugin_instances();
    i->set_instance_id(id);
    i->set_start(start);
  }
  return {
      .Key = plugin, .Type = "pluginInstances", .Payload = m.SerializeAsString(), .Revision = 3};
}

// Taking an int lets values outside the enum, such as 42, be serialized.
config::Record LogLevelRecord(int level) {
  pb::LogLevel m;
  m.set_client_logging_level(static_cast<pb::Level>(level));
  return {.Key = "loggingSettings",
          .Type = "updateConfig",
          .Payload = m.SerializeAsString(),
          .Revision = 4};
}

// The payload is plain text, not a serialized message.
config::Record EntityRecord(const std::string& id) {
  return {.Key = "config", .Type = "EntityIdConfiguration", .Payload = id, .Revision = 5};
}

// Patch reads only Revision and Records of the delta; the hash and IsFull are set so the value is
// complete.
config::Delta DeltaOf(std::vector<config::Record> records, int64_t revision = 10) {
  return {
      .Revision = revision, .RevisionHash = "h", .IsFull = false, .Records = std::move(records)};
}

// The stored LogLevel "info" differs from the levels several tests give the capture, so a level
// taken from the logger can be told apart from it.
Configuration Sample() {
  Configuration c;
  c.Revision = 3;
  c.AutoUpdateEnabled = true;
  c.DesiredPlugins = {{.ID = CID("a"), .Version = "1.0"}, {.ID = CID("b"), .Version = "*"}};
  c.PluginInstances = {{CID("a"), {{.ID = IID("a1"), .Start = true}}},
                       {CID("b"), {{.ID = IID("b1"), .Start = false}}}};
  c.LogLevel = "info";
  c.EntityID = "entity";
  return c;
}

// Neither an ordinary nor a full delta without records clears anything; only the revision changes.
TEST(PatchTest, RevisionChangesAlsoWithoutRecords) {
  log::LogCapture logs;
  Configuration before = Sample();
  for (bool full : {false, true}) {
    config::Delta d = DeltaOf({}, 42);
    d.IsFull = full;
    Configuration after = before.Patch(d, false);
    Configuration want = before;
    want.Revision = 42;
    EXPECT_EQ(after, want);
  }
}

TEST(PatchTest, LogsEveryRecord) {
  log::LogCapture logs;
  // Revision 17 identifies this record in the logged line.
  Sample().Patch(DeltaOf({AutoUpdateRecord(false, 17)}), false);
  EXPECT_THAT(logs.Text(), HasSubstr("level=info msg=\"Processing client configuration record\" "
                                     "record_key=autoUpdateEnabled record_revision=17 "
                                     "record_type=updateConfig"));
}

TEST(PatchTest, InstancesRecordLeavesEverythingElse) {
  log::LogCapture logs;
  Configuration before = Sample();
  // Instances of plugin a are replaced while b keeps its own list.
  Configuration after =
      before.Patch(DeltaOf({InstancesRecord("a", {{"x", true}, {"y", false}})}), false);
  EXPECT_EQ(after.DesiredPlugins, before.DesiredPlugins);
  EXPECT_EQ(after.PluginInstances.at(CID("b")), before.PluginInstances.at(CID("b")));
  std::vector<config::PluginInstanceDetails> want = {{.ID = IID("x"), .Start = true},
                                                     {.ID = IID("y"), .Start = false}};
  EXPECT_EQ(after.PluginInstances.at(CID("a")), want);
  // The value patched stays as it was.
  EXPECT_EQ(before, Sample());
}

TEST(PatchTest, EmptyInstancesRecordRemovesThePlugin) {
  log::LogCapture logs;
  Configuration after = Sample().Patch(DeltaOf({InstancesRecord("a", {})}), false);
  EXPECT_FALSE(after.PluginInstances.contains(CID("a")));
  EXPECT_TRUE(after.PluginInstances.contains(CID("b")));
  // A plugin that is not desired still gets its instances in the map.
  after = after.Patch(DeltaOf({InstancesRecord("c", {{"c1", true}})}), false);
  EXPECT_TRUE(after.PluginInstances.contains(CID("c")));
}

TEST(PatchTest, InvalidIdentifiersInInstancesRecords) {
  log::LogCapture logs;
  Configuration before = Sample();
  // "1a" is not a valid plugin id, so the whole record is dropped and the map stays as it was.
  Configuration after = before.Patch(DeltaOf({InstancesRecord("1a", {{"x", true}})}), false);
  EXPECT_EQ(after.PluginInstances, before.PluginInstances);
  EXPECT_THAT(logs.Text(),
              HasSubstr("level=warning msg=\"Plugin instances configuration contains invalid "
                        "plugin id\" plugin_id=1a revision=3"));

  // An invalid instance id drops only that instance; "ok" is still taken.
  after = before.Patch(DeltaOf({InstancesRecord("a", {{"-bad", true}, {"ok", true}})}), false);
  std::vector<config::PluginInstanceDetails> want = {{.ID = IID("ok"), .Start = true}};
  EXPECT_EQ(after.PluginInstances.at(CID("a")), want);
  EXPECT_THAT(logs.Text(),
              HasSubstr("level=warning msg=\"Plugin instances configuration contains invalid "
                        "instance id\" instance_id=-bad plugin_id=a revision=3"));

  // A valid key with an undecodable payload changes nothing either.
  config::Record garbage = InstancesRecord("a", {});
  garbage.Payload = kGarbage;
  after = before.Patch(DeltaOf({garbage}), false);
  EXPECT_EQ(after.PluginInstances, before.PluginInstances);
  EXPECT_THAT(logs.Text(), HasSubstr("level=error msg=\"Failed to parse payload of plugin "
                                     "instances configuration record\""));
}

TEST(PatchTest, DesiredPlugins) {
  log::LogCapture logs;
  Configuration before = Sample();
  // "9bad" is dropped with a warning, while an empty version is kept as given.
  Configuration after = before.Patch(
      DeltaOf({DesiredPluginsRecord({{"x", "2.0"}, {"9bad", "1"}, {"y", ""}})}), false);
  std::vector<config::DesiredPlugin> want = {{.ID = CID("x"), .Version = "2.0"},
                                             {.ID = CID("y"), .Version = ""}};
  EXPECT_EQ(after.DesiredPlugins, want);
  EXPECT_EQ(after.PluginInstances, before.PluginInstances);
  EXPECT_THAT(logs.Text(),
              HasSubstr("level=warning msg=\"Configuration record contains invalid plugin id\" "
                        "key=desiredPlugins plugin_id=9bad revision=2"));

  config::Record garbage = DesiredPluginsRecord({});
  garbage.Payload = kGarbage;
  after = before.Patch(DeltaOf({garbage}), false);
  EXPECT_EQ(after.DesiredPlugins, before.DesiredPlugins);
  EXPECT_THAT(logs.Text(), HasSubstr("level=error msg=\"Unable to unmarshal payload of desired "
                                     "plugins configuration record\""));

  after = before.Patch(DeltaOf({DesiredPluginsRecord({})}), false);
  EXPECT_TRUE(after.DesiredPlugins.empty());
}

TEST(PatchTest, AutoUpdate) {
  log::LogCapture logs;
  Configuration before = Sample();
  EXPECT_FALSE(before.Patch(DeltaOf({AutoUpdateRecord(false)}), false).AutoUpdateEnabled);
  // Within one delta the later record wins.
  EXPECT_TRUE(before.Patch(DeltaOf({AutoUpdateRecord(false), AutoUpdateRecord(true)}), false)
                  .AutoUpdateEnabled);

  config::Record garbage = AutoUpdateRecord(false, 8);
  garbage.Payload = kGarbage;
  // Sample's true survives an undecodable payload.
  EXPECT_TRUE(before.Patch(DeltaOf({garbage}), false).AutoUpdateEnabled);
  EXPECT_THAT(logs.Text(), HasSubstr("level=error msg=\"Unable to unmarshal payload of "
                                     "auto-update configuration record\" key=autoUpdateEnabled "
                                     "revision=8"));
}

TEST(PatchTest, DeploymentDisabledIgnoresOnlyPluginRecords) {
  log::LogCapture logs(log::Level::kDebug);
  Configuration before = Sample();
  // Both plugin records are ignored, while auto-update, log level and entity id still apply.
  Configuration after = before.Patch(
      DeltaOf({DesiredPluginsRecord({{"x", "1"}}), InstancesRecord("a", {}),
               AutoUpdateRecord(false), LogLevelRecord(pb::LEVEL_TRACE), EntityRecord("e-2")}),
      true);
  EXPECT_EQ(after.DesiredPlugins, before.DesiredPlugins);
  EXPECT_EQ(after.PluginInstances, before.PluginInstances);
  EXPECT_FALSE(after.AutoUpdateEnabled);
  EXPECT_EQ(after.LogLevel, "trace");
  EXPECT_EQ(after.EntityID, "e-2");
  std::string text = logs.Text();
  const std::string ignored =
      "level=info msg=\"Ignoring Orvix Client configuration record because plugin deployment is "
      "disabled\"";
  size_t first = text.find(ignored);
  ASSERT_NE(first, std::string::npos);
  // The ignore message must appear at least twice, once for each plugin record.
  EXPECT_NE(text.find(ignored, first + 1), std::string::npos);
}

TEST(PatchTest, LogLevels) {
  log::LogCapture logs(log::Level::kDebug);
  const std::pair<int, const char*> cases[] = {
      {pb::LEVEL_PANIC, "panic"}, {pb::LEVEL_ERROR, "error"}, {pb::LEVEL_WARNING, "warning"},
      {pb::LEVEL_INFO, "info"},   {pb::LEVEL_DEBUG, "debug"}, {pb::LEVEL_TRACE, "trace"},
  };
  // Each defined level maps to its lowercase name, and none triggers the unknown-level warning.
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(Sample().Patch(DeltaOf({LogLevelRecord(level)}), false).LogLevel, name) << name;
  }
  EXPECT_THAT(logs.Text(), Not(HasSubstr("unknown log level")));
}

TEST(PatchTest, UnknownLogLevelKeepsTheLoggersLevel) {
  log::LogCapture logs(log::Level::kDebug);
  Configuration before = Sample();  // LogLevel "info", but the logger runs at debug
  // The logger's debug level wins over the stored "info".
  EXPECT_EQ(before.Patch(DeltaOf({LogLevelRecord(pb::LEVEL_UNSPECIFIED)}), false).LogLevel,
            "debug");
  EXPECT_THAT(logs.Text(),
              HasSubstr("level=warning msg=\"Received config record with an unknown log level "
                        "\\\"LEVEL_UNSPECIFIED\\\", skipping the change (keeping debug).\""));
  // A number outside the enum is reported by its digits.
  EXPECT_EQ(before.Patch(DeltaOf({LogLevelRecord(42)}), false).LogLevel, "debug");
  EXPECT_THAT(logs.Text(), HasSubstr("unknown log level \\\"42\\\""));
}

TEST(PatchTest, UndecodableLogLevelTakesTheLoggersLevel) {
  log::LogCapture logs(log::Level::kWarning);
  config::Record garbage = LogLevelRecord(pb::LEVEL_TRACE);
  garbage.Payload = kGarbage;
  // The fallback is the capture's warning level, not Sample's "info".
  EXPECT_EQ(Sample().Patch(DeltaOf({garbage}), false).LogLevel, "warning");
  EXPECT_THAT(logs.Text(), HasSubstr("level=error msg=\"Unable to unmarshal payload of log level "
                                     "configuration record\" key=loggingSettings revision=4"));
}

TEST(PatchTest, EntityIDAndUnrecognizedRecords) {
  log::LogCapture logs;
  Configuration before = Sample();
  EXPECT_EQ(before.Patch(DeltaOf({EntityRecord("e-9")}), false).EntityID, "e-9");
  // An empty payload is taken too and clears the id.
  EXPECT_EQ(before.Patch(DeltaOf({EntityRecord("")}), false).EntityID, "");

  // None of these records matches a branch: known keys with a wrong type, or updateConfig with an
  // unknown key. desiredPlugins counts as unrecognized here only because deployment is enabled.
  const config::Record unrecognized[] = {
      {.Key = "config", .Type = "other", .Payload = "x"},
      {.Key = "autoUpdateEnabled", .Type = "other"},
      {.Key = "desiredPlugins", .Type = "other"},
      {.Key = "something", .Type = "updateConfig"},
  };
  for (const auto& r : unrecognized) {
    log::LogCapture one;
    // Passing the old revision lets the whole value be compared with before.
    EXPECT_EQ(before.Patch(DeltaOf({r}, before.Revision), false), before) << r.Key << r.Type;
    EXPECT_THAT(one.Text(), HasSubstr("level=warning msg=\"Unrecognized Orvix Client "
                                      "configuration record was received\""));
  }
  // "loggingSettings" is taken whatever its type.
  config::Record any_type = LogLevelRecord(pb::LEVEL_ERROR);
  any_type.Type = "whatever";
  EXPECT_EQ(before.Patch(DeltaOf({any_type}), false).LogLevel, "error");
}

config::LocalConfig Local(const std::string& text) {
  auto c = config::ParseLocal(text);
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  // After recording a parse failure it returns an empty local configuration, so the test can go
  // on.
  return c.has_value() ? *c : config::LocalConfig{};
}

TEST(PatchWithLocalConfigTest, TakesTheLocalValues) {
  log::LogCapture logs;
  Configuration before = Sample();
  auto after = before.PatchWithLocalConfig(
      Local("auto-update: false\nlog-level: WARN\nintegrations:\n  mysql:\n    - name: prod\n"));
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_FALSE(after->AutoUpdateEnabled);
  EXPECT_EQ(after->LogLevel, "warning");
  std::vector<config::DesiredPlugin> desired = {
      {.ID = CID("fathom-mysql-metrics"), .Version = "*"}};
  EXPECT_EQ(after->DesiredPlugins, desired);
  config::PluginInstances instances = {
      {CID("fathom-mysql-metrics"), {{.ID = IID("mysql-prod"), .Start = true}}}};
  EXPECT_EQ(after->PluginInstances, instances);
  // The local overlay touches neither the revision nor the entity id.
  EXPECT_EQ(after->Revision, before.Revision);
  EXPECT_EQ(after->EntityID, before.EntityID);
  EXPECT_EQ(before, Sample());
  EXPECT_THAT(logs.Text(),
              HasSubstr("level=info msg=\"Updating plugins deployment with values from local "
                        "configuration\" desired-plugins=\"[{ID:fathom-mysql-metrics "
                        "Version:*}]\" plugin-instances=\"map[fathom-mysql-metrics:[{ID:mysql-prod "
                        "Start:true}]]\""));
}

TEST(PatchWithLocalConfigTest, KeepsWhatTheFileDoesNotSay) {
  log::LogCapture logs;
  Configuration before = Sample();
  // An empty file sets neither auto-update nor the log level.
  auto after = before.PatchWithLocalConfig(Local(""));
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_TRUE(after->AutoUpdateEnabled);
  EXPECT_EQ(after->LogLevel, "info");
  // The plugin selection is the file's, even when it selects nothing.
  EXPECT_TRUE(after->DesiredPlugins.empty());
  EXPECT_TRUE(after->PluginInstances.empty());
}

TEST(PatchWithLocalConfigTest, Failures) {
  log::LogCapture logs;
  auto bad_level = Sample().PatchWithLocalConfig(Local("log-level: verbose\n"));
  ASSERT_FALSE(bad_level.has_value());
  // The level error from ParseLevel is returned without a prefix.
  EXPECT_EQ(bad_level.error().Text(), "not a valid log level: \"verbose\"");

  auto bad_instance =
      Sample().PatchWithLocalConfig(Local("integrations:\n  otel:\n    - name: web\n"));
  ASSERT_FALSE(bad_instance.has_value());
  // The deployment fails on an instance id that does not parse, "-web" here.
  EXPECT_EQ(bad_instance.error().Text(), "invalid instance id -web: invalid ID");
  // Neither failure reaches the deployment log line.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("Updating plugins deployment")));
}

}  // namespace
}  // namespace orvix::clientconfig
