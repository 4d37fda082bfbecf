// Where the agent and its companion programs keep their files. Every path is derived from a few
// roots handed in by the caller: the program directory, the executable directory, the working
// directory w and the log directory.
#ifndef ORVIX_CORE_PATHS_H_
#define ORVIX_CORE_PATHS_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/ids.h"
#include "base/status.h"

namespace orvix::core {

inline constexpr std::string_view kConfigFileName = "config.yaml";
inline constexpr std::string_view kDynamicConfigFileName = "dynamic_config.yaml";
inline constexpr std::string_view kLocalConfigFileName = "local_config.yaml";
inline constexpr std::string_view kSyncConfigurationResultFileName =
    "sync_configuration_result.json";
inline constexpr std::string_view kClientIDFileName = "orvixclientid";
inline constexpr std::string_view kDeactivationFileName = "deactivation";
inline constexpr std::string_view kUtilBinaryName = "orvixclient-util";

// Directories below w (and below the log directory for plugin logs).
inline constexpr std::string_view kTempDirName = "temp";
inline constexpr std::string_view kPluginsDirName = "plugins";
inline constexpr std::string_view kInstalledManifestsDirName = "manifests/installed";
inline constexpr std::string_view kOutboxDirName = "outbox";
inline constexpr std::string_view kLogDirName = "log";
inline constexpr std::string_view kPluginStorageDirName = "plugin-storage";
inline constexpr std::string_view kPluginLogsDirName = "plugins";

// Stands for the program directory in the configured working directory.
inline constexpr std::string_view kAppDirPlaceholder = "$APPDIR";
// Overrides every other source of the local configuration file's path.
inline constexpr std::string_view kLocalConfigPathEnv = "ORVIX_LOCAL_CONFIGURATION_FILE_PATH";

// The directory of the program's path as invoked (argv[0]), made absolute. Failing this the
// program cannot locate its companions and should stop.
base::Result<std::string> ProgramDir(std::string_view argv0);

// The directory of the running executable with symbolic links resolved; "." when it cannot be
// determined.
std::string ExecutableDir();
// The same for the executable named by `link` (a link such as /proc/self/exe, or any path).
std::string ExecutableDirOf(const std::string& link);

// The given path when non-empty; else config.yaml beside the executable when it exists; else
// config.yaml in w (relative to the current directory when w is empty).
std::string ConfigPath(std::string_view work_dir, std::string_view given,
                       std::string_view executable_dir);

// ORVIX_LOCAL_CONFIGURATION_FILE_PATH when non-empty; else the given path when non-empty; else
// local_config.yaml in w.
std::string LocalConfigPath(std::string_view work_dir, std::string_view given,
                            const base::EnvLookup& env);
std::string LocalConfigPath(std::string_view work_dir, std::string_view given);

// The given path when non-empty; else dynamic_config.yaml in w.
std::string DynamicConfigPath(std::string_view work_dir, std::string_view given);

// The directory holding the dynamic configuration file (and the secret storage).
std::string DynamicConfigDir(std::string_view file_path);

// The configured working directory with every "$APPDIR" replaced by the program directory, made
// absolute. Fails with "get absolute path for %s: %s".
base::Result<std::string> AbsoluteWorkDir(std::string_view work_dir, std::string_view program_dir);

// Absolute paths of the client-identifier file and the deactivation marker in w.
base::Result<std::string> ORVIXClientIDPath(std::string_view work_dir);
base::Result<std::string> ORVIXDeactivationFilePath(std::string_view work_dir);

// w/sync_configuration_result.json.
std::string SyncConfigurationResultPath(std::string_view work_dir);

// (log directory, or w/log when empty)/plugins/<plugin id>/<instance id>.
std::string PluginsLogDir(std::string_view work_dir, std::string_view log_dir,
                          const base::ComponentID& plugin_id, const base::InstanceID& instance_id);
// w/outbox/<plugin id>.
std::string PluginOutboxDir(std::string_view work_dir, const base::ComponentID& plugin_id);
// w/plugin-storage/<plugin id>/<instance id>.
std::string PluginsStorageDir(std::string_view work_dir, const base::ComponentID& plugin_id,
                              const base::InstanceID& instance_id);
// The log directory, or w/log when empty.
std::string ORVIXClientLogDir(std::string_view work_dir, std::string_view log_dir);
// w/outbox.
std::string ORVIXClientOutboxDir(std::string_view work_dir);

// Roots of the directory tree below w.
std::string TempDir(std::string_view work_dir);
std::string PluginsDir(std::string_view work_dir);
std::string InstalledManifestsDir(std::string_view work_dir);
std::string PluginStorageRootDir(std::string_view work_dir);

}  // namespace orvix::core

#endif  // ORVIX_CORE_PATHS_H_
