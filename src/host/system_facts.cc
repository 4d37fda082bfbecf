/*
 * Gathers host facts: OS description, package and service manager, network addresses, host name,
 * cloud provider, Kubernetes variables and serial numbers. File reads go through fs_ and container
 * checks through containers_, both built on the options' root, so a test tree can stand for the
 * machine. The constructor fills unset hooks for environment lookup, environment listing and
 * interface listing with the process's own. Interface listings run on a detached task bounded by
 * listing_timeout.
 */
#include "host/system_facts.h"

#include <limits.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/strings.h"
#include "core/filepath.h"
#include "core/util.h"
#include "host/osinfo.h"
#include "log/logger.h"
#include "sched/task.h"

extern char** environ;

namespace orvix::host {
namespace {

constexpr char kProductSerial[] = "/sys/class/dmi/id/product_serial";
constexpr char kSerialFailure[] = "error getting machine serial number";

using Listing = base::Result<std::vector<NetInterface>>;

// Lists the interfaces on a task of its own and waits at most `limit`; nullopt when the time
// (or the context) ran out first. A listing that finishes later is dropped.
std::optional<Listing> ListWithin(const base::Context& ctx, base::Duration limit,
                                  const InterfaceLister& lister, const char* task) {
  // The channel is shared with the task, so a listing that finishes after the wait gives up still
  // has somewhere to send, and the channel is freed with the last reference.
  auto results = std::make_shared<base::Channel<Listing>>(1);
  sched::Run([results, lister] { results->Send(lister()); }, {sched::WithFuncName(task)}).detach();
  // The wait ends at limit or earlier when ctx ends; Receive then gives nullopt.
  auto [waiting, cancel] = base::WithTimeout(ctx, limit);
  return results->Receive(waiting.token());
}

nlohmann::json InterfacesForLog(const std::vector<NetInterface>& interfaces) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : interfaces) {
    out.push_back({{"index", i.index},
                   {"name", i.name},
                   {"hardware_addr", FormatHardwareAddr(i.hardware_addr)},
                   {"addrs", i.addrs}});
  }
  return out;
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the length n bounds the path; a failed or empty read
  // falls back to ".".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return core::DirPath(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// fs_ and containers_ read the moved-in options_, not the moved-from parameter, so options_ must
// be initialized before them.
SystemFacts::SystemFacts(SystemFactsOptions options)
    : options_(std::move(options)),
      fs_(options_.root),
      containers_(
          {.root = options_.root, .cgroup_root = options_.cgroup_root, .env = options_.env}) {
  if (!options_.env) options_.env = base::LookupEnv;
  if (!options_.env_list) options_.env_list = ProcessEnvironment;
  if (!options_.list_interfaces) options_.list_interfaces = ListInterfaces;
}

std::string SystemFacts::OSDescription() {
  return SystemInfoFromFiles(fs_, "/etc/os-release", "/etc/system-release");
}

std::vector<std::string> SystemFacts::MACAddresses(const base::Context& ctx) {
  auto listed =
      ListWithin(ctx, options_.listing_timeout, options_.list_interfaces, "mac-addresses");
  // A failed listing logs an error and then the warning, while a listing that ran out of time logs
  // only the warning; both cases return no addresses.
  if (listed && !*listed) {
    log::Logger()
        ->WithError(listed->error())
        .Error("Could not collect a list of network interfaces");
  }
  if (!listed || !*listed) {
    log::Logger()->Warn("Could not collect MAC addresses");
    return {};
  }
  const auto& interfaces = listed->value();
  log::Logger()
      ->WithField("net_interfaces", InterfacesForLog(interfaces))
      .Debug("Current network interfaces");
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    // Interfaces without a hardware address are left out.
    if (!i.hardware_addr.empty()) out.push_back(FormatHardwareAddr(i.hardware_addr));
  }
  return out;
}

std::vector<std::string> SystemFacts::IPAddresses(const base::Context& ctx) {
  auto listed = ListWithin(ctx, options_.listing_timeout, options_.list_interfaces, "ip-addresses");
  if (!listed) {
    log::Logger()->Warn("Could not collect IP addresses");
    return {};
  }
  if (!*listed) {
    log::Logger()
        ->WithError(listed->error())
        .Error("Could not collect a list of network interfaces");
    return {};
  }
  std::vector<std::string> out;
  for (const auto& i : listed->value()) {
    // One interface whose addresses could not be read discards the addresses of all the others
    // too.
    if (i.addrs_error) {
      log::Logger()
          ->WithError(*i.addrs_error)
          .Error(base::Sprintf("Could not read addresses for %s interface", i.name));
      return {};
    }
    out.insert(out.end(), i.addrs.begin(), i.addrs.end());
  }
  return out;
}

Probed SystemFacts::ContainerInstanceID() { return containers_.ReadContainerInstanceID(); }

CloudProvider SystemFacts::GetCloudProvider(const base::Context& ctx) {
  return host::GetCloudProvider(ctx, {.address = options_.metadata_address,
                                      .timeout = options_.metadata_timeout,
                                      .new_client = options_.new_http_client});
}

std::map<std::string, std::string> SystemFacts::K8sEnvVars() {
  std::map<std::string, std::string> out;
  for (const auto& entry : options_.env_list()) {
    // Entries split at their first "=", so "<prefix>X=a=b" gives the value "a=b". Entries without
    // "=" are skipped, and a repeated name keeps its last value.
    if (!entry.starts_with(kK8sEnvPrefix)) continue;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

Probed SystemFacts::Name() {
  // The container's hostname variable wins. Next, containerd outside Kubernetes uses the container
  // instance ID, its error included. Only after both is the kernel's host name used.
  if (std::string name = containers_.ReadContainerHostnameEnv(); !name.empty()) return {name};
  if (containers_.IsRunInContainerd() && !containers_.IsContainerInKubernetes()) {
    return containers_.ReadContainerInstanceID();
  }
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even when
  // gethostname truncates it.
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return {"", base::Error::FromErrno(errno, "gethostname")};
  }
  return {buf};
}

std::string SystemFacts::PkgMgr() const { return host::PkgMgr(fs_); }

std::string SystemFacts::LsbRelease() const { return host::LsbRelease(fs_); }

std::string SystemFacts::ServiceManager() const {
  auto comm = fs_.ReadFile("/proc/1/comm");
  if (!comm) {
    // Inside a container process 1 is often hidden; that is expected there.
    if (containers_.ReadContainerInstanceID().value.empty()) {
      log::Logger()
          ->WithError(comm.error())
          .Error("Could not read cmdline file of process with pid 1 to detect service manager");
    }
    return "none";
  }
  return ServiceManagerFromComm(*comm);
}

base::Result<uint64_t> SystemFacts::DiskFreeSpace(const std::string& path) const {
  return host::DiskFreeSpace(path);
}

base::Result<std::string> SystemFacts::MachineSerialNumber() const {
  auto logger = log::Logger();
  UtilCmdFn make = options_.util_cmd;
  if (!make) {
    // Without an injected command, the util program is looked for in util_program_dir or, if that
    // is empty, beside the running executable.
    std::string dir =
        options_.util_program_dir.empty() ? ExecutableDir() : options_.util_program_dir;
    make = [dir](std::vector<std::string> args) {
      return core::UtilRunner(dir).UtilCmd(std::move(args));
    };
  }
  auto cmd = make({"sn"});
  if (!cmd) {
    logger->WithError(cmd.error()).Error(kSerialFailure);
    return cmd.error();
  }
  logger->WithField("orvixclient-util_path", cmd->String())
      .Debug("Getting machine serial number using orvixclient-util");
  std::string out;
  cmd->set_stdout_handler([&](std::string_view line) { out.append(line).append("\n"); });
  // Stderr lines are copied to file descriptor 2 as they arrive, not collected.
  cmd->set_stderr_handler([](std::string_view line) {
    std::string text = std::string(line) + "\n";
    (void)!::write(2, text.data(), text.size());
  });
  auto ran = cmd->Run();
  base::Status status = ran ? ran->ToStatus() : base::Status(ran.error());
  if (!status) {
    logger->WithError(status.error()).Error(kSerialFailure);
    return status.error();
  }
  // Only the final line break is trimmed. Output of exactly "unknown" is an error but, unlike the
  // failures above, is not logged.
  if (out.ends_with('\n')) out.pop_back();
  if (out == "unknown") return base::Error(kSerialFailure);
  return out;
}

base::Result<std::string> ReadProductSerial(const std::string& root) {
  ORVIX_ASSIGN_OR_RETURN(std::string serial, RootFS(root).ReadFirstLine(kProductSerial));
  // An empty first line is an error; a read failure is returned as it is.
  if (serial.empty()) return base::Error("the product serial number is empty");
  return serial;
}

}  // namespace orvix::host
