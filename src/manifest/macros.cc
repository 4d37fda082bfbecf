/*
 * Expands the $-macros of manifest fields for one plugin, and applies that expansion to a
 * profile's preinstallation, installation and starter sections. NewMacroResolver fixes the plugin,
 * instance, version, absolute work directory, port, log directory and installed versions.
 * ResolveInPlace then walks a field's macro list, matching each macro's compiled pattern and
 * caching plain values in the resolver. The Profile methods build one resolver per call and expand
 * each field with its own list. They log expansion failures instead of returning them, and for the
 * two install phases they finish by checking that download targets and unzip directories stay
 * under the allowed roots.
 */
#include "manifest/macros.h"

#include <re2/re2.h>

#include <memory>

#include "base/strings.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "log/logger.h"

namespace orvix::manifest {
namespace {

// One row per macro: the name MacroName returns, the RE2 pattern that finds the macro, and whether
// an optional parenthesised argument may follow; when it may, the pattern's second capture group
// holds that argument.
struct MacroInfo {
  Macro macro;
  std::string_view name;
  std::string_view pattern;
  bool takes_argument;
};

// Info and Pattern index this table by the enum's numeric value, so row i must describe enumerator
// i; inserting or reordering a Macro without doing the same here makes every later lookup return
// the wrong row. The argument pattern needs at least one character from [0-9A-Za-z_.-], so
// "$PLUGIN_DIR()" matches only "$PLUGIN_DIR" and the parentheses stay in the text.
constexpr MacroInfo kMacros[] = {
    {Macro::kTempDir, "$TEMP_DIR", R"(\$TEMP_DIR)", false},
    {Macro::kPluginDir, "$PLUGIN_DIR", R"(\$PLUGIN_DIR(\(([0-9A-Za-z_.-]+)\))?)", true},
    {Macro::kPluginSvcPort, "$PLUGIN_SVC_PORT", R"(\$PLUGIN_SVC_PORT)", false},
    {Macro::kLogsDir, "$LOGS_DIR", R"(\$LOGS_DIR)", false},
    {Macro::kOutboxDir, "$OUTBOX_DIR", R"(\$OUTBOX_DIR)", false},
    {Macro::kPluginStorageDir, "$PLUGIN_STORAGE_DIR",
     R"(\$PLUGIN_STORAGE_DIR(\(([0-9A-Za-z_.-]+)\))?)", true},
    {Macro::kPluginInstanceID, "$PLUGIN_INSTANCE_ID", R"(\$PLUGIN_INSTANCE_ID)", false},
    {Macro::kGlobalStorageDir, "$GLOBAL_STORAGE_DIR", R"(\$GLOBAL_STORAGE_DIR)", false},
    {Macro::kPluginInstanceStorageDir, "$PLUGIN_INSTANCE_STORAGE_DIR",
     R"(\$PLUGIN_INSTANCE_STORAGE_DIR)", false},
    {Macro::kLogLevel, "$LOG_LEVEL", R"(\$LOG_LEVEL)", false},
    {Macro::kSetcap, "$SETCAP", R"(\$SETCAP)", false},
};

const MacroInfo& Info(Macro m) { return kMacros[static_cast<size_t>(m)]; }

// The patterns never change, so they are compiled once for every resolver.
const re2::RE2& Pattern(Macro m) {
  // A function-local static is initialised once, even when first calls run concurrently, and the
  // vector is never deleted, so the references handed out stay valid for the whole run; the vector
  // keeps kMacros' order, so the same index finds the same macro.
  static const auto* patterns = [] {
    auto* out = new std::vector<std::unique_ptr<re2::RE2>>();
    for (const auto& info : kMacros) {
      out->push_back(
          std::make_unique<re2::RE2>(re2::StringPiece(info.pattern.data(), info.pattern.size())));
    }
    return out;
  }();
  return *(*patterns)[static_cast<size_t>(m)];
}

// Maps the logger's level to the word $LOG_LEVEL expands to; panic and fatal share "fatal".
std::string LogLevelWord(log::Level level) {
  switch (level) {
    case log::Level::kPanic:
    case log::Level::kFatal:
      return "fatal";
    case log::Level::kError:
      return "error";
    case log::Level::kWarning:
      return "warn";
    case log::Level::kInfo:
      return "info";
    case log::Level::kDebug:
      return "debug";
    case log::Level::kTrace:
      return "trace";
  }
  return "info";
}

// Profile expansion failures come here rather than going to the caller: one error-level entry that
// carries the plugin ID and the cause.
void LogFailure(const base::ComponentID& plugin_id, const base::Status& status,
                std::string_view message) {
  log::Logger()->WithField("plugin_id", plugin_id.str()).WithError(status.error()).Error(message);
}

}  // namespace

std::string_view MacroName(Macro m) { return Info(m).name; }

// ResolveInPlace walks each list in its own order, so an earlier macro's value is already in the
// text when a later macro's pattern searches it.
const std::vector<Macro> kDownloadTargetMacros = {Macro::kTempDir};
const std::vector<Macro> kExecCommandMacros = {Macro::kTempDir, Macro::kPluginDir,
                                               Macro::kOutboxDir, Macro::kSetcap};
const std::vector<Macro> kExecArgsMacros = {Macro::kTempDir, Macro::kPluginDir, Macro::kOutboxDir};
const std::vector<Macro> kUnzipZipMacros = {Macro::kTempDir};
const std::vector<Macro> kUnzipDirMacros = {Macro::kTempDir, Macro::kPluginDir};
const std::vector<Macro> kStarterDirMacros = {Macro::kPluginDir, Macro::kPluginInstanceID};
const std::vector<Macro> kStarterExeMacros = {Macro::kPluginDir};
const std::vector<Macro> kStarterArgsMacros = {
    Macro::kPluginDir,        Macro::kPluginSvcPort,
    Macro::kLogsDir,          Macro::kOutboxDir,
    Macro::kPluginStorageDir, Macro::kPluginInstanceID,
    Macro::kGlobalStorageDir, Macro::kPluginInstanceStorageDir,
    Macro::kLogLevel};

// Copies everything it is given; only the work directory is transformed, and failing to make it
// absolute is the sole error. The version is stored in its String() form, so "1.2.3-rc.1" appears
// as written in paths.
base::Result<MacroResolver> NewMacroResolver(
    const base::ComponentID& plugin_id, const base::InstanceID& instance_id,
    const semver::Version& version, std::string_view work_dir, const InstalledVersions& installed,
    std::string_view service_port, std::string_view log_dir) {
  ORVIX_ASSIGN_OR_RETURN(std::string abs, core::AbsolutePath(work_dir));
  MacroResolver r;
  r.plugin_id_ = plugin_id;
  r.instance_id_ = instance_id;
  r.version_ = version.String();
  r.work_dir_ = std::move(abs);
  r.service_port_ = std::string(service_port);
  r.log_dir_ = std::string(log_dir);
  r.installed_ = installed;
  return r;
}

// Computes a macro's argument-free value on first request and caches it in values_. The returned
// reference points into the map, and std::map never moves elements on later insertions, so it
// stays valid while the resolver lives. Example with W "/w", plugin "p" and version "1.2.3-rc.1":
// kTempDir gives "/w/temp/p/1.2.3-rc.1".
const std::string& MacroResolver::Value(Macro m) {
  auto it = values_.find(m);
  if (it != values_.end()) return it->second;
  const std::string& w = work_dir_;
  const std::string& id = plugin_id_.str();
  std::string v;
  switch (m) {
    case Macro::kTempDir:
      v = core::JoinPath({core::TempDir(w), id, version_});
      break;
    case Macro::kPluginDir:
      v = core::JoinPath({core::PluginsDir(w), id, version_});
      break;
    case Macro::kPluginSvcPort:
      v = service_port_;
      break;
    case Macro::kLogsDir:
      v = core::PluginsLogDir(w, log_dir_, plugin_id_, instance_id_);
      break;
    case Macro::kOutboxDir:
      v = core::PluginOutboxDir(w, plugin_id_);
      break;
    case Macro::kPluginStorageDir:
      v = core::JoinPath({core::PluginStorageRootDir(w), id});
      break;
    case Macro::kPluginInstanceID:
      v = instance_id_.str();
      break;
    case Macro::kGlobalStorageDir:
      v = core::PluginStorageRootDir(w);
      break;
    case Macro::kPluginInstanceStorageDir:
      v = core::PluginsStorageDir(w, plugin_id_, instance_id_);
      break;
    case Macro::kLogLevel:
      // Read once per resolver, so a later change of the logger's level is not seen by this
      // resolver's $LOG_LEVEL.
      v = LogLevelWord(log::Logger()->level());
      break;
    case Macro::kSetcap:
      v = "set-cap";
      break;
  }
  return values_.emplace(m, std::move(v)).first->second;
}

// Called only for a non-empty argument. $PLUGIN_STORAGE_DIR(X) joins X to the storage root without
// checking it, while $PLUGIN_DIR(X) must parse as a component ID and be in installed_. The parse
// error quotes the whole text being expanded, not just the macro, e.g. "$PLUGIN_DIR(9lives)/bin".
base::Result<std::string> MacroResolver::ValueWithArgument(Macro m, std::string_view text,
                                                           const std::string& arg) {
  if (m == Macro::kPluginStorageDir) {
    return core::JoinPath({core::PluginStorageRootDir(work_dir_), arg});
  }
  // $PLUGIN_DIR(X): the directory of another installed component.
  auto other = base::ComponentID::Parse(arg);
  if (!other) {
    return base::Errorf("could not resolve %q macro for %q plugin: %w", text, plugin_id_.str(),
                        other.error());
  }
  auto it = installed_.find(*other);
  if (it == installed_.end()) return base::Errorf("%q plugin is not installed", arg);
  // The path uses the argument as written plus the version installed for it, e.g. "other" at
  // 2.0.0+b1 gives "/w/plugins/other/2.0.0+b1".
  return core::JoinPath({core::PluginsDir(work_dir_), arg, it->second.String()});
}

base::Status MacroResolver::ResolveInPlace(std::string& text, const std::vector<Macro>& macros) {
  for (Macro m : macros) {
    const re2::RE2& re = Pattern(m);
    re2::StringPiece input(text);
    re2::StringPiece groups[3];
    // The first occurrence is found only to decide the value; groups[2] is the argument capture of
    // the patterns that take an argument.
    if (!re.Match(input, 0, input.size(), re2::RE2::UNANCHORED, groups, 3)) continue;
    std::string value;
    if (Info(m).takes_argument && !groups[2].empty()) {
      auto v = ValueWithArgument(m, text, std::string(groups[2]));
      // Returning here leaves text with the macros before m expanded and m itself untouched.
      if (!v) return v.error();
      value = std::move(v).value();
    } else {
      value = Value(m);
    }
    // Every occurrence, with or without an argument, takes the value of the first.
    std::string out;
    size_t pos = 0;
    // Scans the original text, since input still points at it and out is built separately. The
    // whole match, including any "(X)", becomes value, so "$PLUGIN_STORAGE_DIR
    // $PLUGIN_STORAGE_DIR(x)" becomes "/w/plugin-storage/p /w/plugin-storage/p". Every match is at
    // least the macro name, so pos always advances and the loop ends.
    while (pos <= text.size() &&
           re.Match(input, pos, input.size(), re2::RE2::UNANCHORED, groups, 1)) {
      size_t start = groups[0].data() - input.data();
      out.append(text, pos, start - pos);
      out += value;
      pos = start + groups[0].size();
    }
    // Copies the text after the last match; text is replaced only now, so the next macro searches
    // the expanded result.
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return {};
}

base::Result<std::string> MacroResolver::Resolve(std::string_view text,
                                                 const std::vector<Macro>& macros) {
  std::string out(text);
  ORVIX_RETURN_IF_ERROR(ResolveInPlace(out, macros));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Profile expansion

namespace {

// Prefixes a resolver error with "unable to create macro resolver", so all three Profile methods
// report it the same way.
base::Result<MacroResolver> MakeResolver(const base::ComponentID& plugin_id,
                                         const base::InstanceID& instance_id,
                                         const semver::Version& version, std::string_view work_dir,
                                         const InstalledVersions& installed,
                                         std::string_view service_port, std::string_view log_dir) {
  auto r =
      NewMacroResolver(plugin_id, instance_id, version, work_dir, installed, service_port, log_dir);
  if (!r) return r.error().Wrap("unable to create macro resolver");
  return r;
}

// A failing command is logged and the args are skipped. A failing arg stops the loop, so later
// args stay unexpanded while earlier ones keep their values. Nothing is returned to the caller.
void ResolveExec(MacroResolver& r, ExecAction& exec) {
  if (auto s = r.ResolveInPlace(exec.Command, kExecCommandMacros); !s) {
    return LogFailure(r.PluginID(), s, "Could not resolve macros in exec action section");
  }
  for (auto& arg : exec.Args) {
    if (auto s = r.ResolveInPlace(arg, kExecArgsMacros); !s) {
      return LogFailure(r.PluginID(), s, "Could not resolve macros in args in exec action section");
    }
  }
}

// The directory is expanded only if the zip path succeeded; either failure gives one log entry.
void ResolveUnzip(MacroResolver& r, UnzipAction& unzip) {
  base::Status s = r.ResolveInPlace(unzip.Zip, kUnzipZipMacros);
  if (s) s = r.ResolveInPlace(unzip.Dir, kUnzipDirMacros);
  if (!s) LogFailure(r.PluginID(), s, "Could not resolve macros in unzip action");
}

// The order is directory, binary, arguments, then environment, and the first failure logs and
// abandons every later field.
void ResolveExecutable(MacroResolver& r, ExecutableStarter& e) {
  constexpr std::string_view kStarterFailure = "Could not resolve macros in executable starter";
  // The default comes from the binary before its macros are expanded, so exe
  // "$PLUGIN_DIR/bin/agent" gives directory "$PLUGIN_DIR/bin", which the next step expands; a bare
  // "tool" gives ".".
  if (e.Directory.empty()) e.Directory = core::DirPath(e.Binary);
  if (auto s = r.ResolveInPlace(e.Directory, kStarterDirMacros); !s) {
    return LogFailure(r.PluginID(), s, kStarterFailure);
  }
  if (auto s = r.ResolveInPlace(e.Binary, kStarterExeMacros); !s) {
    return LogFailure(r.PluginID(), s, kStarterFailure);
  }
  // A relative binary is taken relative to the expanded directory and made absolute; if that
  // fails, only a warning is logged and the relative binary is kept. An empty binary is left as it
  // is.
  if (!e.Binary.empty() && e.Binary[0] != '/') {
    auto abs = core::AbsolutePath(core::JoinPath({e.Directory, e.Binary}));
    if (abs) {
      e.Binary = std::move(abs).value();
    } else {
      log::Logger()->WithError(abs.error()).Warn("Unable to get absolute path to " + e.Binary);
    }
  }
  for (auto& arg : e.Arguments) {
    if (auto s = r.ResolveInPlace(arg, kStarterArgsMacros); !s) {
      return LogFailure(r.PluginID(), s,
                        "Could not resolve macros in arguments in executable starter");
    }
  }
  for (auto& env : e.EnvironmentVariables) {
    if (auto s = r.ResolveInPlace(env, kStarterArgsMacros); !s) {
      return LogFailure(r.PluginID(), s,
                        "Could not resolve macros in environmental variables in executable "
                        "starter");
    }
  }
}

// The plugin's temp tree without the version, e.g. "/w/temp/p", so a target in the temp directory
// of any version passes validation.
std::string TempRoot(const MacroResolver& r) {
  return core::JoinPath({core::TempDir(r.WorkDir()), r.PluginID().str()});
}

}  // namespace

// Only executable starters are expanded; the status fails only when the resolver cannot be made,
// since expansion errors are only logged.
base::Status Profile::ResolveStarters(const base::ComponentID& plugin_id,
                                      const base::InstanceID& instance_id,
                                      const semver::Version& version, std::string_view work_dir,
                                      std::string_view service_port, std::string_view log_dir,
                                      const InstalledVersions& installed) {
  ORVIX_ASSIGN_OR_RETURN(MacroResolver r, MakeResolver(plugin_id, instance_id, version, work_dir,
                                                       installed, service_port, log_dir));
  for (auto& starter : Starters) {
    if (starter.Executable) ResolveExecutable(r, *starter.Executable);
  }
  return {};
}

base::Status Profile::ResolvePreinstallation(
    const base::ComponentID& plugin_id, const base::InstanceID& instance_id,
    const semver::Version& version, std::string_view work_dir, std::string_view service_port,
    std::string_view log_dir, const InstalledVersions& installed) {
  ORVIX_ASSIGN_OR_RETURN(MacroResolver r, MakeResolver(plugin_id, instance_id, version, work_dir,
                                                       installed, service_port, log_dir));
  for (auto& step : Preinstallation) {
    if (step.Download) {
      // A failed target is logged and kept as far as it got; the path validation below still
      // checks it.
      if (auto s = r.ResolveInPlace(step.Download->Target, kDownloadTargetMacros); !s) {
        LogFailure(plugin_id, s, "Could not parse macros in download section");
      }
    }
    if (step.Exec) ResolveExec(r, *step.Exec);
  }
  // The returned status comes from path validation alone: a download target outside TempRoot fails
  // it even when its macros expanded.
  return ValidatePreinstallationPaths(Preinstallation, TempRoot(r), core::PluginsDir(r.WorkDir()))
      .ToStatus();
}

base::Status Profile::ResolveInstallation(const base::ComponentID& plugin_id,
                                          const base::InstanceID& instance_id,
                                          const semver::Version& version, std::string_view work_dir,
                                          std::string_view service_port, std::string_view log_dir,
                                          const InstalledVersions& installed) {
  ORVIX_ASSIGN_OR_RETURN(MacroResolver r, MakeResolver(plugin_id, instance_id, version, work_dir,
                                                       installed, service_port, log_dir));
  for (auto& step : Installation) {
    if (step.Exec) ResolveExec(r, *step.Exec);
    if (step.Unzip) ResolveUnzip(r, *step.Unzip);
  }
  // Unzip directories must lie under the plugin's temp tree or the plugins directory; a directory
  // left unexpanded by a failure is checked as it stands.
  return ValidateInstallationPaths(Installation, TempRoot(r), core::PluginsDir(r.WorkDir()))
      .ToStatus();
}

core::ErrDisallowedPaths ValidatePreinstallationPaths(const std::vector<Preinstallation>& steps,
                                                      std::string_view temp_root,
                                                      std::string_view /*plugins_root*/) {
  core::ErrDisallowedPaths errs;
  // Download targets may lie only under temp_root; one entry is added per offending target, in
  // step order.
  std::vector<std::string> roots = {std::string(temp_root)};
  for (const auto& step : steps) {
    if (!step.Download) continue;
    const std::string& target = step.Download->Target;
    if (!core::WithinAllowedPaths(target, roots)) {
      errs.Add(core::ErrDisallowedPath{
          .source = "download.target", .path = target, .expected_roots = roots});
    }
  }
  return errs;
}

core::ErrDisallowedPaths ValidateInstallationPaths(const std::vector<Installation>& steps,
                                                   std::string_view temp_root,
                                                   std::string_view plugins_root) {
  core::ErrDisallowedPaths errs;
  std::vector<std::string> roots = {std::string(temp_root), std::string(plugins_root)};
  for (const auto& step : steps) {
    // Steps without an unzip action, or with an empty directory, are skipped; the zip path is
    // never checked.
    if (!step.Unzip || step.Unzip->Dir.empty()) continue;
    const std::string& dir = step.Unzip->Dir;
    if (!core::WithinAllowedPaths(dir, roots)) {
      errs.Add(
          core::ErrDisallowedPath{.source = "unzip.dir", .path = dir, .expected_roots = roots});
    }
  }
  return errs;
}

}  // namespace orvix::manifest
