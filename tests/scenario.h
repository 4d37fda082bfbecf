// Configuration scenarios of orvix-devcloud (its -scenario file) for the tests and benchmarks that
// run the real agent: records of the agent's own component, one YAML list item each, put
// together into a revision.
//
//   Scenario(DesiredPluginsRecords({{.id = "acme.sample", .instances = {{"a", true}}}}) +
//            EntityRecord("e-1"))
#ifndef ORVIX_TESTS_SCENARIO_H_
#define ORVIX_TESTS_SCENARIO_H_

#include <string>
#include <utility>
#include <vector>

namespace orvix::testing {

// A plugin the cloud wants on the host, and its instances (identifier, whether started).
struct DesiredPlugin {
  std::string id;
  std::string version = "1.0.0";
  std::vector<std::pair<std::string, bool>> instances;
};

inline std::string AgentRecord(const std::string& key, const std::string& type,
                               const std::string& message, const std::string& payload_json) {
  return "    - component: quorvane.orvixclient\n      key: " + key + "\n      type: " + type +
         "\n      message: quorvane.orvix.configurationservice.contract.internal.messages." +
         message + "\n      payload-json: " + payload_json + "\n";
}

inline std::string AutoUpdateRecord(bool enabled) {
  return AgentRecord("autoUpdateEnabled", "updateConfig", "AutoUpdate",
                     std::string("{enabled: ") + (enabled ? "true" : "false") + "}");
}

// The entity identifier plugins ask for when they start.
inline std::string EntityRecord(const std::string& entity) {
  return "    - {component: quorvane.orvixclient, key: config, type: EntityIdConfiguration, "
         "payload-text: \"" +
         entity + "\"}\n";
}

// The plugins to deploy (without their instances).
inline std::string DesiredPluginsRecord(const std::vector<DesiredPlugin>& plugins) {
  std::string list;
  for (const auto& p : plugins) {
    list += (list.empty() ? "" : ", ") + std::string("{plugin_id: \"") + p.id + "\", version: \"" +
            p.version + "\"}";
  }
  return AgentRecord("desiredPlugins", "updateConfig", "DesiredPlugins",
                     "{plugins: [" + list + "]}");
}

// The instances of one plugin.
inline std::string PluginInstancesRecord(const DesiredPlugin& plugin) {
  std::string list;
  for (const auto& [id, start] : plugin.instances) {
    list += (list.empty() ? "" : ", ") + std::string("{instance_id: \"") + id +
            "\", start: " + (start ? "true" : "false") + "}";
  }
  return AgentRecord(plugin.id, "pluginInstances", "PluginInstances",
                     "{plugin_instances: [" + list + "]}");
}

// The plugins to deploy and the instances of each.
inline std::string DesiredPluginsRecords(const std::vector<DesiredPlugin>& plugins) {
  std::string out = DesiredPluginsRecord(plugins);
  for (const auto& p : plugins) out += PluginInstancesRecord(p);
  return out;
}

// A scenario of one revision (1, hash "rev-1") that sets `records`.
inline std::string Scenario(const std::string& records) {
  return "- revision: 1\n  hash: rev-1\n  records:\n" + records;
}

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_SCENARIO_H_
