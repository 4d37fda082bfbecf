/*
 * Finds the newest health status of each plugin instance in a list of recorded Sluice messages.
 * Messages whose first content-type header is the plugins-health notification are counted. Their
 * base64 payloads are decoded as NotifyPluginsHealth, and each plugin entry overwrites the one
 * kept for its (plugin id, instance id) pair. The map's key order gives the sorted output.
 */
#include "plugins_health.h"

#include <map>
#include <string>
#include <utility>

#include "base/base64.h"
#include "orvix-service/messages/plugins_health.pb.h"
#include "vellum/headers.h"

namespace orvix::devcloud {

namespace msgs = quorvane::orvix::service::contract::internal::messages;

nlohmann::json PluginsHealth(const nlohmann::json& messages) {
  int64_t count = 0;
  std::map<std::pair<std::string, std::string>, nlohmann::json> latest;
  for (const auto& m : messages) {
    const auto& headers = m.value("headers", nlohmann::json::object());
    auto type = headers.find(vellum::kContentType);
    if (type == headers.end() || !type->is_array() || type->empty() ||
        (*type)[0] != vellum::kNotifyPluginsHealth) {
      continue;
    }
    // The count includes notifications whose payload later fails to decode.
    ++count;
    auto payload = base::Base64Decode(m.value("payload_base64", std::string()));
    msgs::NotifyPluginsHealth n;
    if (!payload || !n.ParseFromString(*payload)) continue;
    for (const auto& p : n.plugins()) {
      const int code = static_cast<int>(p.status_code());
      // A number without an enum name gives an empty name, and the number is then shown as text
      // instead.
      std::string name = msgs::PluginHealthInfo::StatusCode_Name(p.status_code());
      latest[{p.plugin_id(), p.plugin_instance_id()}] = {
          {"plugin_id", p.plugin_id()},
          {"instance_id", p.plugin_instance_id()},
          {"status_code", name.empty() ? std::to_string(code) : name},
          {"status_code_number", code},
          {"status_message", p.status_message()},
          {"start_time_unix", p.start_time_unix()},
          {"update_time_unix", p.update_time_unix()},
          {"pid", p.plugin_instance_pid()},
          {"received", m.value("time", std::string())}};
    }
  }
  nlohmann::json instances = nlohmann::json::array();
  for (auto& [key, status] : latest) instances.push_back(std::move(status));
  return {{"count", count}, {"instances", std::move(instances)}};
}

}  // namespace orvix::devcloud
