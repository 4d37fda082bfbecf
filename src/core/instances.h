// The plugin instances known per plugin, in the form used for log output.
#ifndef ORVIX_CORE_INSTANCES_H_
#define ORVIX_CORE_INSTANCES_H_

#include <map>
#include <string>
#include <vector>

#include "base/ids.h"

namespace orvix::core {

using PluginInstancesMap = std::map<base::ComponentID, std::vector<base::InstanceID>>;

// "{" then "<plugin id>: [<instance> <instance>]" per entry in map order with nothing between
// entries, then "}".
std::string PluginInstancesMapText(const PluginInstancesMap& map);

}  // namespace orvix::core

#endif  // ORVIX_CORE_INSTANCES_H_
