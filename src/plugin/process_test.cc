// Hosts as processes of their own: process 1 of a PID namespace, and a host killed with SIGKILL
// and started again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/command.h"
#include "core/test_support.h"
#include "plugin/test_cgroup.h"
#include "plugin/test_host.h"
#include "plugin/test_host_process.h"

namespace orvix::plugin {
namespace {

using testing::Alive;
using testing::ChildrenOf;
using ::testing::HasSubstr;
using testing::ReadyPids;
using testing::ScratchCgroup;
using testing::WaitFor;

// A running test host, as process 1 of a PID namespace when asked.
struct Host : testing::HostProcess {
  // With as_pid1 the host is started through unshare, which forks it into a new PID namespace with
  // its own /proc and kills it if unshare itself dies; pid() names unshare until set_host_pid is
  // called.
  explicit Host(const std::vector<std::string>& args, bool as_pid1 = false)
      : HostProcess(PLUGIN_TESTHOST_BIN, args,
                    as_pid1 ? std::vector<std::string>{"/usr/bin/unshare", "-fp", "--mount-proc",
                                                       "--kill-child"}
                            : std::vector<std::string>{}) {}
};

TEST(HostProcessTest, AsProcessOneTheHostCollectsOrphansAndLeavesNoZombie) {
  // Probes with a trivial command whether this machine lets the test make a PID namespace; where
  // it cannot, the test is skipped rather than failed.
  if (!core::Command("/usr/bin/unshare", {"-fp", "--mount-proc", "true"})
           .Run()
           .value_or(core::ExitStatus{})
           .Success()) {
    GTEST_SKIP() << "cannot make a PID namespace here";
  }
  core::testing::ScratchDir dir;
  // Each subshell starts a short sleep in the background and exits at once, so the sleeps lose
  // their parent and pass to process 1 of the namespace, the host; exec keeps the plugin process
  // itself alive.
  const std::string orphans = testing::WriteScript(
      dir.Sub("orphans.sh"),
      "(sleep 0.05 &); (sleep 0.05 &); (setsid sleep 0.05 &); exec sleep 1000");
  // Exits with code 3 shortly after starting, so the host's output must show it noticing a
  // plugin's end.
  const std::string crash = testing::WriteScript(dir.Sub("crash.sh"), "sleep 0.05; exit 3");
  Host host({"--work", dir.Sub("work"), "--ready", dir.Sub("ready"), "--plugin",
             "orphans:" + orphans, "--plugin", "crash:" + crash},
            /*as_pid1=*/true);
  ASSERT_TRUE(host.started());
  // unshare's single child is the forked host; its pid, as seen from here, replaces the wrapper's
  // for the checks and signals below.
  ASSERT_TRUE(WaitFor([&] { return ChildrenOf(host.wrapper_pid()).size() == 1; }));
  host.set_host_pid(ChildrenOf(host.wrapper_pid()).begin()->first);
  ASSERT_EQ(ReadyPids(dir.Sub("ready")).size(), 2u);
  // The orphans end up with the host; they are collected, the plugin process is not.
  EXPECT_TRUE(WaitFor([&] {
    // Exactly one child must remain and not be a zombie: the orphans plugin, now sleep 1000; an
    // uncollected sleep or the crashed plugin would still be listed.
    auto children = ChildrenOf(host.pid());
    return host.Output().find("exit_code=3") != std::string::npos && children.size() == 1 &&
           children.begin()->second != 'Z';
  })) << host.Output();
  ::kill(host.pid(), SIGTERM);
  // After SIGTERM the host must exit successfully and report no zombies left.
  auto status = host.Finish();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->Success()) << host.Output();
  EXPECT_THAT(host.Output(), HasSubstr("zombies=0"));
}

// A host killed with SIGKILL leaves its plugins behind: those that take end of file on their
// standard input as the agent's end go; the next host sweeps the rest from its control groups.
TEST(HostProcessTest, AfterAKilledHostOrphansEndOnStdinEofOrAreSweptByTheNext) {
  core::testing::ScratchDir dir;
  // eof reads its standard input until end of file and then exits; deaf replaces itself with sleep
  // and never reads it.
  const std::string eof = testing::WriteScript(dir.Sub("eof.sh"), "cat > /dev/null; exit 0");
  const std::string deaf = testing::WriteScript(dir.Sub("deaf.sh"), "exec sleep 1000");
  ScratchCgroup cg;
  // The scenario runs twice with the same scratch group: once with the hosts given its root as
  // their control-group root, once without.
  for (bool groups : {true, false}) {
    SCOPED_TRACE(groups ? "with control groups" : "without");
    if (groups && !cg.usable()) {
      std::cout << "control groups not usable here, that half is skipped: " << cg.why() << "\n";
      continue;
    }
    std::vector<std::string> common = {"--work", dir.Sub("work"), "--stdio"};
    if (groups) common.insert(common.end(), {"--cgroup-root", cg.root()});
    // Stale ready files from the previous pass would let ReadyPids return old pids at once.
    std::filesystem::remove(dir.Sub("ready1"));
    std::filesystem::remove(dir.Sub("ready2"));

    auto args = common;
    args.insert(args.end(), {"--ready", dir.Sub("ready1"), "--plugin", "eof:" + eof, "--plugin",
                             "deaf:" + deaf});
    std::map<std::string, pid_t> pids;
    {
      // The first host lives only in this block: SIGKILL gives it no chance to stop its plugins,
      // and Finish collects it before the destructor runs.
      Host first(args);
      pids = ReadyPids(dir.Sub("ready1"));
      ASSERT_EQ(pids.size(), 2u) << first.Output();
      ::kill(first.pid(), SIGKILL);
      (void)first.Finish();
    }
    EXPECT_TRUE(WaitFor([&] { return !Alive(pids["eof"]); })) << "ends on end of file";
    EXPECT_TRUE(Alive(pids["deaf"]));

    args = common;
    args.insert(args.end(), {"--ready", dir.Sub("ready2")});
    // The second host starts no plugins; it only has to come up and, with groups, sweep what the
    // first one left.
    Host second(args);
    ASSERT_TRUE(std::filesystem::exists(dir.Sub("ready2")) ||
                WaitFor([&] { return std::filesystem::exists(dir.Sub("ready2")); }));
    if (groups) {
      EXPECT_TRUE(WaitFor([&] { return !Alive(pids["deaf"]); })) << second.Output();
      EXPECT_THAT(second.Output(), HasSubstr("Removed a plugin control group left by an earlier "
                                             "run"));
      EXPECT_FALSE(std::filesystem::exists(cg.service() + "/deaf"));
    } else {
      EXPECT_TRUE(Alive(pids["deaf"])) << "without control groups nothing finds it";
      ::kill(pids["deaf"], SIGKILL);
    }
    ::kill(second.pid(), SIGTERM);
    auto status = second.Finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success()) << second.Output();
    EXPECT_THAT(second.Output(), HasSubstr("zombies=0"));
  }
}

}  // namespace
}  // namespace orvix::plugin
