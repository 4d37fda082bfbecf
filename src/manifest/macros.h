// Macros in manifest paths and commands, expanded for one plugin (instance) at a time.
//
//   auto r = manifest::NewMacroResolver(id, instance, version, work_dir, installed, "", log_dir);
//   auto text = r->Resolve("$TEMP_DIR/pkg.zip", {manifest::Macro::kTempDir});
//
// Values (W is the absolute work directory):
//   $TEMP_DIR                     W/temp/PLUGINID/VERSION
//   $PLUGIN_DIR                   W/plugins/PLUGINID/VERSION
//   $PLUGIN_DIR(X)                W/plugins/X/VERSION-OF-X; X must be an installed component
//   $PLUGIN_SVC_PORT              the plugin service port
//   $LOGS_DIR                     LOGDIR/plugins/PLUGINID/INSTANCEID (LOGDIR: the log
//                                 directory, or W/log when none is configured)
//   $OUTBOX_DIR                   W/outbox/PLUGINID
//   $PLUGIN_STORAGE_DIR           W/plugin-storage/PLUGINID
//   $PLUGIN_STORAGE_DIR(X)        W/plugin-storage/X
//   $PLUGIN_INSTANCE_ID           the instance identifier
//   $GLOBAL_STORAGE_DIR           W/plugin-storage
//   $PLUGIN_INSTANCE_STORAGE_DIR  W/plugin-storage/PLUGINID/INSTANCEID
//   $LOG_LEVEL                    the logger's level: "fatal" (also for panic), "error", "warn",
//                                 "info", "debug", "trace"
//   $SETCAP                       "set-cap", the utility's command that sets file capabilities
// Versions are written in canonical form.
//
// Which macros each field takes, in expansion order:
//   download target    $TEMP_DIR
//   exec command       $TEMP_DIR $PLUGIN_DIR $OUTBOX_DIR $SETCAP
//   exec args          $TEMP_DIR $PLUGIN_DIR $OUTBOX_DIR
//   unzip zip          $TEMP_DIR
//   unzip dir          $TEMP_DIR $PLUGIN_DIR
//   starter dir        $PLUGIN_DIR $PLUGIN_INSTANCE_ID
//   starter exe        $PLUGIN_DIR
//   starter args, env  $PLUGIN_DIR $PLUGIN_SVC_PORT $LOGS_DIR $OUTBOX_DIR $PLUGIN_STORAGE_DIR
//                      $PLUGIN_INSTANCE_ID $GLOBAL_STORAGE_DIR $PLUGIN_INSTANCE_STORAGE_DIR
//                      $LOG_LEVEL
#ifndef ORVIX_MANIFEST_MACROS_H_
#define ORVIX_MANIFEST_MACROS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ids.h"
#include "base/status.h"
#include "manifest/manifest.h"
#include "semver/semver.h"

namespace orvix::manifest {

enum class Macro {
  kTempDir,
  kPluginDir,
  kPluginSvcPort,
  kLogsDir,
  kOutboxDir,
  kPluginStorageDir,
  kPluginInstanceID,
  kGlobalStorageDir,
  kPluginInstanceStorageDir,
  kLogLevel,
  kSetcap,
};

// "$TEMP_DIR" and so on.
std::string_view MacroName(Macro m);

// The macro lists of the fields (table above).
extern const std::vector<Macro> kDownloadTargetMacros;
extern const std::vector<Macro> kExecCommandMacros;
extern const std::vector<Macro> kExecArgsMacros;
extern const std::vector<Macro> kUnzipZipMacros;
extern const std::vector<Macro> kUnzipDirMacros;
extern const std::vector<Macro> kStarterDirMacros;
extern const std::vector<Macro> kStarterExeMacros;
extern const std::vector<Macro> kStarterArgsMacros;  // also for env

// Expands macros for one plugin; values and patterns are computed on first use. Not for
// sharing between threads; made per expansion, never stored.
class MacroResolver {
 public:
  // Walks `macros` in order; for each one found in the current text, every occurrence (with or
  // without an argument) is replaced by the value the first occurrence gives. Fails with
  // "could not resolve %q macro for %q plugin: %w" (an argument that is not a component
  // identifier) or "%q plugin is not installed".
  base::Result<std::string> Resolve(std::string_view text, const std::vector<Macro>& macros);
  // The same in place; on failure `text` holds what was expanded before the failing macro.
  base::Status ResolveInPlace(std::string& text, const std::vector<Macro>& macros);

  const std::string& WorkDir() const { return work_dir_; }
  const base::ComponentID& PluginID() const { return plugin_id_; }

 private:
  friend base::Result<MacroResolver> NewMacroResolver(const base::ComponentID&,
                                                      const base::InstanceID&,
                                                      const semver::Version&, std::string_view,
                                                      const InstalledVersions&, std::string_view,
                                                      std::string_view);
  MacroResolver() = default;

  const std::string& Value(Macro m);
  base::Result<std::string> ValueWithArgument(Macro m, std::string_view text,
                                              const std::string& arg);

  base::ComponentID plugin_id_;
  base::InstanceID instance_id_;
  std::string version_;   // canonical
  std::string work_dir_;  // absolute
  std::string service_port_;
  std::string log_dir_;
  InstalledVersions installed_;
  std::map<Macro, std::string> values_;
};

// Makes the work directory absolute; fails with the cause of that (the Profile methods report
// it as "unable to create macro resolver: <cause>").
base::Result<MacroResolver> NewMacroResolver(
    const base::ComponentID& plugin_id, const base::InstanceID& instance_id,
    const semver::Version& version, std::string_view work_dir, const InstalledVersions& installed,
    std::string_view service_port, std::string_view log_dir);

}  // namespace orvix::manifest

#endif  // ORVIX_MANIFEST_MACROS_H_
