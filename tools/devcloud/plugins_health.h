// The plugin health the agent reported to orvix-devcloud: the latest status of every plugin
// instance, taken from the "notify-plugins-health" messages that reached the Sluice collector.
#ifndef ORVIX_TOOLS_DEVCLOUD_PLUGINS_HEALTH_H_
#define ORVIX_TOOLS_DEVCLOUD_PLUGINS_HEALTH_H_

#include <nlohmann/json.hpp>

namespace orvix::devcloud {

// From the completed Sluice messages (SluiceStore::Messages, in order of arrival):
//   {"count": <notifications received>,
//    "instances": [{"plugin_id", "instance_id", "status_code" ("STATUS_CODE_OK", or the number
//                   of a code without a name), "status_code_number", "status_message",
//                   "start_time_unix", "update_time_unix", "pid", "received"}, ...]}
// sorted by plugin and instance; a later status of an instance replaces an earlier one.
nlohmann::json PluginsHealth(const nlohmann::json& messages);

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_PLUGINS_HEALTH_H_
