// "run-elevated" and "set-cap": a privileged step of a plugin's signed manifest, run for the
// agent as root.
//
// The agent names the step only by plugin, version and command hash; the utility fetches that
// manifest from the repository itself and acts on an elevated step whose hash matches. The
// step's files live in the work directory, which belongs to the caller (and which the caller
// even names), so the utility never acts on them: every path below the work directory that the
// matched step names is mapped to the signed content it came from (a download target to its
// artifact, a file below an unpacking directory to that entry of the archive), which the
// utility fetches and verifies again into a fresh root-only directory. The step runs on those
// copies, as full root, with a fixed environment. "set-cap" puts a root-owned copy of the signed
// bytes, carrying the capability, in place of the file the caller named.
#ifndef ORVIXCLIENT_UTIL_ELEVATED_H_
#define ORVIXCLIENT_UTIL_ELEVATED_H_

#include <sys/types.h>

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "manifest/manifest.h"

namespace orvix::utilcmd {

inline constexpr char kAllowedCapability[] = "cap_net_raw+ep";
// What a privileged step sees of the world.
inline constexpr char kStepPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";
inline constexpr const char* kStepEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "HOME=/root", "LANG=C"};

struct ElevatedOptions {
  bool set_cap = false;
  bool any_flag = false;  // whether any option was given at all
  std::string config_file;
  std::string dynamic_config;
  std::string local_config;
  std::string plugin_name;
  std::string version;
  std::string cmd_hash;
  std::string work_dir;
  std::string log_dir;
  std::string path;        // set-cap
  std::string capability;  // set-cap
};

// The checks made before anything is read or fetched: "no flags have been set",
// "work-dir flag cannot be empty", and for set-cap "%q capability is not available to use" and
// the status error of "-path" (looked up with the caller's rights, never through a link).
base::Status CheckElevatedOptions(const ElevatedOptions& options);

// The whole command: find the step, fetch its signed files, run it or set the capability.
base::Status RunElevated(const ElevatedOptions& options);

// While it lives, files are opened with the real user's and group's rights (the caller's);
// the effective ids are restored when it ends. Supplementary groups stay the caller's anyway.
class AsCaller {
 public:
  AsCaller();
  // The same with the given identity (for a root caller acting for another user).
  AsCaller(uid_t uid, gid_t gid);
  ~AsCaller();
  AsCaller(const AsCaller&) = delete;
  AsCaller& operator=(const AsCaller&) = delete;

 private:
  uid_t euid_;
  gid_t egid_;
};

// The configuration the caller names (paths already absolute), read with the caller's rights,
// or with those of `as` (user, group) for a root caller acting for that user.
base::Result<config::Config> LoadCallerConfig(
    const std::string& work_dir, const std::string& config_file, const std::string& dynamic_config,
    const std::string& local_config, std::optional<std::pair<uid_t, gid_t>> as = std::nullopt);

// A fresh directory that only root can reach (mkdtemp of `prefix` + "XXXXXX" in a directory
// others cannot rename entries of, such as /tmp), removed with everything in it when the
// object goes.
class RootOnlyDir {
 public:
  static base::Result<std::unique_ptr<RootOnlyDir>> Make(const std::string& prefix);
  ~RootOnlyDir();
  RootOnlyDir(const RootOnlyDir&) = delete;
  RootOnlyDir& operator=(const RootOnlyDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit RootOnlyDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Free bytes for an unprivileged writer of the file system holding `path`.
base::Result<uint64_t> FreeSpace(const std::string& path);

// Where a step stands in its profile: preinstallation (0) or installation (1), and its index.
// The writes of a dependency stand before them all (-2 and -1).
struct StepPosition {
  int section = 0;
  size_t index = 0;
  auto operator<=>(const StepPosition&) const = default;
};

// A step that puts files below the work directory: a download (its target) or an unpacking
// (its directory, from an archive).
struct Write {
  StepPosition at;
  bool unzip = false;
  std::string rel;  // target or directory, relative to the work directory
  std::string zip;  // unpacking: the archive, as expanded
  manifest::Download download;
};

// The downloads and unpackings of an expanded profile, in the order they run; steps whose paths
// lie outside the work directory write nothing the utility maps.
std::vector<Write> WritesOf(const manifest::Profile& expanded, const std::string& work_dir);

// A path below the work directory named by a step: in which text (0 the command, then each
// argument), where it begins and how long it is. It runs from a mention of the work directory
// to the first blank, quote or shell operator, or to the end of the text.
struct NamedPath {
  size_t text = 0;
  size_t offset = 0;
  size_t length = 0;
  std::string rel;
};
// Every path below `work_dir` that the step names, in text order. A name that climbs out
// again, or that is the work directory itself, fails with "elevated step names %s, which is
// not signed repository content".
base::Result<std::vector<NamedPath>> NamedWorkPaths(const manifest::ExecAction& step,
                                                    const std::string& work_dir);

// A component's profile as its signed manifest of that version gives it for this host, with
// the macros of its writes expanded.
using SignedProfileFn = std::function<base::Result<manifest::Profile>(
    const base::ComponentID& id, const semver::Version& version)>;

// The writes of the dependencies whose plugin directories the step names (`$PLUGIN_DIR(X)`
// expands to the directory of X's installed version), taken from each one's own signed
// manifest at that version and placed before every step of the component (sections -2 and
// -1), so that those paths map to the dependency's signed content. Only dependencies the
// profile declares are looked up; a plugin directory of any other component stays unsigned.
base::Result<std::vector<Write>> DependencyWrites(const manifest::ExecAction& step,
                                                  const manifest::Profile& profile,
                                                  const manifest::InstalledVersions& installed,
                                                  const std::string& work_dir,
                                                  const SignedProfileFn& signed_profile);

// Fetches the signed content of paths below the work directory into `copies` (a fresh
// directory only root can reach), laid out as below the work directory, as the steps before
// `at` would have left it. Each write is fetched at most once.
class SignedCopies {
 public:
  // Writes the step's content to `target` (a path below `root`, whose directory exists).
  using FetchFn = std::function<base::Status(const manifest::Download& step,
                                             const std::string& target, const std::string& root)>;
  SignedCopies(std::vector<Write> writes, std::string copies, FetchFn fetch)
      : writes_(std::move(writes)), copies_(std::move(copies)), fetch_(std::move(fetch)) {}

  // The copy of `rel` as the steps before `at` made it, or "elevated step names %s, which is
  // not signed repository content" (with `shown`, the name as the step wrote it).
  base::Result<std::string> CopyOf(const std::string& rel, StepPosition at,
                                   const std::string& shown);

 private:
  base::Status Materialize(size_t index, const std::string& shown);
  std::vector<Write> writes_;
  std::string copies_;
  FetchFn fetch_;
  std::map<size_t, base::Status> done_;
};

// The step with every path below the work directory replaced by its signed copy, and a bare
// command looked up in the fixed search path.
base::Result<manifest::ExecAction> StepOnCopies(const manifest::ExecAction& step, StepPosition at,
                                                const std::string& work_dir, SignedCopies& copies);

// Runs the step as full root (all user and group ids 0, no supplementary groups) with the fixed
// environment in "/"; its output lines go to standard output and standard error. A non-zero
// exit is an error carrying the step's exit code (128 + signal for a signal).
base::Status RunStep(const manifest::ExecAction& step);

// Puts a root-owned 0755 copy of `signed_copy` carrying `capability` in place of `path`. The
// directory of `path` is opened with the caller's rights without following any link and must
// belong to `owner`; `path` must be a regular file there. The copy is made beside it, the
// capability set on its descriptor, and it is renamed over `path`.
base::Status ReplaceWithCapability(const std::string& path, const std::string& signed_copy,
                                   const std::string& capability, uid_t owner);

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_ELEVATED_H_
