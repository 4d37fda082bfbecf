// The local configuration file (local_config.yaml): when present the host is managed locally
// and its integrations, not the cloud, select the desired plugins and their instances.
#ifndef ORVIX_CONFIG_LOCAL_H_
#define ORVIX_CONFIG_LOCAL_H_

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "config/dynamic.h"
#include "config/records.h"

namespace orvix::config {

// One monitoring target of an integration: its name and every other key of the entry.
struct Integration {
  std::string Name;
  // Always a JSON object. Values keep the type the YAML spelled, so `true` is a boolean and
  // `"true"` a text; settings may hold credentials and never go into logs.
  nlohmann::json Settings = nlohmann::json::object();

  bool operator==(const Integration&) const = default;
};

// The keys of the local configuration file. (`config::Config` is the static configuration.)
// The dynamic settings come first, under the same keys as in dynamic_config.yaml. Metadata,
// cloud URL, client-identifier override, host-name override and proxy take precedence over the
// dynamic configuration; the token and managed-locally are read but not used.
struct LocalConfig : Configuration {
  std::string Path;     // set by the loader, never read from the file
  bool Loaded = false;  // true once a file was read into this value
  std::optional<std::string> LogLevel;
  std::optional<bool> AutoUpdate;
  // Integration key ("type" or "type/variant") to its entries; the entries keep file order.
  std::map<std::string, std::vector<Integration>> Integrations;

  // The desired plugins (version "*") and their instances that the integrations ask for.
  base::Result<std::pair<std::vector<DesiredPlugin>, PluginInstances>> PluginDeployment() const;
  // SHA-256 (hex) of the configuration as YAML; equal digests mean an unchanged file.
  std::string Checksum() const;
  // The text for logs: no access token, no integration settings, the proxy password masked.
  std::string String() const;

  bool operator==(const LocalConfig&) const = default;
};

// The plugins each integration type deploys; nullptr for an unsupported type.
const std::vector<std::string_view>* IntegrationPlugins(std::string_view type);

// The integration type of a key: the text before the first "/", or the whole key.
std::string_view IntegrationType(std::string_view key);

// Decodes the file's text strictly: duplicate keys (at any depth) and values of the wrong type
// are errors, unknown keys are ignored; then validates the integrations.
base::Result<LocalConfig> ParseLocal(const std::string& text);

// Reads and decodes the file at `path` (`Path` is set to it).
base::Result<LocalConfig> LoadLocal(const std::string& path);

}  // namespace orvix::config

#endif  // ORVIX_CONFIG_LOCAL_H_
