/*
 * Detects whether the process runs in a container and reads that container's identifier from the
 * process's own cpuset, cgroup and mount tables, a few marker files, and environment variables.
 * Files are read through a RootFS rooted at the configured directory, and variables through the
 * lookup injected at construction. The Is* predicates combine marker files with substring tests.
 * ReadContainerInstanceID first tries the host-name variable, then picks the Docker or non-Docker
 * reader by /.dockerenv, then falls back to HOSTNAME under Kubernetes. Nothing changes after
 * construction.
 */
#include "host/container.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "base/strings.h"
#include "core/filepath.h"
#include "log/logger.h"

namespace orvix::host {
namespace {

constexpr char kCpuset[] = "/proc/self/cpuset";
constexpr char kMountInfo[] = "/proc/self/mountinfo";
constexpr char kMounts[] = "/proc/self/mounts";
constexpr char kCgroup[] = "/proc/self/cgroup";
constexpr char kDockerEnv[] = "/.dockerenv";
constexpr char kContainerEnv[] = "/.containerenv";
constexpr char kKthreadStatus[] = "/proc/2/status";

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string RemoveAll(std::string s, std::string_view part) {
  // The search resumes at the erase position, so text joined by a removal before that position is
  // not scanned again.
  for (auto pos = s.find(part); pos != std::string::npos; pos = s.find(part, pos)) {
    s.erase(pos, part.size());
  }
  return s;
}

// The last line that contains `part`, if any.
std::optional<std::string_view> LastLineWith(std::string_view text, std::string_view part) {
  // The result views into `text`, which must outlive it.
  std::optional<std::string_view> found;
  for (auto line : SplitLines(text)) {
    if (Contains(line, part)) found = line;
  }
  return found;
}

// The empty part counts as hexadecimal, so in "0::/" the first part "0::" is rejected and the
// empty part after "/" is returned as "".
std::optional<std::string> FirstHexPart(std::string_view line) {
  for (auto part : base::SplitString(line, '/')) {
    if (IsHexIdentifier(part)) return std::string(part);
  }
  return std::nullopt;
}

}  // namespace

bool IsHexIdentifier(std::string_view s) {
  // The length is checked before any character, so "abc" fails on its odd length alone.
  if (s.size() % 2 != 0 || s.size() > 64) return false;
  for (char c : s) {
    if (base::HexValue(c) < 0) return false;
  }
  return true;
}

// With no env in the options, the process environment is read, so tests pass a fake lookup to keep
// real variables out.
ContainerInfo::ContainerInfo(ContainerOptions options)
    : fs_(std::move(options.root)),
      cgroup_root_(std::move(options.cgroup_root)),
      env_(options.env ? std::move(options.env) : base::EnvLookup(base::LookupEnv)) {}

// An unset variable and one set to "" both read as "", so callers cannot tell them apart.
std::string ContainerInfo::Env(const std::string& name) const { return env_(name).value_or(""); }

// Used by the non-Docker reader, where a missing file must not end the search: it reads as empty
// content and the next source is tried.
std::string ContainerInfo::ReadOrLog(std::string_view path) const {
  auto text = fs_.ReadFile(path);
  if (!text) {
    log::Logger()
        ->WithField("path", std::string(path))
        .WithError(text.error())
        .Debug("Could not read file to detect the container identifier");
    return "";
  }
  return std::move(text).value();
}

bool ContainerInfo::IsContainerInKubernetes() const {
  // The mount table is read only when the variable is unset; an unreadable table counts as not
  // Kubernetes.
  if (!Env(kKubernetesServiceHostEnv).empty()) return true;
  auto mounts = fs_.ReadFile(kMounts);
  return mounts && Contains(*mounts, "kubernetes");
}

bool ContainerInfo::IsInNonDockerContainer() const {
  if (auto mounts = fs_.ReadFile(kMounts);
      mounts && Contains(*mounts, "container") && !Contains(*mounts, "docker/containers")) {
    return true;
  }
  if (fs_.Exists(kContainerEnv)) return true;
  // Kernel threads (kthreadd is process 2) are invisible inside a PID namespace.
  if (fs_.NotExist(kKthreadStatus)) return true;
  auto status = fs_.ReadFile(kKthreadStatus);
  return status && !Contains(*status, "kthread");
}

bool ContainerInfo::IsRunInContainerd() const {
  auto cpuset = fs_.ReadFile(kCpuset);
  // An unreadable cpuset answers false even when the cgroup table would name containerd.
  if (!cpuset) return false;
  if (Contains(*cpuset, "/default/")) return true;
  auto cgroup = fs_.ReadFile(kCgroup);
  return cgroup && Contains(*cgroup, "containerd");
}

bool ContainerInfo::IsInContainer() const {
  // The checks short-circuit in this order. CLUSTER_UID alone makes the answer true on a machine
  // with no container markers.
  return fs_.Exists(kDockerEnv) || IsInNonDockerContainer() || IsContainerInKubernetes() ||
         IsRunInContainerd() || !Env(kClusterUIDEnv).empty();
}

bool ContainerInfo::IsInDocker() const { return fs_.Exists(kDockerEnv); }

std::string ContainerInfo::ReadContainerHostnameEnv() const { return Env(kContainerHostnameEnv); }

std::string ContainerInfo::ReadContainerIDIfHostnameEnvExists() const {
  std::string hostname = ReadContainerHostnameEnv();
  if (hostname.empty()) return "";
  // The Docker reader is tried whatever the marker files say. A failure or an empty result falls
  // through, and reader errors are dropped.
  if (auto id = ReadDockerInstanceID(); id && !id->empty()) return *id;
  if (auto id = ReadNonDockerContainerID(); id && !id->empty()) return *id;
  return hostname;
}

Probed ContainerInfo::ReadContainerInstanceID() const {
  // This path wins outright and carries no error.
  if (std::string id = ReadContainerIDIfHostnameEnvExists(); !id.empty()) return {id};
  Probed out;
  // Kept when neither marker applies, so a machine without them ends with "it is not a container
  // instance".
  base::Result<std::string> read = base::Error("it is not a container instance");
  if (fs_.Exists(kDockerEnv)) {
    read = ReadDockerInstanceID();
  } else if (IsInNonDockerContainer()) {
    read = ReadNonDockerContainerID();
  }
  // A reader can succeed with "" (the cgroup v2 root). The value then stays empty with no error,
  // which leads to the Kubernetes fallback or "empty container identifier".
  if (read) {
    out.value = *read;
  } else {
    out.error = read.error();
  }
  // A pod's host name is its name, the best identity left when the runtime hides its own.
  if (out.value.empty() && IsContainerInKubernetes()) out.value = Env("HOSTNAME");
  // A value found through HOSTNAME after a failed reader still carries that reader's error.
  if (!out.value.empty()) return out;
  base::Error cause = out.error.value_or(base::Error("empty container identifier"));
  // The text is the prefix followed by the cause, e.g. "failed to detect container ID: empty
  // container identifier".
  out.error = cause.WrapAs("failed to detect container ID: " + cause.Text());
  return out;
}

base::Result<std::string> ContainerInfo::ReadDockerInstanceID() const {
  // A cpuset that cannot be read fails with the read error itself.
  ORVIX_ASSIGN_OR_RETURN(std::string cpuset, fs_.ReadFile(kCpuset));
  if (Contains(cpuset, "/kubepods/")) {
    return std::string(TrimSpace(base::SplitString(cpuset, '/').back()));
  }
  if (Contains(cpuset, "/docker/")) {
    // "/docker/abc123 \n" splits into "", "docker", "abc123 \n"; part 2, trimmed, gives "abc123".
    return std::string(TrimSpace(base::SplitString(cpuset, '/')[2]));
  }
  // cgroup v2 shows no path of the container; its bind mounts from the Docker data directory
  // (resolv.conf, hostname, hosts) name it.
  ORVIX_ASSIGN_OR_RETURN(std::string mountinfo, fs_.ReadFile(kMountInfo));
  // Any mention of docker commits to this branch. In
  // "/var/lib/docker/containers/abc123/resolv.conf" the part after "containers" is "abc123".
  if (Contains(mountinfo, "docker")) {
    auto line = LastLineWith(mountinfo, "containers");
    if (line) {
      auto parts = base::SplitString(*line, '/');
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (Contains(parts[i], "containers")) return std::string(parts[i + 1]);
      }
    }
    return base::Error("unable to read Docker on cgroup v2 instance identifier ");
  }
  return base::Error("unable to read Docker instance identifier");
}

base::Result<std::string> ContainerInfo::ReadNonDockerContainerID() const {
  const std::string cpuset = ReadOrLog(kCpuset);
  if (Contains(cpuset, "/default/")) {
    // "/default/c0ffee" gives part 2, "c0ffee".
    return std::string(TrimSpace(base::SplitString(cpuset, '/')[2]));
  }
  if (Contains(cpuset, "libpod")) {
    // "/machine.slice/libpod-beef01.scope" splits at '-' into a second part "beef01.scope\n",
    // which becomes "beef01". Without a '-', the search moves on to mountinfo.
    auto parts = base::SplitString(cpuset, '-');
    if (parts.size() > 1) return std::string(TrimSpace(RemoveAll(std::string(parts[1]), ".scope")));
  } else if (Contains(cpuset, "cri-containerd-")) {
    // "cri-containerd-0a0b0c.scope" loses its suffix, then its prefix, leaving "0a0b0c".
    std::string last(base::SplitString(cpuset, '/').back());
    return std::string(TrimSpace(RemoveAll(RemoveAll(last, ".scope"), "cri-containerd-")));
  } else if (Contains(cpuset, "/kubepods/")) {
    return std::string(TrimSpace(base::SplitString(cpuset, '/').back()));
  }

  const std::string mountinfo = ReadOrLog(kMountInfo);
  if (auto line = LastLineWith(mountinfo, "containers")) {
    // Only the last line naming "containers" is tried; in
    // ".../overlay-containers/a1b2c3/userdata/hosts" the first hexadecimal part is "a1b2c3".
    if (auto id = FirstHexPart(*line)) return *id;
  }

  const std::string cgroup = ReadOrLog(kCgroup);
  // The first line with any hexadecimal part wins, including an empty one.
  for (auto line : SplitLines(cgroup)) {
    if (auto id = FirstHexPart(line)) return *id;
  }
  return base::Error("unable to read container instance identifier");
}

base::Result<std::string> ContainerInfo::ReadContainerCgroupV1Path() const {
  ORVIX_ASSIGN_OR_RETURN(std::string cpuset, fs_.ReadFile(kCpuset));
  // Line breaks anywhere are removed, not only at the end; other white space stays.
  std::erase(cpuset, '\n');
  std::erase(cpuset, '\r');
  return cpuset;
}

namespace {

// Depth first in name order, directories before their content, symbolic links not followed.
std::optional<std::string> FindPathContaining(const std::string& dir, std::string_view part) {
  auto names = core::ReadDirNames(dir);
  // An unreadable directory yields nothing, so the caller's loop goes on with its siblings.
  if (!names) return std::nullopt;
  for (const auto& name : *names) {
    std::string path = dir + "/" + name;
    // The whole path is tested before descending, so a directory matches before anything inside
    // it.
    if (Contains(path, part)) return path;
    struct stat st;
    // lstat leaves symbolic links unentered; a failed lstat treats the entry as a plain file.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (auto found = FindPathContaining(path, part)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> ContainerInfo::ReadKubernetesContainerCgroupV2Path(
    std::string_view id) const {
  const std::string base = fs_.Path(cgroup_root_);
  if (id.empty()) return std::string();  // everything matches, the walk's start first
  // The identifier is matched as plain text: it comes from the probes above and is hexadecimal.
  if (auto found = FindPathContaining(base, id)) return found->substr(base.size());
  return base::Errorf("could not find cgroup for container with id %s", std::string(id));
}

}  // namespace orvix::host
