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

#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "manifest/manifest.h"

namespace orvix::utilcmd {

inline constexpr char kAllowedCapability[] = "cap_net_raw+ep";
// What a privileged step sees of the world.
inline constexpr char kStepPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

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

base::Status RunElevated(const ElevatedOptions& options);

// Where a step stands in its profile: preinstallation (0) or installation (1), and its index.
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
// argument) and where it begins; it runs to the end of that text.
struct NamedPath {
  size_t text = 0;
  size_t offset = 0;
  std::string rel;
};
// The paths below `work_dir` that the step names. A name that climbs out again, or that is the
// work directory itself, fails with "elevated step names %s, which is not signed repository
// content".
base::Result<std::vector<NamedPath>> NamedWorkPaths(const manifest::ExecAction& step,
                                                    const std::string& work_dir);

// Fetches the signed content of paths below the work directory into `copies` (a fresh
// directory only root can reach), each write in a directory of its own, as the steps before
// `at` would have left it.
class SignedCopies {
 public:
  using FetchFn = std::function<base::Status(const manifest::Download& step,
                                             const std::string& target, const std::string& root)>;
  SignedCopies(std::vector<Write> writes, std::string work_dir, std::string copies, FetchFn fetch)
      : writes_(std::move(writes)),
        work_dir_(std::move(work_dir)),
        copies_(std::move(copies)),
        fetch_(std::move(fetch)) {}

  // The copy of `rel` as the steps before `at` made it, or "elevated step names %s, which is
  // not signed repository content".
  base::Result<std::string> CopyOf(const std::string& rel, StepPosition at);

 private:
  base::Status Materialize(size_t index);
  std::vector<Write> writes_;
  std::string work_dir_;
  std::string copies_;
  FetchFn fetch_;
  std::map<size_t, base::Status> done_;
};

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_ELEVATED_H_
