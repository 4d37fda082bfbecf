// The agent's configuration as the cloud delivers it: a value built from keyed records, with the
// local configuration file laid over it when the host is managed locally.
#ifndef ORVIX_CLIENTCONFIG_CONFIGURATION_H_
#define ORVIX_CLIENTCONFIG_CONFIGURATION_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "config/local.h"
#include "config/records.h"

namespace orvix::clientconfig {

// Record keys and types of the configuration stream.
inline constexpr char kAutoUpdateKey[] = "autoUpdateEnabled";
inline constexpr char kDesiredPluginsKey[] = "desiredPlugins";
inline constexpr char kLoggingSettingsKey[] = "loggingSettings";
inline constexpr char kEntityIDKey[] = "config";
inline constexpr char kUpdateConfigType[] = "updateConfig";
inline constexpr char kPluginInstancesType[] = "pluginInstances";
inline constexpr char kEntityIDType[] = "EntityIdConfiguration";

// An immutable value: the patch operations return a new configuration and never change the
// one they are called on, so a value once handed out stays as it is.
struct Configuration {
  int64_t Revision = 0;
  bool AutoUpdateEnabled = false;
  std::vector<config::DesiredPlugin> DesiredPlugins;
  config::PluginInstances PluginInstances;
  std::string LogLevel;  // a level name, or empty
  std::string EntityID;

  // Applies the delta's records in order; records that cannot be used are logged and skipped.
  // With deployment disabled the desired-plugins and plugin-instances records are ignored.
  Configuration Patch(const config::Delta& delta, bool deployment_disabled) const;
  // Lays the local configuration over this one: auto-update and log level when it gives them,
  // and its plugin deployment. Fails on an unknown log level or an invalid deployment.
  base::Result<Configuration> PatchWithLocalConfig(const config::LocalConfig& local) const;

  bool operator==(const Configuration&) const = default;
};

// Texts of the records for logs: "[{ID:a Version:*}]" and "map[a:[{ID:x Start:true}]]".
std::string DesiredPluginsText(const std::vector<config::DesiredPlugin>& plugins);
std::string PluginInstancesText(const config::PluginInstances& instances);

}  // namespace orvix::clientconfig

#endif  // ORVIX_CLIENTCONFIG_CONFIGURATION_H_
