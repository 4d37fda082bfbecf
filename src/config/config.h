// The agent's settings: config.yaml over built-in defaults, the working and log directories,
// the dynamic configuration, the derived cloud endpoints and the local configuration.
#ifndef ORVIX_CONFIG_CONFIG_H_
#define ORVIX_CONFIG_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/environment.h"
#include "base/ids.h"
#include "base/status.h"
#include "config/dynamic.h"
#include "config/local.h"

namespace YAML {
class Node;
}

namespace orvix::config {

using std::chrono::nanoseconds;

struct Connection {
  std::string Host;  // empty: derived from the cloud URL
  int Port = 443;
  bool DisableTLS = false;
};

struct Plugins {
  bool DisablePluginDeployment = false;
  int SvcPort = 0;
  bool LogOutput = false;
  nanoseconds DeployedPluginsRetryDelay = std::chrono::minutes(5);
  // Where the control-group hierarchy is mounted; a hybrid host mounts cgroup v2 at
  // /sys/fs/cgroup/unified.
  std::string CgroupRoot = "/sys/fs/cgroup";
};

struct OrvixService {
  nanoseconds GetConfigInterval = std::chrono::minutes(15);
  nanoseconds HeartbeatInterval = std::chrono::seconds(60);
  int MaxSendAttempt = 0;
  int MaxPayloadSize = 1048576;
  // Bounds of the spool of file uploads cut short: how long one is kept, and how many bytes of
  // kept files there may be.
  nanoseconds SpoolMaxAge = std::chrono::hours(24 * 7);
  int64_t SpoolMaxSize = int64_t{1} << 30;
  std::string TUFBaseURL;
  nanoseconds DownloadResourceTimeout = std::chrono::minutes(3);
};

struct Autoupdate {
  bool DisableGlobal = false;
  bool DisableForClient = false;
  bool DisableForPlugins = false;
  nanoseconds UpdateInterval = std::chrono::minutes(30);
};

struct OTELEndpoint {
  std::string Host;
  int Port = 443;
  bool DisableTLS = false;
  std::string RootCA;
};

struct OTELPipeline {
  int Port = 4316;
  // The memory the pipeline's limits are shares of, at most (the control group's limit or the
  // machine's memory when lower).
  uint32_t MemoryBudgetMiB = 64;
  // How exports to the endpoint are compressed: "gzip" or "none" (for an endpoint on a fast local
  // network, where gzip would cost the agent more CPU than it saves on the wire).
  std::string ExportCompression = "gzip";
};

struct OTEL {
  OTELEndpoint Endpoint;
  uint32_t MaxSendAttempt = 10;
  OTELPipeline Pipeline;
};

struct REST {
  bool Enable = true;
  std::string Host = "localhost";
  int Port = 2113;
  bool Info = true;
  bool PProf = false;
  bool RuntimeStats = false;
  bool Stats = false;
};

struct Log {
  std::string Dir;
};

// The cloud instance metadata services (host or host:port); the clouds' documented link-local
// address unless a test points it elsewhere.
struct CloudMetadata {
  std::string Address = "169.254.169.254";
};

// The defaults are the member initialisers.
struct Config {
  std::string WorkDir = "$APPDIR";
  struct Connection Connection;
  struct Plugins Plugins;
  struct OrvixService OrvixService;
  struct Autoupdate Autoupdate;
  std::string ConfigPath;  // the file actually read; never taken from the file
  struct OTEL OTEL;
  struct REST REST;
  struct Log Log;
  struct CloudMetadata CloudMetadata;
  std::shared_ptr<ConfigurationStore> Dynamic;
  std::shared_ptr<LocalConfig> Local;

  // Environment of the Orvix host.
  base::Environment Environment() const;
  // (Re)attaches the local configuration found at the path rules.
  void LoadLocalConfiguration(const std::string& work_dir, const std::string& path);
  // Attaches the local configuration at an already resolved path (loading it when it exists).
  void AttachLocalConfiguration(const std::string& path);
};

// Decodes config.yaml's keys over the values already in `config`.
base::Status DecodeConfig(const YAML::Node& node, Config& config);
// Durations of zero or less: those without such a meaning are replaced by their defaults, the
// periodic jobs they switch off are named; each with a warning naming the field.
void NormalizeDurations(Config& config);
// The record as YAML (Dynamic and Local left out).
YAML::Node EncodeConfig(const Config& config);
// The record's text for logs.
std::string ConfigText(const Config& config);

// The SHA-256 (hex) of the record's YAML and whether it differs from `previous` (an empty
// previous checksum always differs).
std::pair<std::string, bool> ChecksumDiff(const Config& config, const std::string& previous);

// Where the program stands: needed to resolve "$APPDIR" and to find config.yaml.
struct ProgramLocation {
  std::string program_dir;     // directory of the program as invoked, absolute
  std::string executable_dir;  // directory of the running executable
};

// Loads every configuration stage in order. The arguments are the command-line values, empty
// when not given.
base::Result<Config> LoadAllConfigs(const ProgramLocation& where, const std::string& work_dir,
                                    const std::string& config_path,
                                    const std::string& dynamic_config_path,
                                    const std::string& local_config_path,
                                    base::EnvLookup env = base::LookupEnv);

struct TUFConfig {
  std::string TUFBaseURL;
  std::string RootJSON;
};
TUFConfig ResolveTUFConfig(const Config& config);

// The paths deployment works with.
class PathsFromConfig {
 public:
  PathsFromConfig(const Config& config, std::string program_dir);
  const std::string& WorkDir() const { return work_dir_; }
  const std::string& LogDir() const { return log_dir_; }
  const std::string& ConfigFile() const { return config_; }
  std::string DynamicConfig() const;
  // The utility program as located for running; empty when it cannot be used.
  std::string UtilBinary() const;
  std::string TempDir() const;
  std::string TempPluginDir(const base::ComponentID& id, const std::string& version) const;
  std::string PluginDir(const base::ComponentID& id, const std::string& version) const;
  std::string TempPluginManifest(const base::ComponentID& id, const std::string& version) const;
  std::string DeployedManifestDir(const base::ComponentID& id, const std::string& version) const;

 private:
  std::string work_dir_;
  std::string log_dir_;
  std::string config_;
  std::string dynamic_config_;
  std::string program_dir_;
};

}  // namespace orvix::config

#endif  // ORVIX_CONFIG_CONFIG_H_
