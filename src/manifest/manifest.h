// Plugin manifests: the YAML document that describes a deployable component (each plugin and
// the agent itself), its host profiles, their installation steps and starters.
//
//   auto m = manifest::Parse(bytes);                          // strict
//   auto profiles = manifest::ResolveProfiles(*m, manifest::GetSystemAttributes(facts));
//   profiles[0].ResolveInstallation(id, {}, *m->Version, work_dir, "", log_dir, installed);
//
// Decoding is strict: an unknown or duplicated key anywhere is an error, and no partial manifest
// is returned. Text fields take any scalar as written (`name: 1.0` is "1.0"); booleans must be
// plain true/false (yes/no/on/off are accepted too); a null leaves a field empty.
#ifndef ORVIX_MANIFEST_MANIFEST_H_
#define ORVIX_MANIFEST_MANIFEST_H_

#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/status.h"
#include "core/command.h"
#include "core/pathsafety.h"
#include "semver/semver.h"

namespace orvix::manifest {

// Versions of the installed components, for `$PLUGIN_DIR(other)`.
using InstalledVersions = std::map<base::ComponentID, semver::Version>;

// Host attributes profiles are chosen by: "os", "arch", "pkgmgr", "service-manager".
using Attributes = std::map<std::string, std::string>;

// A value of the constraints section as the YAML wrote it. Scalars keep their text; a plain
// scalar that reads as a number, boolean or null is not a string (`os: 1` never matches), a
// quoted one is. Mapping keys must be strings.
struct ConstraintValue {
  enum class Kind { kNull, kString, kOther, kList, kMap };
  Kind kind = Kind::kNull;
  std::string text;                                              // kString, kOther (as written)
  std::vector<ConstraintValue> items;                            // kList
  std::vector<std::pair<std::string, ConstraintValue>> entries;  // kMap, in document order

  bool operator==(const ConstraintValue&) const = default;
};

// Host conditions of a profile: a mapping of attribute names and the operators "all", "any"
// and "none" (see Holds).
struct Constraints {
  std::vector<std::pair<std::string, ConstraintValue>> entries;  // in document order

  bool empty() const { return entries.empty(); }
  // The top level in conjunction mode from true (so no constraints always hold). "all" is the
  // conjunction of its entries, "any" their disjunction, "none" the negated conjunction; an
  // operator whose value is not a non-empty mapping is an empty group ("all" true, "any" and
  // "none" false). Any other key names an attribute (absent ones read as ""): a string must
  // equal it, each element of a list is compared and folded in the current mode, any other
  // value is false.
  bool Holds(const Attributes& attributes) const;
  bool operator==(const Constraints&) const = default;
};

struct Download {
  std::string Target;    // local file; must end up under W/temp/PLUGINID
  std::string URL;       // optional http(s) URL to fetch instead of the repository
  std::string Artifact;  // repository target name
  bool operator==(const Download&) const = default;
};

struct ExecAction {
  std::string Command;
  std::vector<std::string> Args;
  bool Elevated = false;  // run through the privileged utility program
  bool operator==(const ExecAction&) const = default;
};

struct UnzipAction {
  std::string Zip;
  std::string Dir;  // must end up under W/temp/PLUGINID or W/plugins
  bool operator==(const UnzipAction&) const = default;
};

// Exactly one of the two is set.
struct Preinstallation {
  std::optional<manifest::Download> Download;
  std::optional<ExecAction> Exec;
  bool operator==(const Preinstallation&) const = default;
};

// Exactly one of the two is set.
struct Installation {
  std::optional<ExecAction> Exec;
  std::optional<UnzipAction> Unzip;
  bool operator==(const Installation&) const = default;
};

struct Dependency {
  base::ComponentID ID;
  semver::Constraint Version;  // only "*" is accepted
  bool ForceStop = false;
  bool operator==(const Dependency& o) const {
    return ID == o.ID && Version.String() == o.Version.String() && ForceStop == o.ForceStop;
  }
};

enum class Watchdog { kProcess, kHealth };
// "process", "health"; "" for a value of another kind.
std::string_view WatchdogType(Watchdog w);

struct ExecutableStarter {
  std::string Binary;  // exe
  std::vector<std::string> Arguments;
  std::string Directory;  // defaults to the directory of Binary when macros are expanded
  std::vector<std::string> EnvironmentVariables;  // NAME=value, after the agent's own
  std::string Certificates;                       // "stdio" is the only value acted upon
  std::vector<Watchdog> Watchdogs;

  // The process to start: Binary with Arguments in Directory, environment = the agent's
  // environment followed by EnvironmentVariables, output lines to the given handlers.
  core::Command Command(core::LineHandler stdout_handler = nullptr,
                        core::LineHandler stderr_handler = nullptr) const;
  bool HasProcessWatchdog() const;
  bool HasHealthWatchdog() const;
  bool operator==(const ExecutableStarter&) const = default;
};

// A starter without `executable` is of a type the runtime does not know.
struct Starter {
  std::optional<ExecutableStarter> Executable;
  bool operator==(const Starter&) const = default;
};

struct Profile {
  std::string Name;
  manifest::Constraints Constraints;
  std::vector<manifest::Preinstallation> Preinstallation;
  std::vector<Dependency> Dependencies;
  std::vector<manifest::Installation> Installation;
  std::vector<Starter> Starters;

  // Macro expansion in place (see macros.h for the macros of each field). A macro that cannot
  // be expanded is logged and the field keeps what was expanded so far, later fields of the
  // same step or starter stay as they were. Each call makes its own resolver and fails only
  // when the work directory cannot be made absolute.
  base::Status ResolveStarters(const base::ComponentID& plugin_id,
                               const base::InstanceID& instance_id, const semver::Version& version,
                               std::string_view work_dir, std::string_view service_port,
                               std::string_view log_dir, const InstalledVersions& installed);
  // Also checks the download targets (under W/temp/PLUGINID); the error lists every
  // offending path (core::ErrDisallowedPaths text). Steps are expanded with an empty instance
  // identifier and service port by convention; the values given are used as they are.
  base::Status ResolvePreinstallation(const base::ComponentID& plugin_id,
                                      const base::InstanceID& instance_id,
                                      const semver::Version& version, std::string_view work_dir,
                                      std::string_view service_port, std::string_view log_dir,
                                      const InstalledVersions& installed);
  // Also checks the non-empty unzip directories (under W/temp/PLUGINID or W/plugins).
  base::Status ResolveInstallation(const base::ComponentID& plugin_id,
                                   const base::InstanceID& instance_id,
                                   const semver::Version& version, std::string_view work_dir,
                                   std::string_view service_port, std::string_view log_dir,
                                   const InstalledVersions& installed);

  bool operator==(const Profile&) const = default;
};

struct Manifest {
  std::string SchemaVersion;
  base::ComponentID ID;  // empty when the document has none
  std::string DisplayName;
  std::optional<semver::Version> Version;  // always set on a parsed manifest
  std::vector<std::string> SubscribeMessageTopics;
  std::vector<Profile> Profiles;

  // Build metadata of the version counts here (unlike version precedence).
  bool operator==(const Manifest& o) const;
};

// Strict decoding of UTF-8 text (invalid UTF-8 and raw control characters are refused; escapes
// in quoted scalars are fine). Besides YAML and type errors ("yaml: line %d: ..."), fails with
// "parsing version from string %v: %w", "profiles section cannot be empty" (absent or null),
// "invalid manifest format" (a step that is not a mapping with exactly one known key),
// "download URL scheme is not http or https" (also "parse %q: invalid URI for request" and
// "download URL %q has no host"), "parsing version %v: %w" and
// "only '*' dependency version is supported" (dependency versions), "invalid watchdog type: %v",
// "invalid id %s: invalid ID", "constraints: keys must be strings".
base::Result<Manifest> Parse(std::string_view bytes);

// The YAML text, keys in the order they are read; empty optional parts are left out. Fails with
// "manifest version is missing" and "unknown watchdog type: %v".
base::Result<std::string> Marshal(const Manifest& m);

// A deep copy through Marshal and Parse; "failed to clone manifest: <cause>".
base::Result<Manifest> Clone(const Manifest& m);

// The profiles whose constraints hold, in manifest order.
std::vector<Profile> ResolveProfiles(const Manifest& m, const Attributes& attributes);

// The first matching profile and how many matched.
struct ProfileMatch {
  std::optional<Profile> profile;
  size_t count = 0;
};
ProfileMatch ResolveProfile(const Manifest& m, const Attributes& attributes);

// "os" ("linux"), "arch" (the build's processor architecture: "amd64", "arm64", ...),
// "pkgmgr" ("rpm", "dpkg" or "unknown") and "service-manager" ("systemd", "init" or "none").
Attributes GetSystemAttributes(std::string_view pkgmgr, std::string_view service_manager);
// The same from anything answering PkgMgr() and ServiceManager(), such as host::SystemFacts.
template <typename HostFacts>
requires requires(const HostFacts& f) {
  { f.PkgMgr() } -> std::convertible_to<std::string_view>;
  { f.ServiceManager() } -> std::convertible_to<std::string_view>;
}
Attributes GetSystemAttributes(const HostFacts& facts) {
  return GetSystemAttributes(facts.PkgMgr(), facts.ServiceManager());
}

// The processor architecture of this build in the manifests' words ("amd64", "arm64", "386",
// "arm", "ppc64le", "s390x", "riscv64").
std::string_view BuildArch();

// SHA-256 of command + " " + the arguments joined by " ", as 64 lowercase hex digits. Taken over
// the expanded command, so privileged steps are authorised for exactly what runs.
std::string HashCmd(const ExecAction& action);

// Path checks after expansion; the roots are W/temp/PLUGINID and W/plugins.
core::ErrDisallowedPaths ValidatePreinstallationPaths(const std::vector<Preinstallation>& steps,
                                                      std::string_view temp_root,
                                                      std::string_view plugins_root);
core::ErrDisallowedPaths ValidateInstallationPaths(const std::vector<Installation>& steps,
                                                   std::string_view temp_root,
                                                   std::string_view plugins_root);

}  // namespace orvix::manifest

#endif  // ORVIX_MANIFEST_MANIFEST_H_
