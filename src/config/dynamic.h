// The dynamic configuration: the settings that identify and connect this host, kept in
// dynamic_config.yaml, with the access token in the encrypted secret storage beside it.
// Environment variables override the file for the running process.
#ifndef ORVIX_CONFIG_DYNAMIC_H_
#define ORVIX_CONFIG_DYNAMIC_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/status.h"
#include "keyring/keyring.h"

namespace YAML {
class Node;
}

namespace orvix::config {

// The keys of dynamic_config.yaml; each is written only when it has a value.
struct Configuration {
  std::string AccessToken;  // transit slot only: moved into the secret storage on load
  std::string Metadata;
  std::optional<std::string> ClientIDOverride;  // present-but-empty differs from absent
  std::string ZOLTURL;
  std::optional<std::string> OverrideHostname;
  std::optional<std::string> Proxy;
  std::optional<bool> ManagedLocally;

  bool operator==(const Configuration&) const = default;
};

base::Status DecodeConfiguration(const YAML::Node& node, Configuration& out);
YAML::Node EncodeConfiguration(const Configuration& c);

// The key prefix of the agent's items in the secret storage, and the token's key name.
inline constexpr char kKeyringPrefix[] = "quorvane.orvixclient";
inline constexpr char kAccessTokenKey[] = ".access-token";

class ConfigurationStore {
 public:
  // Creates the store and loads it.
  static base::Result<std::unique_ptr<ConfigurationStore>> NewConfigurationStore(
      std::string path, std::shared_ptr<keyring::Storage> storage,
      base::EnvLookup env = base::LookupEnv);

  base::Result<std::string> AccessToken();
  std::string Metadata() const;
  bool ManagedLocally() const;
  std::optional<std::string> ClientIDOverride() const;
  std::optional<std::string> OverrideHostname() const;
  std::optional<std::string> Proxy() const;
  std::string ZOLTURL() const;
  const std::string& Path() const { return path_; }
  // path, access-token (masked), metadata, client-id-override and zolt-url as key:value pairs.
  std::string String();

  base::Status setAccessToken(const std::string& token);
  base::Status setMetadata(const std::string& metadata);
  base::Status setClientIDOverride(const std::string& id);
  base::Status setOverrideHostname(const std::string& hostname);
  base::Status setProxy(const std::string& proxy);
  base::Status setManagedLocally(bool on);
  base::Status setZOLTURL(const std::string& url);
  // Translates a legacy data-cell region in the cloud URL and saves the change.
  base::Status MigrateZOLTURL();

 private:
  ConfigurationStore(std::string path, std::shared_ptr<keyring::Storage> storage,
                     base::EnvLookup env);
  base::Status loadConfig();
  base::Status saveConfig();

  mutable std::mutex mu_;
  Configuration configuration_;
  const std::string path_;
  std::shared_ptr<keyring::Storage> storage_;
  base::EnvLookup env_;
  std::atomic<bool> logOnce_{false};
};

// Opens the store of the dynamic configuration file at `path`, its secret storage in the same
// directory; a storage failure is logged as "Failed to create keyring storage".
base::Result<std::unique_ptr<ConfigurationStore>> OpenConfigurationStore(
    const std::string& path, base::EnvLookup env = base::LookupEnv);

// File-level operations of the control program.
base::Status SetAccessToken(const std::string& path, const std::string& token);
base::Status SetMetadata(const std::string& path, const std::string& metadata);
base::Status SetClientIDOverride(const std::string& path, const std::string& id);
base::Status SetOverrideHostname(const std::string& path, const std::string& hostname);
base::Status SetManagedLocally(const std::string& path, bool on);
base::Status SetZOLTURL(const std::string& path, const std::string& url);
base::Status SetProxy(const std::string& path, const std::string& proxy);
base::Status RemoveClientIDOverride(const std::string& path);
base::Result<std::string> GetClientIDOverride(const std::string& path);

// A URL for logs with any password replaced by "xxxxx".
std::string MaskProxyURL(const std::string& url);

}  // namespace orvix::config

#endif  // ORVIX_CONFIG_DYNAMIC_H_
