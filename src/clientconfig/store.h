// The persisted copy of the last cloud configuration, so that a restart begins from it.
#ifndef ORVIX_CLIENTCONFIG_STORE_H_
#define ORVIX_CLIENTCONFIG_STORE_H_

#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/status.h"
#include "clientconfig/configuration.h"

namespace orvix::clientconfig {

// The file's name in the working directory.
inline constexpr std::string_view kConfigurationFileName = "sync_configuration_result.json";

// The file's text: a JSON object indented by two spaces with the members Revision,
// AutoUpdateEnabled, DesiredPlugins (null when empty), PluginInstances (keys ascending),
// LogLevel and EntityID. Invalid UTF-8 in a text is replaced by U+FFFD.
base::Result<std::string> EncodeStoredConfiguration(const Configuration& c);

// Decodes the file's text, validating every plugin and instance identifier.
base::Result<Configuration> ParseStoredConfiguration(std::string_view text);

// True for the error of Load when no configuration was stored yet.
bool IsNoConfiguration(const base::Error& err);

class ConfigurationStore {
 public:
  // `file_path` is usually the working directory joined with kConfigurationFileName.
  explicit ConfigurationStore(std::string file_path);
  ConfigurationStore(const ConfigurationStore&) = delete;
  ConfigurationStore& operator=(const ConfigurationStore&) = delete;

  // A copy of the last configuration.
  Configuration Get() const;
  // Replaces the last configuration (even when writing fails) and writes the file atomically
  // with permissions 0600: a crash leaves the previous file or the new one, never a mix.
  base::Status Save(const Configuration& c);
  // Reads the file into the last configuration; "there is no configuration" when it is missing.
  base::Status Load();

  const std::string& FilePath() const { return file_path_; }

 private:
  const std::string file_path_;
  mutable std::shared_mutex mu_;
  Configuration last_;
};

}  // namespace orvix::clientconfig

#endif  // ORVIX_CLIENTCONFIG_STORE_H_
