// Process groups of plugin instances: every plugin process leads a process group of its own, and
// where the agent may write to its own control group (cgroup v2) every instance also gets a
// control group below the agent's, which it joins before exec, so that every descendant can be
// found and killed even after it left the process group.
//
//   auto groups = plugin::NewGroups({.cgroup_root = config.Plugins.CgroupRoot});
//   groups->Add(plugin_id, instance_id, cmd);   // before cmd.Start()
//   ...
//   groups->KillAll(plugin_id, instance_id);    // at every stop or exit
//   groups->Delete();                           // when the plugin service stops
//
// Tree below the agent's group: <plugin id>/i-<instance id>.
#ifndef ORVIX_PLUGIN_GROUPS_H_
#define ORVIX_PLUGIN_GROUPS_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ids.h"
#include "base/status.h"
#include "core/command.h"
#include "host/container.h"

namespace orvix::plugin {

inline constexpr std::string_view kDefaultCgroupRoot = "/sys/fs/cgroup";

class ProcessGroups {
 public:
  virtual ~ProcessGroups() = default;

  // Creates the instance's group (or reuses it) and makes `cmd` join it when started. Fails
  // with "cgroup for plugin %s could not be created" or "cgroup for instance %s of plugin %s
  // could not be created" (the cause wrapped); `cmd` is then left unchanged.
  virtual base::Status Add(const base::ComponentID& plugin, const base::InstanceID& instance,
                           core::Command& cmd) = 0;
  // Kills every process in the instance's group and removes the group, and the plugin's group
  // when it was the last instance. Fails with "cgroup for plugin %s instance %s does not exist"
  // for a group never added; a group that vanished on its own counts as removed.
  virtual base::Status KillAll(const base::ComponentID& plugin,
                               const base::InstanceID& instance) = 0;
  // Removes every plugin and instance group, depth first; the agent's own group stays (the
  // agent itself lives in it). Errors of groups that could not be removed are collected.
  virtual base::Status Delete() = 0;
  // The agent's group directory; "" for the do-nothing implementation.
  virtual std::string Path() const = 0;
};

// Every operation succeeds and does nothing: termination relies on process-group signals.
class NullProcessGroups final : public ProcessGroups {
 public:
  base::Status Add(const base::ComponentID&, const base::InstanceID&, core::Command&) override {
    return {};
  }
  base::Status KillAll(const base::ComponentID&, const base::InstanceID&) override { return {}; }
  base::Status Delete() override { return {}; }
  std::string Path() const override { return ""; }
};

// Control groups below one directory, the agent's group.
class CgroupGroups final : public ProcessGroups {
 public:
  // `service_dir` must exist. `kill_wait` bounds how long KillAll waits for a group to empty.
  explicit CgroupGroups(std::string service_dir,
                        base::Duration kill_wait = std::chrono::seconds(1));

  base::Status Add(const base::ComponentID& plugin, const base::InstanceID& instance,
                   core::Command& cmd) override;
  base::Status KillAll(const base::ComponentID& plugin, const base::InstanceID& instance) override;
  base::Status Delete() override;
  std::string Path() const override { return dir_; }

  // Takes over groups an earlier agent left below the agent's group: kills their processes
  // (warning "Removed a plugin control group left by an earlier run" with "path" and "count")
  // and removes them. Groups that cannot be removed stay known, so Add reuses them and Delete
  // tries again.
  void SweepLeftovers();

 private:
  struct Node {
    std::map<std::string, Node> children;
  };

  base::Result<Node*> Child(Node& parent, const std::string& parent_dir, const std::string& name);

  const std::string dir_;
  const base::Duration kill_wait_;
  std::mutex mu_;  // guards root_ and serialises every change below dir_
  Node root_;
};

struct GroupsOptions {
  // Where the cgroup hierarchy is mounted; a hybrid host sets its cgroup2 mount
  // (/sys/fs/cgroup/unified).
  std::string cgroup_root = std::string(kDefaultCgroupRoot);
  // The container probes; nullptr reads the machine (with `cgroup_root`).
  const host::ContainerInfo* containers = nullptr;
};

// The agent's group, or the do-nothing implementation (logged once at info level) when it
// cannot be used. Never fails. Leftovers of an earlier agent are swept first.
std::unique_ptr<ProcessGroups> NewGroups(const GroupsOptions& options = {});

// Whether `dir` is on a cgroup2 file system.
bool IsUnified(const std::string& dir);

// The agent's group below the cgroup root, as "<slice>/<service group>", from the container
// identifier, the hierarchy mode and Kubernetes (systemd slice names expanded).
std::string ServiceGroupPath(const host::ContainerInfo& containers, bool unified);

// Prepares a plugin process: its own process group when `setpgid`, and the environment the
// command already holds (the agent's own when it holds none) followed by
// "ORVIX_OVERRIDE_HOSTNAME=%s" and "HTTPS_PROXY=%s" when those are not empty.
void SetupProcess(core::Command& cmd, bool setpgid, std::string_view override_hostname,
                  std::string_view proxy);

}  // namespace orvix::plugin

#endif  // ORVIX_PLUGIN_GROUPS_H_
