/*
 * Gives each plugin instance its own cgroup2 group at <service group>/<plugin>/i-<instance>, kills
 * everything in that group when the instance stops, and removes groups an earlier run left behind.
 * NewGroups works out the service group's path from container and hierarchy facts and checks that
 * it is a writable, non-empty cgroup2 directory; otherwise it falls back to NullProcessGroups.
 * CgroupGroups mirrors the groups it knows in a two-level Node tree guarded by mu_. Add creates
 * directories and points a Command at them, while KillAll and Delete remove them. An entry leaves
 * the tree only once its directory is gone.
 */
#include "plugin/groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/filepath.h"
#include "core/files.h"
#include "log/logger.h"

// The process environment, copied for a command that has no environment of its own.
extern char** environ;

namespace orvix::plugin {
namespace {

// Prefixed to instance ids to name their groups: instance "7" lives in "i-7".
constexpr std::string_view kInstancePrefix = "i-";
// How often a group is looked at while it empties.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Names the kernel uses for the interface files of a group ("cgroup.procs", "memory.max",
// "cpu.pressure", ...). A plugin named like one must not get a group: the name would be the
// agent's own control file, or become one when a controller is enabled.
bool IsInterfaceFileName(std::string_view name) {
  // Only the part before the first dot is checked: "memory.max" and "cpu.a.b" match, while
  // "memory" alone and "mycpu.stat" do not. std::less<> allows lookup by string_view without
  // building a string.
  static const std::set<std::string, std::less<>> kPrefixes = {
      "cgroup", "cpu", "cpuset", "io", "memory", "hugetlb", "pids", "rdma", "misc", "irq", "dmem"};
  size_t dot = name.find('.');
  return dot != std::string_view::npos && kPrefixes.contains(name.substr(0, dot));
}

// Subdirectories of a directory, sorted; an error when it cannot be read.
base::Result<std::vector<std::string>> SubDirs(const std::string& dir) {
  // errno is cleared before readdir because readdir returns null both at the end and on error, and
  // only errno tells the two apart. Only entries whose d_type is DT_DIR are kept, so a file system
  // reporting DT_UNKNOWN yields no subdirectories.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Error::FromErrno(errno, "open " + dir);
  std::vector<std::string> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) out.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Error::FromErrno(err, "readdirent " + dir);
  // Sorted so callers walk groups in a fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// Process ids in the group and every group below it.
base::Result<std::vector<pid_t>> ListProcs(const std::string& dir) {
  // Recurses into every subdirectory. A read error anywhere fails the whole listing, including
  // ENOENT when a group disappears between listing and reading.
  std::vector<pid_t> pids;
  auto procs = core::ReadFile(core::JoinPath({dir, "cgroup.procs"}));
  if (!procs) return procs.error();
  for (std::string_view line : base::SplitString(*procs, '\n')) {
    if (line.empty()) continue;
    pids.push_back(static_cast<pid_t>(std::strtol(std::string(line).c_str(), nullptr, 10)));
  }
  ORVIX_ASSIGN_OR_RETURN(auto subs, SubDirs(dir));
  for (const auto& sub : subs) {
    ORVIX_ASSIGN_OR_RETURN(auto more, ListProcs(core::JoinPath({dir, sub})));
    pids.insert(pids.end(), more.begin(), more.end());
  }
  return pids;
}

// A failed read of cgroup.events counts as not populated, so a group that has vanished ends the
// wait in KillGroup.
bool Populated(const std::string& dir) {
  auto events = core::ReadFile(core::JoinPath({dir, "cgroup.events"}));
  if (!events) return false;  // gone
  return events->find("populated 1") != std::string::npos;
}

// Adds `err` to the collected result; each new error wraps the ones before it.
void Collect(std::optional<base::Error>& all, const base::Error& err) {
  // With A collected first and B second, the wrapped text is B's text, ": ", then A's.
  all = all ? all->WrapAs(err.Text() + ": " + all->Text()) : err;
}

base::Status ToStatus(const std::optional<base::Error>& err) {
  if (err) return *err;
  return {};
}

// ENOENT means the group or a file in it no longer exists, which callers treat as already removed.
bool IsGone(const base::Error& err) { return err.Errno() == ENOENT; }

// Kills every process of the group and below, then waits (at most `wait`) until it is empty.
// Returns how many processes were seen.
base::Result<size_t> KillGroup(const std::string& dir, base::Duration wait) {
  // The first listing is taken before killing, so the count includes processes the kill removes; a
  // listing error returns before anything is killed.
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string kill_file = core::JoinPath({dir, "cgroup.kill"});
  ORVIX_ASSIGN_OR_RETURN(auto first, ListProcs(dir));
  seen = first.size();
  // A failed open of cgroup.kill, for any reason, takes the kill-and-relist loop instead.
  int fd = ::open(kill_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One write kills the whole subtree, also processes forking meanwhile.
    ssize_t n = ::write(fd, "1", 1);
    int err = errno;
    ::close(fd);
    if (n < 0) return base::Error::FromErrno(err, "write " + kill_file);
  } else {
    // Kernels before 5.14: kill and look again until nothing is left (a process may fork
    // between the listing and the kill).
    std::vector<pid_t> pids = std::move(first);
    // counted gathers every pid seen across rounds, so a child forked meanwhile and listed later
    // adds to the count. The loop ends when a listing comes back empty, or when the deadline has
    // passed after a round of kills.
    std::set<pid_t> counted(pids.begin(), pids.end());
    while (!pids.empty()) {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPollInterval);
      ORVIX_ASSIGN_OR_RETURN(pids, ListProcs(dir));
      for (pid_t pid : pids) counted.insert(pid);
    }
    seen = counted.size();
  }
  // Killed processes may linger until the kernel reaps them. The wait ends when cgroup.events no
  // longer shows populated, the group is gone, or the deadline passes; the count is returned in
  // every case.
  while (Populated(dir) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
  }
  return seen;
}

// Removes a group and its children, deepest first.
base::Status RemoveTree(const std::string& dir) {
  // A missing directory counts as removed. Children go first because rmdir refuses a group that
  // still has child groups. Errors are collected and the walk continues, so as much as possible is
  // removed.
  auto subs = SubDirs(dir);
  if (!subs) return IsGone(subs.error()) ? base::Status() : base::Status(subs.error());
  std::optional<base::Error> errs;
  for (const auto& sub : *subs) {
    auto st = RemoveTree(core::JoinPath({dir, sub}));
    if (!st.ok()) Collect(errs, st.error());
  }
  // The kernel's interface files do not stop rmdir on a cgroup, but remaining child groups or live
  // processes make it fail.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    Collect(errs, base::Error::FromErrno(errno, "remove " + dir));
  }
  return ToStatus(errs);
}

// "a-b-c.slice" -> "a.slice/a-b.slice/a-b-c.slice", as systemd nests slices.
std::string ExpandSlice(const std::string& name) {
  constexpr std::string_view kSuffix = ".slice";
  // Left unchanged: names not ending in ".slice", names without a dash, and paths already
  // containing '/'. For "a-b-c.slice" the loop adds "a.slice/" at the first dash and "a-b.slice/"
  // at the second, then the full name is appended.
  if (!name.ends_with(kSuffix) || name.find('-') == std::string::npos ||
      name.find('/') != std::string::npos) {
    return name;
  }
  std::string_view stem = std::string_view(name).substr(0, name.size() - kSuffix.size());
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t dash = stem.find('-', pos);
    if (dash == std::string_view::npos) break;
    out += std::string(stem.substr(0, dash)) + std::string(kSuffix) + "/";
    pos = dash + 1;
  }
  return out + name;
}

}  // namespace

// True only when statfs succeeds and reports the cgroup2 magic; a missing path gives false.
bool IsUnified(const std::string& dir) {
  struct statfs fs;
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC;
}

std::string ServiceGroupPath(const host::ContainerInfo& containers, bool unified) {
  std::string id;
  auto probed = containers.ReadContainerInstanceID();
  // An empty id that came with an error is logged and treated as no container. A non-empty id is
  // used even if an error accompanied it.
  if (probed.value.empty() && probed.error) {
    log::Logger()
        ->WithField("reason", probed.error->Text())
        .Info("Cannot obtain container id, assuming VM or bare metal server");
  } else {
    id = probed.value;
  }
  const bool k8s = containers.IsContainerInKubernetes();
  std::string slice, service;
  auto container_path = [](base::Result<std::string> path) {
    if (path) return *path;
    log::Logger()->WithError(path.error()).Info("Could not find cgroup path of the container");
    return std::string();
  };
  // Container on cgroup2 outside Kubernetes: a scope named from the id under system.slice.
  // Container on v1: its v1 path under "systemd". Container on cgroup2 in Kubernetes: its cgroup
  // path as the slice, with no service. No container: orvixclient.service under system.slice (v2)
  // or systemd/system.slice (v1).
  if (!id.empty() && unified && !k8s) {
    slice = "system.slice";
    service = "docker-" + id + ".scope";
  } else if (!id.empty() && !unified) {
    slice = "systemd";
    service = container_path(containers.ReadContainerCgroupV1Path());
  } else if (!id.empty()) {
    slice = container_path(containers.ReadKubernetesContainerCgroupV2Path(id));
  } else if (unified) {
    slice = "system.slice";
    service = "orvixclient.service";
  } else {
    slice = "systemd/system.slice";
    service = "orvixclient.service";
  }
  log::Logger()
      ->WithField("cgroups-v2", unified)
      .WithField("k8s", k8s)
      .WithField("id", id)
      .WithField("service-name", service)
      .WithField("slice", slice)
      .Debug("Detected service name");
  // A container path that could not be read leaves slice empty, and system.slice is used instead.
  // Slice and service are expanded separately, and a part containing '/' is kept as it is.
  if (slice.empty()) slice = "system.slice";
  std::string path = ExpandSlice(slice);
  if (!service.empty()) path = core::JoinPath({path, ExpandSlice(service)});
  return path;
}

std::unique_ptr<ProcessGroups> NewGroups(const GroupsOptions& options) {
  // Without a ContainerInfo from the options, one is built over the cgroup root. own keeps it
  // alive only within this function, since the groups returned take just the directory.
  std::unique_ptr<host::ContainerInfo> own;
  const host::ContainerInfo* containers = options.containers;
  if (containers == nullptr) {
    own = std::make_unique<host::ContainerInfo>(
        host::ContainerOptions{.cgroup_root = options.cgroup_root});
    containers = own.get();
  }
  const bool unified = IsUnified(options.cgroup_root);
  const std::string dir =
      core::JoinPath({options.cgroup_root, ServiceGroupPath(*containers, unified)});

  // Rejects a v1 hierarchy, a directory that cannot be opened, and one with no entries at all,
  // since a live cgroup always lists its interface files. It also rejects a directory that, or
  // whose cgroup.procs, is not writable.
  auto check = [&]() -> base::Status {
    // Only the unified hierarchy lets a group hold a plugin and everything it starts.
    if (!unified) return base::Errorf("%s is not a cgroup2 file system", options.cgroup_root);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return base::Error::FromErrno(errno, "open " + dir);
    bool empty = true;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(d);
    if (empty) return base::Errorf("%s cgroup is empty", dir);
    if (::access(dir.c_str(), W_OK) != 0 ||
        ::access(core::JoinPath({dir, "cgroup.procs"}).c_str(), W_OK) != 0) {
      return base::Errorf("%s cgroup is not writable", dir);
    }
    return {};
  };
  if (auto st = check(); !st.ok()) {
    log::Logger()
        ->WithField("path", dir)
        .WithError(st.error())
        .Info(
            "Could not get access to cgroups. If running inside a container attach volume with "
            "cgroups to fully support proper termination of plugins");
    // Any failed check degrades to NullProcessGroups, logged at info level, and does not return an
    // error.
    return std::make_unique<NullProcessGroups>();
  }
  auto groups = std::make_unique<CgroupGroups>(dir);
  // The sweep runs before the groups are handed out, so plugin groups from an earlier run are
  // killed and removed first.
  groups->SweepLeftovers();
  return groups;
}

CgroupGroups::CgroupGroups(std::string service_dir, base::Duration kill_wait)
    : dir_(std::move(service_dir)), kill_wait_(kill_wait) {}

// A name already in the tree is returned without touching the file system. A new name is checked
// against interface file names, created with mkdir, and only then recorded. EEXIST is accepted
// only for a real directory; lstat refuses a symlink, so a group left by an earlier run is reused.
base::Result<CgroupGroups::Node*> CgroupGroups::Child(Node& parent, const std::string& parent_dir,
                                                      const std::string& name) {
  if (name.empty()) return base::Error("group name cannot be empty");
  if (auto it = parent.children.find(name); it != parent.children.end()) return &it->second;
  if (IsInterfaceFileName(name)) {
    return base::Errorf("group name %q is reserved for control files", name);
  }
  const std::string dir = core::JoinPath({parent_dir, name});
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    struct stat st;
    // A group left by an earlier run is reused; anything else of that name is not ours.
    if (err != EEXIST || ::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return base::Error::FromErrno(err, "mkdir " + dir);
    }
  }
  return &parent.children[name];
}

base::Status CgroupGroups::Add(const base::ComponentID& plugin, const base::InstanceID& instance,
                               core::Command& cmd) {
  std::lock_guard lock(mu_);
  // The plugin group is created first, then the instance group inside it, all under mu_; the
  // plugin node and its directory stay even if the instance step fails.
  auto plugin_group = Child(root_, dir_, plugin.str());
  if (!plugin_group) {
    return base::Errorf("cgroup for plugin %s could not be created: %w", plugin.str(),
                        plugin_group.error());
  }
  const std::string plugin_dir = core::JoinPath({dir_, plugin.str()});
  const std::string name = std::string(kInstancePrefix) + instance.str();
  auto instance_group = Child(**plugin_group, plugin_dir, name);
  if (!instance_group) {
    return base::Errorf("cgroup for instance %s of plugin %s could not be created: %w",
                        instance.str(), plugin.str(), instance_group.error());
  }
  // Only the command's group path is set here; no process is moved.
  cmd.set_cgroup(core::JoinPath({plugin_dir, name}));
  return {};
}

base::Status CgroupGroups::KillAll(const base::ComponentID& plugin,
                                   const base::InstanceID& instance) {
  std::lock_guard lock(mu_);
  const std::string name = std::string(kInstancePrefix) + instance.str();
  // Only groups recorded in the tree can be killed. A group that already vanished (ENOENT while
  // listing) still goes on to removal.
  auto p = root_.children.find(plugin.str());
  if (p == root_.children.end() || !p->second.children.contains(name)) {
    return base::Errorf("cgroup for plugin %s instance %s does not exist", plugin.str(), name);
  }
  const std::string plugin_dir = core::JoinPath({dir_, plugin.str()});
  const std::string dir = core::JoinPath({plugin_dir, name});
  std::optional<base::Error> errs;
  auto killed = KillGroup(dir, kill_wait_);
  if (!killed && !IsGone(killed.error())) return killed.error();

  auto st = RemoveTree(dir);
  if (!st.ok()) return st;  // still there: kept, so a later KillAll or Delete tries again
  // The plugin group is removed once its last instance is gone. If that removal fails, the plugin
  // node stays for Delete to retry, and the error is returned even though the instance is already
  // removed.
  p->second.children.erase(name);
  if (p->second.children.empty()) {
    if (auto pst = RemoveTree(plugin_dir); !pst.ok()) {
      Collect(errs, pst.error());
    } else {
      root_.children.erase(p);
    }
  }
  return ToStatus(errs);
}

// Removes every recorded group without killing first, so a group that still holds processes fails
// rmdir and stays in the tree with its error collected. A plugin whose instances were all removed
// is then removed itself.
base::Status CgroupGroups::Delete() {
  std::lock_guard lock(mu_);
  std::optional<base::Error> errs;
  for (auto it = root_.children.begin(); it != root_.children.end();) {
    const std::string dir = core::JoinPath({dir_, it->first});
    for (auto inst = it->second.children.begin(); inst != it->second.children.end();) {
      auto st = RemoveTree(core::JoinPath({dir, inst->first}));
      if (st.ok()) {
        inst = it->second.children.erase(inst);
      } else {
        Collect(errs, st.error());
        ++inst;
      }
    }
    if (!it->second.children.empty()) {
      ++it;
      continue;
    }
    if (auto st = RemoveTree(dir); st.ok()) {
      it = root_.children.erase(it);
    } else {
      Collect(errs, st.error());
      ++it;
    }
  }
  return ToStatus(errs);
}

// Records each plugin directory already under the service group, with its instances, then kills it
// as a whole subtree and removes it. If the service group cannot be listed, the sweep is skipped
// silently. Each directory logs a warning with the kill count (0 when the kill failed) and any
// errors. The plugin stays in the tree only when removal failed, so Delete can retry it.
void CgroupGroups::SweepLeftovers() {
  std::lock_guard lock(mu_);
  auto plugins = SubDirs(dir_);
  if (!plugins) return;
  for (const auto& plugin : *plugins) {
    const std::string dir = core::JoinPath({dir_, plugin});
    Node& node = root_.children[plugin];
    if (auto instances = SubDirs(dir)) {
      for (const auto& instance : *instances) node.children[instance];
    }
    auto killed = KillGroup(dir, kill_wait_);
    auto removed = RemoveTree(dir);
    auto entry = log::Logger()->WithField("path", dir).WithField("count", killed.value_or(0));
    if (!killed) entry = std::move(entry).WithError(killed.error());
    if (!removed.ok()) entry = std::move(entry).WithError(removed.error());
    entry.Warn("Removed a plugin control group left by an earlier run");
    if (removed.ok()) root_.children.erase(plugin);
  }
}

// The child gets the command's own environment if it has one, otherwise a copy of the agent's. The
// hostname override and proxy variables are appended to it; an empty override or proxy adds
// nothing.
void SetupProcess(core::Command& cmd, bool setpgid, std::string_view override_hostname,
                  std::string_view proxy) {
  cmd.set_new_process_group(setpgid);
  std::vector<std::string> env;
  if (cmd.env()) {
    env = *cmd.env();
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  if (!override_hostname.empty()) {
    env.push_back("ORVIX_OVERRIDE_HOSTNAME=" + std::string(override_hostname));
  }
  if (!proxy.empty()) env.push_back("HTTPS_PROXY=" + std::string(proxy));
  cmd.set_env(std::move(env));
}

}  // namespace orvix::plugin
