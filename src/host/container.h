// Whether the agent runs in a container, and which one: the probes read the process's own
// cgroup and mount tables and a few marker files, so they answer for Docker (cgroup v1 and v2),
// Podman, containerd and Kubernetes alike. No state beyond where to read.
#ifndef ORVIX_HOST_CONTAINER_H_
#define ORVIX_HOST_CONTAINER_H_

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/status.h"
#include "host/facts.h"
#include "host/rootfs.h"

namespace orvix::host {

// Names the probes read from the environment.
inline constexpr char kContainerHostnameEnv[] = "ORVIX_CONTAINER_HOSTNAME";
inline constexpr char kKubernetesServiceHostEnv[] = "KUBERNETES_SERVICE_HOST";
inline constexpr char kClusterUIDEnv[] = "CLUSTER_UID";

struct ContainerOptions {
  // The machine's files are read below this directory.
  std::string root = "/";
  // Where the cgroup hierarchy is walked, below the root.
  std::string cgroup_root = "/sys/fs/cgroup";
  base::EnvLookup env = base::LookupEnv;
};

class ContainerInfo {
 public:
  explicit ContainerInfo(ContainerOptions options = {});

  // KUBERNETES_SERVICE_HOST is set, or the mount table mentions kubernetes.
  bool IsContainerInKubernetes() const;
  // Podman, containerd and other runtimes that are not Docker.
  bool IsInNonDockerContainer() const;
  bool IsRunInContainerd() const;
  bool IsInContainer() const;
  // /.dockerenv exists.
  bool IsInDocker() const;

  // ORVIX_CONTAINER_HOSTNAME, or "".
  std::string ReadContainerHostnameEnv() const;
  // With ORVIX_CONTAINER_HOSTNAME set: the identifier found, else the variable's value; else "".
  std::string ReadContainerIDIfHostnameEnvExists() const;
  // The container identifier; fails with "failed to detect container ID: <cause>". A value can
  // come with the error of the reader that still found it.
  Probed ReadContainerInstanceID() const;
  base::Result<std::string> ReadDockerInstanceID() const;
  base::Result<std::string> ReadNonDockerContainerID() const;
  // /proc/self/cpuset without line breaks.
  base::Result<std::string> ReadContainerCgroupV1Path() const;
  // The first cgroup (walked in name order) whose path contains the identifier, relative to the
  // cgroup root; fails with "could not find cgroup for container with id %s".
  base::Result<std::string> ReadKubernetesContainerCgroupV2Path(std::string_view id) const;

 private:
  std::string Env(const std::string& name) const;
  // The content, or "" after logging the failure.
  std::string ReadOrLog(std::string_view path) const;

  RootFS fs_;
  std::string cgroup_root_;
  base::EnvLookup env_;
};

// Even length, at most 64 characters, every one a hexadecimal digit (so "" qualifies).
bool IsHexIdentifier(std::string_view s);

}  // namespace orvix::host

#endif  // ORVIX_HOST_CONTAINER_H_
