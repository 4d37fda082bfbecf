/*
 * Builds new configuration values from record deltas and from the local configuration file. Patch
 * copies the receiver, takes the delta's revision and passes each record, by key and type, to a
 * helper that edits only the copy. A record that fails to decode is logged and leaves its field as
 * it was; the log level is the exception and falls back to the logger's current level.
 * PatchWithLocalConfig overlays the local file on a copy.
 */
#include "clientconfig/configuration.h"

#include <utility>

#include "base/ids.h"
#include "base/strings.h"
#include "configuration-service/messages/auto_update.pb.h"
#include "configuration-service/messages/desired_plugins.pb.h"
#include "configuration-service/messages/log_level.pb.h"
#include "configuration-service/messages/plugin_instances.pb.h"
#include "log/logger.h"

namespace orvix::clientconfig {
namespace {

namespace pb = ::quorvane::orvix::configurationservice::contract::internal::messages;

// The level the logger runs at now, which may differ from the one stored in the configuration.
std::string CurrentLevelName() { return std::string(log::LevelName(log::Logger()->level())); }

void PatchAutoUpdate(Configuration& c, const config::Record& r) {
  pb::AutoUpdate msg;
  if (!msg.ParseFromString(r.Payload)) {
    log::Logger()
        ->WithField("key", r.Key)
        .WithField("revision", r.Revision)
        .Error("Unable to unmarshal payload of auto-update configuration record");
    return;
  }
  c.AutoUpdateEnabled = msg.enabled();
}

void PatchDesiredPlugins(Configuration& c, const config::Record& r) {
  pb::DesiredPlugins msg;
  if (!msg.ParseFromString(r.Payload)) {
    log::Logger()->Error("Unable to unmarshal payload of desired plugins configuration record");
    return;
  }
  // The record replaces the whole list, so an empty message clears it. Ids that fail to parse are
  // dropped: x, 9bad, y gives x and y.
  std::vector<config::DesiredPlugin> plugins;
  for (const auto& p : msg.plugins()) {
    auto id = base::ComponentID::Parse(p.plugin_id());
    if (!id) {
      log::Logger()
          ->WithField("key", r.Key)
          .WithField("revision", r.Revision)
          .WithField("plugin_id", p.plugin_id())
          .Warn("Configuration record contains invalid plugin id");
      continue;
    }
    plugins.push_back(config::DesiredPlugin{.ID = *id, .Version = p.version()});
  }
  c.DesiredPlugins = std::move(plugins);
}

void PatchPluginInstances(Configuration& c, const config::Record& r) {
  // The record's key is the plugin id; an invalid one discards the record before its payload is
  // read.
  auto plugin = base::ComponentID::Parse(r.Key);
  if (!plugin) {
    log::Logger()
        ->WithField("revision", r.Revision)
        .WithField("plugin_id", r.Key)
        .Warn("Plugin instances configuration contains invalid plugin id");
    return;
  }
  pb::PluginInstances msg;
  if (!msg.ParseFromString(r.Payload)) {
    log::Logger()->Error("Failed to parse payload of plugin instances configuration record");
    return;
  }
  // A fresh map: values handed out earlier may share nothing with the new one.
  config::PluginInstances instances = c.PluginInstances;
  // An empty message removes the plugin's entry. Otherwise that plugin's list is replaced, other
  // plugins keep theirs, and the plugin need not be among the desired ones.
  if (msg.plugin_instances().empty()) {
    instances.erase(*plugin);
  } else {
    std::vector<config::PluginInstanceDetails> list;
    for (const auto& i : msg.plugin_instances()) {
      auto id = base::InstanceID::Parse(i.instance_id());
      if (!id) {
        log::Logger()
            ->WithField("revision", r.Revision)
            .WithField("plugin_id", r.Key)
            .WithField("instance_id", i.instance_id())
            .Warn("Plugin instances configuration contains invalid instance id");
        continue;
      }
      list.push_back(config::PluginInstanceDetails{.ID = *id, .Start = i.start()});
    }
    instances[*plugin] = std::move(list);
  }
  c.PluginInstances = std::move(instances);
}

void PatchLogLevel(Configuration& c, const config::Record& r) {
  pb::LogLevel msg;
  if (!msg.ParseFromString(r.Payload)) {
    log::Logger()
        ->WithField("key", r.Key)
        .WithField("revision", r.Revision)
        .Error("Unable to unmarshal payload of log level configuration record");
    // A decode failure takes the logger's current level rather than the stored LogLevel, for
    // example "warning" when the logger runs at warning.
    c.LogLevel = CurrentLevelName();
    return;
  }
  switch (msg.client_logging_level()) {
    case pb::LEVEL_PANIC:
      c.LogLevel = "panic";
      return;
    case pb::LEVEL_ERROR:
      c.LogLevel = "error";
      return;
    case pb::LEVEL_WARNING:
      c.LogLevel = "warning";
      return;
    case pb::LEVEL_INFO:
      c.LogLevel = "info";
      return;
    case pb::LEVEL_DEBUG:
      c.LogLevel = "debug";
      return;
    case pb::LEVEL_TRACE:
      c.LogLevel = "trace";
      return;
    default:
      break;
  }
  // Unspecified, or a value newer than this agent knows: keep the level in force.
  const int value = static_cast<int>(msg.client_logging_level());
  // Level_Name is asked only for values the enum defines. LEVEL_UNSPECIFIED gives its own name,
  // while 42 falls back to "42".
  std::string name = pb::Level_IsValid(value) ? pb::Level_Name(msg.client_logging_level()) : "";
  if (name.empty()) name = std::to_string(value);
  c.LogLevel = CurrentLevelName();
  log::Logger()->Warn(base::Sprintf(
      "Received config record with an unknown log level %q, skipping the change (keeping %s).",
      name, c.LogLevel));
}

}  // namespace

Configuration Configuration::Patch(const config::Delta& delta, bool deployment_disabled) const {
  Configuration c = *this;
  // The revision is taken even from a delta without records; IsFull is not read here.
  c.Revision = delta.Revision;
  for (const auto& r : delta.Records) {
    log::Logger()
        ->WithField("record_type", r.Type)
        .WithField("record_key", r.Key)
        .WithField("record_revision", r.Revision)
        .Info("Processing client configuration record");
    // Auto-update is tested before the deployment filter, so it applies even when deployment is
    // disabled.
    if (r.Key == kAutoUpdateKey && r.Type == kUpdateConfigType) {
      PatchAutoUpdate(c, r);
    } else if (deployment_disabled &&
               (r.Key == kDesiredPluginsKey || r.Type == kPluginInstancesType)) {
      // The filter matches the desiredPlugins key with any type and the pluginInstances type with
      // any key. It therefore also catches records the branches below would report as
      // unrecognized.
      log::Logger()->Info(
          "Ignoring Orvix Client configuration record because plugin deployment is disabled");
    } else if (r.Key == kDesiredPluginsKey && r.Type == kUpdateConfigType) {
      PatchDesiredPlugins(c, r);
    } else if (r.Type == kPluginInstancesType) {
      PatchPluginInstances(c, r);
    } else if (r.Key == kLoggingSettingsKey) {
      PatchLogLevel(c, r);
    } else if (r.Key == kEntityIDKey && r.Type == kEntityIDType) {
      // The payload is taken as raw text, and an empty one clears the id.
      c.EntityID = r.Payload;
    } else {
      log::Logger()->Warn("Unrecognized Orvix Client configuration record was received");
    }
  }
  return c;
}

base::Result<Configuration> Configuration::PatchWithLocalConfig(
    const config::LocalConfig& local) const {
  Configuration c = *this;
  if (local.AutoUpdate) c.AutoUpdateEnabled = *local.AutoUpdate;
  if (local.LogLevel) {
    // The level is normalised through ParseLevel and LevelName, so "WARN" is stored as "warning".
    // An unknown level fails before anything is logged.
    ORVIX_ASSIGN_OR_RETURN(log::Level level, log::ParseLevel(*local.LogLevel));
    c.LogLevel = std::string(log::LevelName(level));
  }
  ORVIX_ASSIGN_OR_RETURN(auto deployment, local.PluginDeployment());
  // The deployment is replaced even when the file selects nothing, which leaves both plugin fields
  // empty.
  c.DesiredPlugins = std::move(deployment.first);
  c.PluginInstances = std::move(deployment.second);
  log::Logger()
      ->WithField("desired-plugins", DesiredPluginsText(c.DesiredPlugins))
      .WithField("plugin-instances", PluginInstancesText(c.PluginInstances))
      .Info("Updating plugins deployment with values from local configuration");
  return c;
}

std::string DesiredPluginsText(const std::vector<config::DesiredPlugin>& plugins) {
  std::string out = "[";
  for (size_t i = 0; i < plugins.size(); ++i) {
    if (i) out += ' ';
    // Each plugin is written as {ID:x Version:2.0}, separated by single spaces.
    out += base::Sprintf("{ID:%s Version:%s}", plugins[i].ID.str(), plugins[i].Version);
  }
  return out + "]";
}

std::string PluginInstancesText(const config::PluginInstances& instances) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [plugin, list] : instances) {
    if (!first) out += ' ';
    first = false;
    out += plugin.str() + ":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ' ';
      // Each plugin becomes name:[{ID:... Start:true}], with single spaces between entries.
      out += base::Sprintf("{ID:%s Start:%v}", list[i].ID.str(), list[i].Start);
    }
    out += "]";
  }
  return out + "]";
}

}  // namespace orvix::clientconfig
