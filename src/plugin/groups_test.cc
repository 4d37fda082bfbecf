/*
 * Exercises the process-group layer against a scratch cgroup2 tree, skipping where the host offers
 * none. NewGroups picks the agent's group below a scratch root, Add points a command at
 * <plugin>/i-<instance>, and KillAll and Delete empty and remove that tree. Leftovers of an
 * earlier run are swept during construction. The fallback to the do-nothing implementation is
 * checked twice: for roots that are not cgroup2, and for a real group that this same binary, rerun
 * under other ids, cannot write. ServiceGroupPath and SetupProcess are checked against fake /proc
 * trees and plain commands.
 */
#include "plugin/groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/test_support.h"
#include "log/capture.h"
#include "plugin/test_cgroup.h"
#include "plugin/test_host.h"

namespace orvix::plugin {
namespace {

using testing::Alive;
using testing::CgroupOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchCgroup;

// Test shorthand that dereferences the parse result unchecked, so each literal must parse; the
// tests rely on Inst("") parsing and naming the group i-.
base::ComponentID Id(std::string_view s) { return *base::ComponentID::Parse(s); }
base::InstanceID Inst(std::string_view s) { return *base::InstanceID::Parse(s); }

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A macro rather than a function because GTEST_SKIP returns from the calling test body; the skip
// message carries why() so a skipped run shows its cause.
#define SKIP_WITHOUT(cg)                                              \
  if (!(cg).usable()) {                                               \
    GTEST_SKIP() << "control groups not usable here: " << (cg).why(); \
  }

// Starts `script` in a new process group, joined to `dir` when given.
std::unique_ptr<core::Process> StartIn(const std::string& dir, const std::string& script) {
  // The new process group matches how plugins are started; set_cgroup is called only for a
  // non-empty dir, since an empty cgroup() is how a command without a target reads elsewhere in
  // these tests.
  core::Command cmd("/bin/sh", {"-c", script});
  cmd.set_new_process_group(true);
  if (!dir.empty()) cmd.set_cgroup(dir);
  auto proc = cmd.Start();
  // EXPECT rather than ASSERT because ASSERT cannot return from a function with a value; callers
  // get nullptr on failure.
  EXPECT_TRUE(proc.has_value()) << proc.error().Text();
  return proc ? std::move(*proc) : nullptr;
}

TEST(NewGroupsTest, InstancesLandInTheirGroupAndKillAllRemovesIt) {
  ScratchCgroup cg;
  SKIP_WITHOUT(cg);
  log::LogCapture logs;
  auto containers = cg.NoContainer();
  // The scratch root stands in for the cgroup mount; with no container found, the agent's group is
  // system.slice/orvixclient.service, and NewGroups logs the service name it chose.
  auto groups = NewGroups({.cgroup_root = cg.root(), .containers = &containers});
  ASSERT_EQ(groups->Path(), cg.root() + "/system.slice/orvixclient.service");
  EXPECT_THAT(logs.Text(), HasSubstr("service-name=orvixclient.service"));

  // Three processes: a background sleep, one that setsid moves out of the process group, and the
  // shell itself once exec'd; only the control group still holds the setsid one.
  core::Command cmd("/bin/sh", {"-c", "sleep 1000 & setsid sleep 1000 & exec sleep 1000"});
  cmd.set_new_process_group(true);
  ASSERT_TRUE(groups->Add(Id("p"), Inst("i"), cmd).ok());
  const std::string dir = cg.service() + "/p/i-i";
  // Add only records the target directory on the command; the child joins it at Start.
  EXPECT_EQ(cmd.cgroup(), dir);
  auto proc = cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  EXPECT_FALSE((*proc)->cgroup_error().has_value());
  const std::string mount = testing::Cgroup2Mount();
  // CgroupOf yields a path relative to the cgroup2 mount, so the mount is prefixed before
  // comparing with the absolute dir.
  EXPECT_EQ(mount + CgroupOf((*proc)->pid()), dir);
  // The background sleeps fork after Start returns, so the member list is taken only once all
  // three are in cgroup.procs.
  ASSERT_TRUE(testing::WaitFor([&] { return ScratchCgroup::Procs(dir).size() == 3; }));
  auto members = ScratchCgroup::Procs(dir);

  // The main process is killed too; the group and, as the last instance, the plugin's go.
  ASSERT_TRUE(groups->KillAll(Id("p"), Inst("i")).ok());
  EXPECT_FALSE(Exists(dir));
  EXPECT_FALSE(Exists(cg.service() + "/p"));
  EXPECT_TRUE(Exists(cg.service()));
  // Every captured pid must die, the setsid one included, which no process-group signal would
  // reach.
  for (pid_t pid : members) EXPECT_TRUE(testing::WaitFor([&] { return !Alive(pid); })) << pid;
  // The leader ended by KillAll's SIGKILL, not by exiting.
  EXPECT_EQ((*proc)->Wait()->signal, SIGKILL);

  // A second KillAll finds no record and fails; the message shows the instance with its i- prefix,
  // so an empty instance reads as i-.
  EXPECT_EQ(groups->KillAll(Id("p"), Inst("i")).error().Text(),
            "cgroup for plugin p instance i-i does not exist");
  EXPECT_EQ(groups->KillAll(Id("never"), Inst("")).error().Text(),
            "cgroup for plugin never instance i- does not exist");
}

TEST(NewGroupsTest, PluginGroupStaysWhileAnInstanceRemainsAndDeleteKeepsTheAgentsGroup) {
  ScratchCgroup cg;
  SKIP_WITHOUT(cg);
  auto containers = cg.NoContainer();
  auto groups = NewGroups({.cgroup_root = cg.root(), .containers = &containers});
  // These commands are never started: Add alone creates the directories that the checks inspect.
  core::Command a("/bin/true"), b("/bin/true"), c("/bin/true");
  ASSERT_TRUE(groups->Add(Id("p"), Inst("one"), a).ok());
  ASSERT_TRUE(groups->Add(Id("p"), Inst("two"), b).ok());
  ASSERT_TRUE(groups->Add(Id("q"), Inst(""), c).ok());
  // Adding an instance that already has a group must succeed.
  ASSERT_TRUE(groups->Add(Id("p"), Inst("one"), a).ok()) << "an existing group is reused";
  ASSERT_TRUE(groups->KillAll(Id("p"), Inst("one")).ok());
  EXPECT_FALSE(Exists(cg.service() + "/p/i-one"));
  EXPECT_TRUE(Exists(cg.service() + "/p/i-two"));
  // Killing one instance leaves its sibling and the other plugin's tree in place.
  EXPECT_TRUE(Exists(cg.service() + "/q/i-"));

  // The agent lives in its own group: Delete takes only what is below it.
  auto agent_like = StartIn(cg.service(), "exec sleep 1000");
  ASSERT_TRUE(groups->Delete().ok());
  EXPECT_FALSE(Exists(cg.service() + "/p"));
  EXPECT_FALSE(Exists(cg.service() + "/q"));
  EXPECT_TRUE(Exists(cg.service()));
  // The process placed in the agent's own group survives Delete.
  EXPECT_TRUE(Alive(agent_like->pid()));
}

TEST(NewGroupsTest, PluginIdsNamingControlFilesGetNoGroup) {
  ScratchCgroup cg;
  SKIP_WITHOUT(cg);
  auto containers = cg.NoContainer();
  auto groups = NewGroups({.cgroup_root = cg.root(), .containers = &containers});
  // A snapshot of the agent group's members, to show that no refused Add wrote into cgroup.procs.
  const std::string procs_before = core::testing::ReadFile(cg.service() + "/cgroup.procs");
  for (const char* id :
       {"cgroup.procs", "cgroup.kill", "cgroup.anything", "memory.max", "cpu.pressure"}) {
    core::Command cmd("/bin/true");
    auto st = groups->Add(Id(id), Inst("i"), cmd);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_EQ(st.error().Text(), std::string("cgroup for plugin ") + id +
                                     " could not be created: group name \"" + id +
                                     "\" is reserved for control files");
    // A refused Add leaves the command without a target, as the header promises.
    EXPECT_EQ(cmd.cgroup(), "") << id;
  }
  EXPECT_EQ(core::testing::ReadFile(cg.service() + "/cgroup.procs"), procs_before);
  // cgroup.kill must still be a regular file, not a directory made by Add.
  EXPECT_TRUE(std::filesystem::is_regular_file(cg.service() + "/cgroup.kill"));
  // Names that only look alike are fine.
  core::Command ok("/bin/true");
  // The check applies to the plugin id as a whole name: "cgroups" passes, and an instance named
  // cgroup.procs is accepted because its directory carries the i- prefix.
  EXPECT_TRUE(groups->Add(Id("cgroups"), Inst("cgroup.procs"), ok).ok());
  EXPECT_TRUE(Exists(cg.service() + "/cgroups/i-cgroup.procs"));
  EXPECT_TRUE(groups->Delete().ok());
}

TEST(NewGroupsTest, LeftoversOfAKilledAgentAreKilledAndRemoved) {
  ScratchCgroup cg;
  SKIP_WITHOUT(cg);
  // What a killed agent leaves: instance groups with running plugins and their children.
  const std::string old = cg.service() + "/old.plugin/i-1";
  // Directories made by hand stand for a tree an earlier agent left behind: one group with live
  // processes, one empty.
  std::filesystem::create_directories(old);
  std::filesystem::create_directories(cg.service() + "/empty/i-2");
  // The setsid child leaves the process group, so only the control group can find it; the wait
  // lets both appear in cgroup.procs first.
  auto plugin = StartIn(old, "setsid sleep 1000 & exec sleep 1000");
  ASSERT_TRUE(testing::WaitFor([&] { return ScratchCgroup::Procs(old).size() == 2; }));
  auto members = ScratchCgroup::Procs(old);

  log::LogCapture logs;
  auto containers = cg.NoContainer();
  // Construction alone sweeps the leftovers; no separate SweepLeftovers call is made.
  auto groups = NewGroups({.cgroup_root = cg.root(), .containers = &containers});
  ASSERT_EQ(groups->Path(), cg.service());
  EXPECT_FALSE(Exists(cg.service() + "/old.plugin"));
  EXPECT_FALSE(Exists(cg.service() + "/empty"));
  for (pid_t pid : members) EXPECT_TRUE(testing::WaitFor([&] { return !Alive(pid); })) << pid;
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("Removed a plugin control group left by an earlier run"));
  EXPECT_THAT(text, HasSubstr("path=" + cg.service() + "/old.plugin"));
  // A count is logged per swept group: 2 for old.plugin and 0 for the empty one.
  EXPECT_THAT(text, HasSubstr("count=2"));
  EXPECT_THAT(text, HasSubstr("count=0"));
  // The names can be used again at once.
  core::Command cmd("/bin/true");
  // Reusing a swept name must not trip over stale bookkeeping.
  EXPECT_TRUE(groups->Add(Id("old.plugin"), Inst("1"), cmd).ok());
  EXPECT_TRUE(groups->Delete().ok());
}

// The unprivileged part of the fallback test: run as nobody by the test below.
TEST(NewGroupsTest, UnwritableGroupAsNobodyHelper) {
  // Set only by the parent test, so a direct run skips; asserting a non-root uid shows the helper
  // really runs unprivileged.
  const char* root = std::getenv("ORVIX_GROUPS_TEST_ROOT");
  if (root == nullptr) GTEST_SKIP() << "run by UnwritableAgentGroupFallsBack";
  ASSERT_NE(::getuid(), 0u);
  log::LogCapture logs;
  // A container probe with no files and no environment, so nothing is detected and the default
  // service group below `root` is tried.
  host::ContainerInfo containers(host::ContainerOptions{
      .root = "/nonexistent-root", .cgroup_root = root, .env = [](const std::string&) {
        return std::optional<std::string>();
      }});
  auto groups = NewGroups({.cgroup_root = root, .containers = &containers});
  EXPECT_EQ(groups->Path(), "");
  EXPECT_THAT(logs.Text(), HasSubstr("cgroup is not writable"));
  // Printed so the parent finds the log lines next to the gtest summary in its captured output.
  std::cout << logs.Text();
}

TEST(NewGroupsTest, UnusableGroupsFallBackToDoingNothingWithOneInfoLine) {
  core::testing::ScratchDir plain;
  // A plain directory laid out like a service group with a child, so only the file system type can
  // reject it.
  std::filesystem::create_directories(plain.Sub("system.slice/orvixclient.service/x"));
  struct Case {
    std::string name;
    std::string root;
    std::string error;
  };
  const Case cases[] = {
      {"missing root", "/nonexistent/cgroup", "/nonexistent/cgroup is not a cgroup2 file system"},
      {"plain directory", plain.path(), plain.path() + " is not a cgroup2 file system"},
  };
  for (const auto& c : cases) {
    log::LogCapture logs;
    auto groups = NewGroups({.cgroup_root = c.root});
    EXPECT_EQ(groups->Path(), "") << c.name;
    const std::string text = logs.Text();
    EXPECT_THAT(text, HasSubstr("Could not get access to cgroups. If running inside a container "
                                "attach volume with cgroups to fully support proper termination "
                                "of plugins"))
        << c.name;
    EXPECT_THAT(text, HasSubstr(c.error)) << c.name;
    EXPECT_THAT(text, HasSubstr("path=")) << c.name;
    // The fallback accepts every call and never sets a target on the command.
    core::Command cmd("/bin/true");
    EXPECT_TRUE(groups->Add(Id("p"), Inst("i"), cmd).ok());
    EXPECT_EQ(cmd.cgroup(), "");
    EXPECT_TRUE(groups->KillAll(Id("p"), Inst("i")).ok());
    EXPECT_TRUE(groups->Delete().ok());
  }

  // A real group the agent may not write to: the agent running as nobody.
  ScratchCgroup cg;
  // The skip comes after the fallback cases so those still run where cgroups are unusable.
  if (!cg.usable()) GTEST_SKIP() << "control groups not usable here: " << cg.why();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  // Reruns this test binary through setpriv with other ids and no supplementary groups, filtered
  // down to the helper; the root reaches it only through the environment.
  core::Command self("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", exe,
                                          "--gtest_filter=*UnwritableGroupAsNobodyHelper"});
  // A minimal environment: only the root and PATH.
  std::vector<std::string> env = {"ORVIX_GROUPS_TEST_ROOT=" + cg.root(), "PATH=/usr/bin:/bin"};
  self.set_env(env);
  std::string out;
  self.set_stdout_handler([&](std::string_view l) { out.append(l).append("\n"); });
  auto status = self.Run();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->Success()) << out;
  // A skipped helper would also exit successfully, so the summary line and the absence of SKIPPED
  // are what show it ran.
  EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test"));
  EXPECT_THAT(out, Not(HasSubstr("SKIPPED")));
}

TEST(ServiceGroupPathTest, FromContainerAndHierarchy) {
  // A fake root where PID 2 is kthreadd and the own cgroup is 0::/ reads as a plain host: unified
  // mode yields the slice path, v1 prefixes the systemd hierarchy.
  core::testing::ScratchDir root;
  std::filesystem::create_directories(root.Sub("proc/self"));
  std::filesystem::create_directories(root.Sub("proc/2"));
  core::testing::WriteFile(root.Sub("proc/2/status"), "Name:\tkthreadd\n");
  core::testing::WriteFile(root.Sub("proc/self/mounts"), "");
  core::testing::WriteFile(root.Sub("proc/self/cgroup"), "0::/\n");
  auto no_env = [](const std::string&) { return std::optional<std::string>(); };
  host::ContainerInfo host(host::ContainerOptions{.root = root.path(), .env = no_env});
  EXPECT_EQ(ServiceGroupPath(host, true), "system.slice/orvixclient.service");
  EXPECT_EQ(ServiceGroupPath(host, false), "systemd/system.slice/orvixclient.service");

  // Adding .dockerenv and a docker cpuset line turns the same root into container abc123, which
  // maps to a docker scope under cgroup2 and to the raw docker path under v1.
  core::testing::WriteFile(root.Sub(".dockerenv"), "");
  core::testing::WriteFile(root.Sub("proc/self/cpuset"), "/docker/abc123\n");
  host::ContainerInfo docker(host::ContainerOptions{.root = root.path(), .env = no_env});
  EXPECT_EQ(ServiceGroupPath(docker, true), "system.slice/docker-abc123.scope");
  EXPECT_EQ(ServiceGroupPath(docker, false), "systemd/docker/abc123");
}

TEST(SetupProcessTest, NewGroupAndEnvironmentAfterTheStartersEntries) {
  core::Command cmd("/bin/true");
  // An environment already set on the command is kept, and the two extra entries follow it in
  // order.
  cmd.set_env(std::vector<std::string>{"A=1", "B=2"});
  SetupProcess(cmd, true, "host-x", "http://proxy:3128");
  EXPECT_TRUE(cmd.new_process_group());
  EXPECT_EQ(*cmd.env(), (std::vector<std::string>{"A=1", "B=2", "ORVIX_OVERRIDE_HOSTNAME=host-x",
                                                  "HTTPS_PROXY=http://proxy:3128"}));
  core::Command plain("/bin/true");
  ::setenv("ORVIX_SETUP_PROCESS_TEST", "yes", 1);
  SetupProcess(plain, false, "", "");
  EXPECT_FALSE(plain.new_process_group());
  ASSERT_TRUE(plain.env().has_value());
  EXPECT_THAT(*plain.env(), ::testing::Contains("ORVIX_SETUP_PROCESS_TEST=yes"));
  EXPECT_THAT(*plain.env(), Not(::testing::Contains(HasSubstr("HTTPS_PROXY="))));
  ::unsetenv("ORVIX_SETUP_PROCESS_TEST");
}

}  // namespace
}  // namespace orvix::plugin
