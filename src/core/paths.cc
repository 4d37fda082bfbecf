/*
 * Derives the agent's file and directory locations from a few roots. Most getters JoinPath a fixed
 * name onto the working directory, so an empty work dir yields a path relative to the current
 * directory. Getters returning Result go through Absolute, which puts "get absolute path for
 * <path>" before the cause. The configuration lookups apply an order of precedence: the
 * environment variable (local configuration only), then an explicit path, then the executable
 * directory (main configuration only), then the working directory.
 */
#include "core/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/strings.h"
#include "core/filepath.h"

namespace orvix::core {

namespace {

// Both getters of absolute file paths share the error text of AbsoluteWorkDir.
base::Result<std::string> Absolute(const std::string& path) {
  auto abs = AbsolutePath(path);
  if (!abs) {
    const base::Error& err = abs.error();
    // The message holds the path as given plus the cause's text.
    return err.WrapAs(base::Sprintf("get absolute path for %s: %s", path, err.Text()));
  }
  return abs;
}

}  // namespace

// "bin/agent" gives "bin", made absolute against the current directory; a bare "agent" gives ".",
// which becomes the current directory.
base::Result<std::string> ProgramDir(std::string_view argv0) { return Absolute(DirPath(argv0)); }

std::string ExecutableDir() { return ExecutableDirOf("/proc/self/exe"); }

std::string ExecutableDirOf(const std::string& link) {
  // realpath with a null buffer allocates the result, which std::free releases.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr),
                                                       &std::free);
  // A failed resolution yields "." rather than an error.
  if (!resolved) return ".";
  return DirPath(resolved.get());
}

std::string ConfigPath(std::string_view work_dir, std::string_view given,
                       std::string_view executable_dir) {
  if (!given.empty()) return std::string(given);
  std::string beside = JoinPath({executable_dir, kConfigFileName});
  struct stat st;
  // Any existing entry counts here, since only stat's success is checked.
  if (::stat(beside.c_str(), &st) == 0) return beside;
  // With an empty work_dir this is just "config.yaml".
  return JoinPath({work_dir, kConfigFileName});
}

std::string LocalConfigPath(std::string_view work_dir, std::string_view given,
                            const base::EnvLookup& env) {
  // A variable set to the empty string counts as unset.
  if (auto from_env = env(std::string(kLocalConfigPathEnv)); from_env && !from_env->empty()) {
    return *from_env;
  }
  if (!given.empty()) return std::string(given);
  return JoinPath({work_dir, kLocalConfigFileName});
}

std::string LocalConfigPath(std::string_view work_dir, std::string_view given) {
  return LocalConfigPath(work_dir, given, base::LookupEnv);
}

std::string DynamicConfigPath(std::string_view work_dir, std::string_view given) {
  if (!given.empty()) return std::string(given);
  return JoinPath({work_dir, kDynamicConfigFileName});
}

std::string DynamicConfigDir(std::string_view file_path) { return DirPath(file_path); }

base::Result<std::string> AbsoluteWorkDir(std::string_view work_dir, std::string_view program_dir) {
  std::string expanded;
  size_t pos = 0;
  while (true) {
    // Every occurrence is replaced: "$APPDIR/data" with program dir "/opt/a" becomes
    // "/opt/a/data".
    size_t hit = work_dir.find(kAppDirPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    expanded.append(work_dir.substr(pos, hit - pos)).append(program_dir);
    // Scanning resumes after the placeholder in the input, so text inserted from program_dir is
    // never rescanned.
    pos = hit + kAppDirPlaceholder.size();
  }
  // Whatever follows the last placeholder, or the whole input when there is none, is appended.
  expanded.append(work_dir.substr(pos));
  return Absolute(expanded);
}

base::Result<std::string> ORVIXClientIDPath(std::string_view work_dir) {
  return Absolute(JoinPath({work_dir, kClientIDFileName}));
}

base::Result<std::string> ORVIXDeactivationFilePath(std::string_view work_dir) {
  return Absolute(JoinPath({work_dir, kDeactivationFileName}));
}

std::string SyncConfigurationResultPath(std::string_view work_dir) {
  return JoinPath({work_dir, kSyncConfigurationResultFileName});
}

std::string PluginsLogDir(std::string_view work_dir, std::string_view log_dir,
                          const base::ComponentID& plugin_id, const base::InstanceID& instance_id) {
  // An empty instance id is skipped by JoinPath, so the result ends at the plugin's directory.
  return JoinPath({ORVIXClientLogDir(work_dir, log_dir), kPluginLogsDirName, plugin_id.str(),
                   instance_id.str()});
}

std::string PluginOutboxDir(std::string_view work_dir, const base::ComponentID& plugin_id) {
  return JoinPath({work_dir, kOutboxDirName, plugin_id.str()});
}

std::string PluginsStorageDir(std::string_view work_dir, const base::ComponentID& plugin_id,
                              const base::InstanceID& instance_id) {
  return JoinPath({work_dir, kPluginStorageDirName, plugin_id.str(), instance_id.str()});
}

std::string ORVIXClientLogDir(std::string_view work_dir, std::string_view log_dir) {
  // A given log directory is returned as is, neither cleaned nor joined to w.
  if (!log_dir.empty()) return std::string(log_dir);
  return JoinPath({work_dir, kLogDirName});
}

std::string ORVIXClientOutboxDir(std::string_view work_dir) {
  return JoinPath({work_dir, kOutboxDirName});
}

std::string TempDir(std::string_view work_dir) { return JoinPath({work_dir, kTempDirName}); }

std::string PluginsDir(std::string_view work_dir) { return JoinPath({work_dir, kPluginsDirName}); }

std::string InstalledManifestsDir(std::string_view work_dir) {
  return JoinPath({work_dir, kInstalledManifestsDirName});
}

std::string PluginStorageRootDir(std::string_view work_dir) {
  return JoinPath({work_dir, kPluginStorageDirName});
}

}  // namespace orvix::core
