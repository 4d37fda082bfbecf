// The host facts of the machine the agent runs on.
//
//   SystemFacts facts({.metadata_address = config.CloudMetadata.Address});
//   std::string os = facts.OSDescription();
//
// Every file is read below `root` and every environment variable through `env`, so tests point
// the probes at fixture trees; the probes never fail the caller, they answer empty or with an
// error beside the value.
#ifndef ORVIX_HOST_SYSTEM_FACTS_H_
#define ORVIX_HOST_SYSTEM_FACTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/status.h"
#include "core/command.h"
#include "host/cloud.h"
#include "host/container.h"
#include "host/facts.h"
#include "host/network.h"
#include "host/rootfs.h"
#include "http/client.h"

namespace orvix::host {

// Prefix of the Kubernetes facts passed in the environment.
inline constexpr char kK8sEnvPrefix[] = "ORVIX_K8S_";

// The process environment as "NAME=value" entries.
std::vector<std::string> ProcessEnvironment();

// Builds the utility program's command with the given arguments.
using UtilCmdFn = std::function<base::Result<core::Command>(std::vector<std::string> args)>;

struct SystemFactsOptions {
  std::string root = "/";
  // The cgroup hierarchy, below the root (some machines mount v2 at /sys/fs/cgroup/unified).
  std::string cgroup_root = "/sys/fs/cgroup";
  base::EnvLookup env = base::LookupEnv;
  // Every variable, for the ones picked by prefix.
  std::function<std::vector<std::string>()> env_list = ProcessEnvironment;

  // The cloud metadata services (host or host:port), their time-out and HTTP client.
  std::string metadata_address = kDefaultMetadataAddress;
  base::Duration metadata_timeout = std::chrono::seconds(3);
  std::function<std::unique_ptr<http::Client>()> new_http_client;

  // How long listing the network interfaces may take, and how it is done.
  base::Duration listing_timeout = std::chrono::seconds(15);
  InterfaceLister list_interfaces = ListInterfaces;

  // The utility program that reads the serial number; unset: the set-user-ID copy in
  // `util_program_dir` (the running program's directory when empty).
  UtilCmdFn util_cmd;
  std::string util_program_dir;
};

class SystemFacts : public Facts {
 public:
  explicit SystemFacts(SystemFactsOptions options = {});

  std::string OSDescription() override;
  std::vector<std::string> MACAddresses(const base::Context& ctx) override;
  std::vector<std::string> IPAddresses(const base::Context& ctx) override;
  Probed ContainerInstanceID() override;
  CloudProvider GetCloudProvider(const base::Context& ctx) override;
  std::map<std::string, std::string> K8sEnvVars() override;
  Probed Name() override;

  // "rpm", "dpkg" or "unknown".
  std::string PkgMgr() const;
  // The output of "lsb_release -a", "" without the program.
  std::string LsbRelease() const;
  // "systemd", "init" or "none".
  std::string ServiceManager() const;
  // Free bytes of the file system holding `path` (a path of the running system, not below the
  // root).
  base::Result<uint64_t> DiskFreeSpace(const std::string& path) const;
  // The machine serial number as the utility program reads it; "unknown" is a failure.
  base::Result<std::string> MachineSerialNumber() const;

  const ContainerInfo& Containers() const { return containers_; }

 private:
  SystemFactsOptions options_;
  RootFS fs_;
  ContainerInfo containers_;
};

// The product serial number of the firmware's system information (first line of
// /sys/class/dmi/id/product_serial below `root`); an empty one is an error.
base::Result<std::string> ReadProductSerial(const std::string& root);

}  // namespace orvix::host

#endif  // ORVIX_HOST_SYSTEM_FACTS_H_
