// Files the tests and benchmarks that run the real agent write for it and for orvix-devcloud: the
// agent's configuration file, the manifest of the sample plugin installed, and the devcloud's
// configuration scenarios (its -scenario file), built from records of the agent's own component
// (one YAML list item each):
//
//   Scenario(DesiredPluginsRecords({{.id = "acme.sample", .instances = {{"a", true}}}}) +
//            EntityRecord("e-1"))
#ifndef ORVIX_TESTS_AGENT_FILES_H_
#define ORVIX_TESTS_AGENT_FILES_H_

#include <string>
#include <utility>
#include <vector>

namespace orvix::testing {

// The agent's configuration file for an orvix-devcloud without TLS on `grpc_port`, the cloud
// metadata service and the telemetry endpoint pointed at a closed port; settings may follow it.
inline std::string PlaintextAgentConfig(int grpc_port) {
  return "insecure:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port) +
         "\n  disable-tls: true\n"
         "cloud-metadata:\n  address: 127.0.0.1:9\n"
         "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: 9\n";
}

// The manifest of the sample plugin program `exe` (orvix-sample-plugin) installed as the plugin
// `id`, version 1.0.0.
inline std::string SamplePluginManifest(const std::string& id, const std::string& exe) {
  return "schema-version: \"1\"\nid: " + id +
         "\nversion: 1.0.0\nprofiles:\n"
         "  - name: all\n    starters:\n      - executable:\n          exe: \"" +
         exe +
         "\"\n          args: [\"--port=$PLUGIN_SVC_PORT\"]\n"
         "          certificates: stdio\n          watchdogs: [process, health]\n";
}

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

#endif  // ORVIX_TESTS_AGENT_FILES_H_
