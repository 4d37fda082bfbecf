/*
 * Formats a plugin-to-instances map for logs: one "<plugin>: <instances>" per entry in map key
 * order with nothing between entries, each instance list printed through Sprintf's %+v.
 */
#include "core/instances.h"

#include "base/strings.h"

namespace orvix::core {

std::string PluginInstancesMapText(const PluginInstancesMap& map) {
  std::string out = "{";
  for (const auto& [plugin, instances] : map) out += base::Sprintf("%v: %+v", plugin, instances);
  return out + "}";
}

}  // namespace orvix::core
