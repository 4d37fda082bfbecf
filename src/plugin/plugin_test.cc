/*
 * Drives plugin instances against a test host with a fake clock, running small shell scripts as
 * real plugin processes, and checks restart back-off, the sequence of health reports, graceful and
 * forced stops, control group cleanup, certificate hand-over over standard input and output
 * logging. Each test gets a host with no control groups unless it builds another one with
 * MakeHost, and creates instances through New, so every instance shares the fixture's fake clock.
 * Restart delays and grace periods only pass when a test advances that clock, either directly or
 * through a TimeDriver while a blocking call waits. TearDown destroys the instances before the
 * host and then checks that no child process was left as a zombie.
 */
#include "plugin/plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/test_support.h"
#include "log/capture.h"
#include "plugin/test_cgroup.h"
#include "plugin/test_host.h"

namespace orvix::plugin {
namespace {

using namespace std::chrono_literals;
using testing::Alive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchCgroup;
using testing::ScriptManifest;
using testing::TestHost;
using testing::WaitFor;
using testing::ZombieChildren;

// The pid a script wrote to `path`, once that process runs `sleep` (a forked shell has not
// set up its signals or session before that).
pid_t ReadPid(const std::string& path) {
  // WaitFor retries the lambda until it returns true, so the file is reread until the script has
  // written a positive pid and that process reports its command name as "sleep".
  pid_t pid = 0;
  WaitFor([&] {
    std::ifstream in(path);
    // An empty or partly written file fails the read, which counts as "not yet" rather than as an
    // error.
    if (!(in >> pid) || pid <= 0) return false;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return comm >> name && name == "sleep";
  });
  return pid;
}

// Moves fake time on in small steps while a blocking call waits for it.
class TimeDriver {
 public:
  // Each loop moves fake time 50 ms per millisecond of real time, so the 7 s grace period passes
  // in roughly 140 iterations; the jthread's destructor requests the stop and joins, so time stops
  // moving when the driver leaves scope.
  explicit TimeDriver(base::FakeClock& clock)
      : thread_([&clock](std::stop_token st) {
          while (!st.stop_requested()) {
            clock.Advance(50ms);
            std::this_thread::sleep_for(1ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

class PluginTest : public ::testing::Test {
 protected:
  // With no control groups, stopping a plugin can only signal its process group.
  void SetUp() override { MakeHost(std::make_unique<NullProcessGroups>()); }
  void TearDown() override {
    // Instances go first because an Owner must outlive every Plugin that uses it.
    plugins_.clear();
    host_.reset();
    EXPECT_EQ(ZombieChildren(), 0) << "every plugin process is collected";
  }

  void MakeHost(std::unique_ptr<ProcessGroups> groups, bool log_output = false) {
    // Existing instances hold a reference to the old host, so they must be destroyed before it is
    // replaced.
    plugins_.clear();
    host_ = std::make_unique<TestHost>(
        clock_, std::move(groups),
        RuntimeConfig{.work_dir = dir_.Sub("work"), .svc_port = 4242, .log_output = log_output});
  }
  std::string Script(const std::string& name, const std::string& body) {
    return testing::WriteScript(dir_.Sub(name), body);
  }
  Plugin& New(manifest::Manifest m, const std::string& instance = "i") {
    // The vector holds unique_ptrs, so the returned reference stays valid as more instances are
    // added.
    plugins_.push_back(std::make_unique<Plugin>(*base::InstanceID::Parse(instance), *host_,
                                                std::move(m), PluginOptions{.clock = &clock_}));
    return *plugins_.back();
  }
  // Reports of a status with a process id (a start).
  size_t Starts() const {
    // The STARTING report sent before the process exists carries pid -1 (see the report sequence
    // checked below), so only the second STARTING report of each start is counted here.
    size_t n = 0;
    for (const auto& r : host_->Reports()) {
      if (r.status_code == static_cast<int>(StatusCode::kStarting) && r.pid > 0) ++n;
    }
    return n;
  }
  bool WaitFailedWithRestartPending(const Plugin& p) {
    // A clock waiter means the recovery task is sleeping on the fake clock for its restart delay,
    // so advancing the clock past that delay is what triggers the restart.
    return WaitFor([&] { return p.State() == "Failed" && clock_.Waiters() >= 1; });
  }

  base::FakeClock clock_;
  core::testing::ScratchDir dir_;
  std::unique_ptr<TestHost> host_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// The first recovery waits DefaultRestartDelay(1) = 2 s, and the delay doubles each time until
// 2^10 = 1024 s is capped at 900 s.
TEST_F(PluginTest, CrashingPluginIsRestartedAfterDoublingDelaysUpTo900Seconds) {
  Plugin& p = New(ScriptManifest("crasher", Script("crash.sh", "exit 1")));
  ASSERT_TRUE(p.Start().ok());
  const std::vector<int> delays = {2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900};
  for (size_t i = 0; i < delays.size(); ++i) {
    ASSERT_TRUE(WaitFailedWithRestartPending(p)) << "attempt " << i + 1;
    const size_t starts = Starts();
    ASSERT_EQ(starts, i + 1);
    // One millisecond short of the delay must leave the instance Failed with no new start; the
    // final millisecond must then produce exactly one start.
    clock_.Advance(std::chrono::seconds(delays[i]) - 1ms);
    EXPECT_EQ(p.State(), "Failed") << "no restart before " << delays[i] << " s";
    EXPECT_EQ(Starts(), starts);
    clock_.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return Starts() == starts + 1; })) << "restart after " << delays[i];
  }
  ASSERT_TRUE(WaitFailedWithRestartPending(p));
  // Start times of consecutive starts (in fake wall time) are exactly the delays apart.
  std::vector<int64_t> times;
  // Twelve starts were made (the first plus one per delay), so times holds one more entry than
  // delays.
  for (const auto& r : host_->Reports()) {
    if (r.status_code == static_cast<int>(StatusCode::kStarting) && r.pid > 0) {
      times.push_back(r.start_time);
    }
  }
  for (size_t i = 0; i < delays.size(); ++i) EXPECT_EQ(times[i + 1] - times[i], delays[i]);
  p.Stop();
  EXPECT_EQ(p.State(), "Stopped");
}

// One life of a crashing instance reports STARTING -1, STARTING with the pid, UNSPECIFIED with the
// pid, then FAILED -1.
TEST_F(PluginTest, RecoveryReportsRestartingThenTheNewProcess) {
  Plugin& p = New(ScriptManifest("crasher", Script("crash.sh", "exit 1")));
  ASSERT_TRUE(p.Start().ok());
  ASSERT_TRUE(WaitFailedWithRestartPending(p));
  auto texts = host_->ReportTexts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "STATUS_CODE_STARTING -1");
  EXPECT_THAT(texts[1], HasSubstr("STATUS_CODE_STARTING "));
  EXPECT_THAT(texts[2], HasSubstr("STATUS_CODE_UNSPECIFIED "));
  EXPECT_EQ(texts[3], "STATUS_CODE_FAILED -1");
  clock_.Advance(2s);
  // Eight reports: the four of the first life plus the four of the recovery, which replaces the
  // first STARTING -1 with RESTARTING -1.
  ASSERT_TRUE(WaitFor([&] { return host_->ReportCount() >= 8; }));
  texts = host_->ReportTexts(4);
  EXPECT_EQ(texts[0], "STATUS_CODE_RESTARTING -1");
  EXPECT_THAT(texts[1], HasSubstr("STATUS_CODE_STARTING "));
  EXPECT_THAT(texts[1], Not(HasSubstr(" -1")));
  EXPECT_THAT(texts[2], HasSubstr("STATUS_CODE_UNSPECIFIED "));
  EXPECT_EQ(texts[3], "STATUS_CODE_FAILED -1");
}

// Three quick kills use delays of 2, 4 and 8 s (2 << i).
TEST_F(PluginTest, APluginThatRanLongerThan180SecondsIsRestartedAtOnceWithTheCounterReset) {
  Plugin& p = New(ScriptManifest("runner", Script("run.sh", "exec sleep 1000")));
  ASSERT_TRUE(p.Start().ok());
  // Crash right away a few times to raise the counter.
  for (int i = 0; i < 3; ++i) {
    pid_t pid = p.Pid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(WaitFailedWithRestartPending(p));
    clock_.Advance(std::chrono::seconds(2 << i));
    ASSERT_TRUE(WaitFor([&] { return p.State() == "Running" && p.Pid() != pid; }));
  }
  // 181 s is beyond the 180 s stable_run, so the next death restarts the instance without any
  // clock advance.
  clock_.Advance(181s);
  const pid_t old = p.Pid();
  const size_t starts = Starts();
  ::kill(old, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return Starts() == starts + 1 && p.State() == "Running"; }))
      << "restarted at once";
  EXPECT_NE(p.Pid(), old);
  // The counter starts again: the next quick crash waits 2 s.
  ::kill(p.Pid(), SIGKILL);
  ASSERT_TRUE(WaitFailedWithRestartPending(p));
  // The counter was reset, so the next quick crash waits the first delay again: 1999 ms is one
  // millisecond short of 2 s.
  clock_.Advance(1999ms);
  EXPECT_EQ(p.State(), "Failed");
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return p.State() == "Running"; }));
  p.Stop();
}

// This manifest passes "[]" where the restarting tests pass nothing or "[process]"; no restart may
// then ever be scheduled, which is why the clock must have no waiters.
TEST_F(PluginTest, WithoutAProcessWatchdogAFailedPluginStaysFailed) {
  log::LogCapture logs;
  Plugin& p = New(ScriptManifest("crasher", Script("crash.sh", "exit 1"), {}, "[]"));
  ASSERT_TRUE(p.Start().ok());
  ASSERT_TRUE(WaitFor([&] { return p.State() == "Failed"; }));
  clock_.Advance(3600s);
  EXPECT_EQ(p.State(), "Failed");
  EXPECT_EQ(Starts(), 1u);
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_THAT(logs.Text(), HasSubstr("Plugin is now in failed state"));
  // Start refuses a Failed instance, while Restart brings it back synchronously: the second start
  // has already been counted when Restart returns.
  EXPECT_EQ(p.Start().error().Text(), "plugin is in failed state");
  // A restart brings it back.
  ASSERT_TRUE(p.Restart().ok());
  EXPECT_EQ(Starts(), 2u);
}

// A Failed instance has no process, so both reports carry -1, and the recovery's clock wait must
// disappear.
TEST_F(PluginTest, StopOfAFailedPluginCancelsItsRestart) {
  Plugin& p = New(ScriptManifest("crasher", Script("crash.sh", "exit 1")));
  ASSERT_TRUE(p.Start().ok());
  ASSERT_TRUE(WaitFailedWithRestartPending(p));
  const size_t before = host_->ReportCount();
  p.Stop();
  EXPECT_EQ(p.State(), "Stopped");
  EXPECT_THAT(host_->ReportTexts(before),
              ElementsAre("STATUS_CODE_STOPPING -1", "STATUS_CODE_STOPPED -1"));
  ASSERT_TRUE(WaitFor([&] { return clock_.Waiters() == 0; }));
  clock_.Advance(3600s);
  EXPECT_EQ(p.State(), "Stopped");
  EXPECT_EQ(Starts(), 1u);
  // A second Stop on a Stopped instance must add no reports.
  p.Stop();  // Stopped: nothing
  EXPECT_EQ(host_->ReportCount(), before + 2);
}

TEST_F(PluginTest, RestartOfARunningPluginReportsRestartingUntilTheNewProcess) {
  Plugin& p = New(ScriptManifest("runner", Script("run.sh", "exec sleep 1000")));
  ASSERT_TRUE(p.Start().ok());
  const pid_t old = p.Pid();
  const size_t before = host_->ReportCount();
  ASSERT_TRUE(p.Restart().ok());
  const pid_t now = p.Pid();
  EXPECT_NE(now, old);
  EXPECT_EQ(p.State(), "Running");
  // Only RESTARTING is reported while the old process stops, with no STOPPING or STOPPED; the old
  // process must already be dead when Restart returns.
  EXPECT_THAT(host_->ReportTexts(before),
              ElementsAre("STATUS_CODE_RESTARTING " + std::to_string(old),
                          "STATUS_CODE_STARTING " + std::to_string(now),
                          "STATUS_CODE_UNSPECIFIED " + std::to_string(now)));
  EXPECT_FALSE(Alive(old));
  p.Stop();
}

// The script ignores SIGTERM and exits 0 only once the flag file exists, and only the host's
// message hook creates that file, so the exit comes from the shutdown request.
TEST_F(PluginTest, AShutdownRequestEndsThePluginAsStoppedNotFailed) {
  const std::string flag = dir_.Sub("shutdown");
  Plugin& p =
      New(ScriptManifest("polite", Script("polite.sh", "trap '' TERM; while [ ! -e " + flag +
                                                           " ]; do sleep 0.02; done; exit 0")));
  std::string content_type;
  host_->set_on_message([&](const base::Context&, vellum::VellumMessage msg,
                            const base::ComponentID&, const base::InstanceID&) {
    content_type = *msg.Headers.GetValue("qv-vellum-content-type");
    std::ofstream(flag) << "";
    return base::Status();
  });
  ASSERT_TRUE(p.Start().ok());
  const pid_t pid = p.Pid();
  const size_t before = host_->ReportCount();
  p.Stop();
  EXPECT_EQ(p.State(), "Stopped");
  EXPECT_EQ(content_type, "plugin-shutdown-request");
  // The instance goes to Stopped rather than Failed, the message stream is ended once, and an hour
  // of fake time brings no restart.
  EXPECT_THAT(host_->ReportTexts(before),
              ElementsAre("STATUS_CODE_STOPPING " + std::to_string(pid), "STATUS_CODE_STOPPED -1"));
  EXPECT_EQ(host_->terminated_senders(), 1);
  clock_.Advance(3600s);
  EXPECT_EQ(p.State(), "Stopped");
  EXPECT_EQ(Starts(), 1u);
}

// The script ignores SIGTERM and its grandchild inherits that, and this host's message hook is not
// set, so the "Sending graceful shutdown request failed" log text is expected.
TEST_F(PluginTest, APluginIgnoringSigtermAndTheRequestIsKilledAfterTheGracePeriod) {
  log::LogCapture logs;
  const std::string gc = dir_.Sub("grandchild");
  Plugin& p = New(ScriptManifest(
      "stubborn", Script("stubborn.sh", "trap '' TERM; (exec sleep 1000) & echo $! > " + gc +
                                            "; while :; do sleep 0.02; done")));
  ASSERT_TRUE(p.Start().ok());
  const pid_t grandchild = ReadPid(gc);
  {
    // The grace period runs on the fake clock, so Stop would wait forever unless time is driven
    // while it blocks.
    TimeDriver time(clock_);
    p.Stop();
  }
  EXPECT_EQ(p.State(), "Stopped");
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("Graceful period is over and the process is still running, "
                              "killing plugin"));
  EXPECT_THAT(text, HasSubstr("Sending graceful shutdown request failed"));
  // Without control groups the process group still takes the grandchild that ignored SIGTERM.
  EXPECT_TRUE(WaitFor([&] { return !Alive(grandchild); }));
}

// Child a ignores SIGTERM and child b runs in a session of its own via setsid, so only the control
// group reaches both. Each round uses its own instance id, so the group path ends in i-stop or
// i-crash.
TEST_F(PluginTest, GrandchildrenAreGoneAfterStopAndCrashInControlGroups) {
  ScratchCgroup cg;
  if (!cg.usable()) GTEST_SKIP() << "control groups not usable here: " << cg.why();
  auto containers = cg.NoContainer();
  MakeHost(NewGroups({.cgroup_root = cg.root(), .containers = &containers}));
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "crash" : "stop");
    const std::string a = dir_.Sub("a"), b = dir_.Sub("b");
    // Old pid files from the previous round are removed, otherwise ReadPid could return the
    // earlier round's pid.
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    Plugin& p = New(
        ScriptManifest("family",
                       Script("family.sh", "(trap '' TERM; exec sleep 1000) & echo $! > " + a +
                                               "; setsid sleep 1000 & echo $! > " + b + "; " +
                                               (crash ? "sleep 0.2; exit 3" : "exec sleep 1000")),
                       {}, "[]"),
        crash ? "crash" : "stop");
    ASSERT_TRUE(p.Start().ok());
    const pid_t ga = ReadPid(a), gb = ReadPid(b);
    const std::string group = cg.service() + "/family/i-" + (crash ? "crash" : "stop");
    if (crash) {
      ASSERT_TRUE(WaitFor([&] { return p.State() == "Failed"; }));
    } else {
      // Three members are the script's exec'd sleep plus a and b; waiting for them ensures Stop
      // acts on the whole family.
      EXPECT_TRUE(WaitFor([&] { return ScratchCgroup::Procs(group).size() == 3; }));
      p.Stop();
    }
    EXPECT_TRUE(WaitFor([&] { return !Alive(ga) && !Alive(gb); }));
    EXPECT_FALSE(std::filesystem::exists(group));
  }
  // Deleting the groups only removes the plugin's directory once the instances using it are gone.
  plugins_.clear();
  EXPECT_TRUE(host_->Groups().Delete().ok());
  EXPECT_FALSE(std::filesystem::exists(cg.service() + "/family"));
}

// Here a dies through the process group, while b, in its own session, survives and is killed by
// the test itself.
TEST_F(PluginTest, WithoutControlGroupsOnlyTheProcessGroupIsKilled) {
  const std::string a = dir_.Sub("a"), b = dir_.Sub("b");
  Plugin& p = New(ScriptManifest(
      "family",
      Script("family.sh", "(trap '' TERM; exec sleep 1000) & echo $! > " + a +
                              "; setsid sleep 1000 & echo $! > " + b + "; exec sleep 1000")));
  ASSERT_TRUE(p.Start().ok());
  const pid_t ga = ReadPid(a), gb = ReadPid(b);
  p.Stop();
  EXPECT_TRUE(WaitFor([&] { return !Alive(ga); }));
  // A descendant in a session of its own escapes without control groups.
  EXPECT_TRUE(Alive(gb));
  ::kill(gb, SIGKILL);
}

// The script closes its stdin, and the issuer holds the certificate back until that has happened,
// so the hand-over writes into a closed pipe and the result must be a "broken pipe" error, not a
// SIGPIPE that kills the test process.
TEST_F(PluginTest, AChildThatClosedItsStdinFailsTheStartWithoutSigpipeAndRecovers) {
  log::LogCapture logs;
  const std::string closed = dir_.Sub("closed");
  const std::string script =
      Script("closer.sh", "exec 0<&-; touch " + closed + "; exec sleep 1000");
  std::atomic<bool> wait_for_close{true};
  host_->set_issuer([&](const base::ComponentID&, const base::InstanceID&) {
    if (wait_for_close) WaitFor([&] { return std::filesystem::exists(closed); });
    return base::Result<std::string>(std::string("{\"CaPublic\":\"x\"}\n"));
  });
  Plugin& p = New(ScriptManifest("closer", script, {}, "[process]", "stdio"));
  auto st = p.Start();
  // A failed hand-over fails Start synchronously, leaves the instance Failed with START_FAILED -1
  // reported, and schedules a restart.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write certificates: broken pipe");
  EXPECT_EQ(p.State(), "Failed");
  EXPECT_THAT(host_->ReportTexts().back(), "STATUS_CODE_START_FAILED -1");
  EXPECT_THAT(logs.Text(), HasSubstr("Failed to pass certificates to the plugin"));
  ASSERT_TRUE(WaitFailedWithRestartPending(p));

  // Fixed, it comes back on its schedule.
  wait_for_close = false;
  testing::WriteScript(script, "exec sleep 1000");
  clock_.Advance(2s);
  EXPECT_TRUE(WaitFor([&] { return logs.Contains("Certificates were received by the plugin"); }));
  EXPECT_EQ(p.State(), "Running");
  p.Stop();
}

// The reader writes the first line it reads, then copies the rest until end of file and only then
// appends "eof"; 50 ms later the file must still hold only the line, meaning stdin stays open
// while the process runs.
TEST_F(PluginTest, CertificatesReachStdinWhichStaysOpenAndAChildNeverReadingStillStarts) {
  const std::string got = dir_.Sub("got");
  Plugin& reader =
      New(ScriptManifest("reader",
                         Script("reader.sh", "read line; echo \"$line\" > " + got +
                                                 "; cat > /dev/null; echo eof >> " + got),
                         {}, "[process]", "stdio"));
  ASSERT_TRUE(reader.Start().ok());
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(got); }));
  std::this_thread::sleep_for(50ms);
  // The expected line is what the test host issues when no issuer is set.
  EXPECT_EQ(core::testing::ReadFile(got),
            "{\"CaPublic\":\"ca\",\"ClientPublic\":\"cert\",\"ClientPrivate\":\"key\"}\n")
      << "no end of file while the process runs";
  // This script never reads its stdin, yet its start must still succeed: the small hand-over goes
  // into the pipe without a reader.
  Plugin& deaf =
      New(ScriptManifest("deaf", Script("deaf.sh", "exec sleep 1000"), {}, "[process]", "stdio"));
  ASSERT_TRUE(deaf.Start().ok());
  EXPECT_EQ(deaf.State(), "Running");
  reader.Stop();
  deaf.Stop();
}

TEST_F(PluginTest, AHandOverThatCannotBeWrittenTimesOut) {
  std::atomic<bool> first{true};
  // exchange returns true only on the first call, so only the first start gets 4 MiB (4 << 20),
  // which cannot be written into a pipe nobody reads; later starts get 8 bytes.
  host_->set_issuer([&](const base::ComponentID&, const base::InstanceID&) {
    // The first hand-over is far more than a pipe holds; restarts get a normal one.
    return base::Result<std::string>(std::string(first.exchange(false) ? 4 << 20 : 8, 'x'));
  });
  Plugin& p =
      New(ScriptManifest("deaf", Script("deaf.sh", "exec sleep 1000"), {}, "[process]", "stdio"));
  base::Status st;
  {
    // The hand-over timeout is measured on the fake clock, so time must move for the write to time
    // out; while it moves, restarts may also happen.
    TimeDriver time(clock_);
    st = p.Start();
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "timeout for passing certificates expired");
  // Failed, and (time running on) restarted since.
  EXPECT_THAT(host_->ReportTexts(), ::testing::Contains("STATUS_CODE_START_FAILED -1"));
  p.Stop();
}

TEST_F(PluginTest, MissingOrNonExecutableProgramsFailTheStartAndAreRetried) {
  testing::WriteScript(dir_.Sub("noexec.sh"), "exit 0");
  ::chmod(dir_.Sub("noexec.sh").c_str(), 0644);
  struct Case {
    std::string exe;
    std::string error;
  };
  const Case cases[] = {
      {dir_.Sub("missing"), "no such file or directory"},
      {dir_.Sub("noexec.sh"), "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    Plugin& p = New(ScriptManifest("broken", c.exe));
    auto st = p.Start();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().Text(), HasSubstr("start plugin: " + c.exe + ": "));
    EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
    EXPECT_EQ(host_->ReportTexts().back(), "STATUS_CODE_START_FAILED -1");
    ASSERT_TRUE(WaitFailedWithRestartPending(p));
    const size_t reports = host_->ReportCount();
    clock_.Advance(2s);
    // A restart of a program that cannot start produces exactly RESTARTING -1 and START_FAILED -1,
    // then waits for the next delay.
    ASSERT_TRUE(WaitFor([&] { return host_->ReportCount() >= reports + 2; }));
    ASSERT_TRUE(WaitFailedWithRestartPending(p));
    EXPECT_EQ(
        host_->ReportTexts(reports),
        (std::vector<std::string>{"STATUS_CODE_RESTARTING -1", "STATUS_CODE_START_FAILED -1"}));
    p.Stop();
    // Each case reuses instance id "i", so the previous case's instance is destroyed first.
    plugins_.clear();
  }
}

TEST_F(PluginTest, EndlessOutputWithoutLineBreaksIsLoggedInPiecesOf1MiB) {
  // With log_output the process's output goes into the agent's log, one entry per piece.
  MakeHost(std::make_unique<NullProcessGroups>(), /*log_output=*/true);
  log::LogCapture logs(log::Level::kInfo);
  Plugin& p =
      New(ScriptManifest("chatty", Script("chatty.sh",
                                          "head -c 2500000 /dev/zero | tr '\\0' x; echo done >&2; "
                                          "exec sleep 1000")));
  ASSERT_TRUE(p.Start().ok());
  ASSERT_TRUE(WaitFor([&] { return logs.Contains("msg=done"); }));
  p.Stop();
  std::vector<size_t> pieces;
  const std::string text = logs.Text();
  for (size_t pos = text.find("msg=x"); pos != std::string::npos;
       pos = text.find("msg=x", pos + 4)) {
    size_t end = text.find_first_not_of('x', pos + 4);
    pieces.push_back(end - pos - 4);
    EXPECT_NE(text.find("src=stdout", end), std::string::npos);
  }
  EXPECT_THAT(pieces, ElementsAre(1048576u, 1048576u, 2500000u - 2 * 1048576u));
  EXPECT_THAT(text, HasSubstr("src=stderr"));
}

// These plugin ids name files inside a control group directory, so no group may be created for
// them.
TEST_F(PluginTest, APluginIdNamingAControlFileRunsWithoutAGroup) {
  ScratchCgroup cg;
  if (!cg.usable()) GTEST_SKIP() << "control groups not usable here: " << cg.why();
  auto containers = cg.NoContainer();
  MakeHost(NewGroups({.cgroup_root = cg.root(), .containers = &containers}));
  log::LogCapture logs;
  const std::string procs_before = core::testing::ReadFile(cg.service() + "/cgroup.procs");
  for (const char* id : {"cgroup.procs", "cgroup.kill"}) {
    SCOPED_TRACE(id);
    Plugin& p = New(ScriptManifest(id, Script("plain.sh", "exec sleep 1000")));
    ASSERT_TRUE(p.Start().ok());
    EXPECT_EQ(p.State(), "Running");
    // Running without a group means the process stays in the test's own control group, leaves the
    // service's cgroup.procs unchanged, and leaves the control file a regular file.
    EXPECT_EQ(testing::CgroupOf(p.Pid()), testing::CgroupOf(::getpid()));
    EXPECT_EQ(core::testing::ReadFile(cg.service() + "/cgroup.procs"), procs_before);
    EXPECT_TRUE(std::filesystem::is_regular_file(cg.service() + "/" + id));
    p.Stop();
  }
  EXPECT_THAT(logs.Text(),
              HasSubstr("Could not create the plugin's control group, it runs in its process "
                        "group only"));
}

TEST_F(PluginTest, StartAndStopInTheirStates) {
  Plugin& p = New(ScriptManifest("runner", Script("run.sh", "exec sleep 1000")));
  // Stop on an Installed instance does nothing and reports nothing.
  EXPECT_EQ(p.State(), "Installed");
  p.Stop();
  EXPECT_EQ(host_->ReportCount(), 0u);
  ASSERT_TRUE(p.Start().ok());
  ASSERT_TRUE(p.Start().ok()) << "Running: nothing to do";
  EXPECT_EQ(Starts(), 1u);
  EXPECT_EQ(host_->telemetry().starts(), 1);
  p.Stop();
  EXPECT_EQ(p.State(), "Stopped");
  const size_t reports = host_->ReportCount();
  p.Stop();
  EXPECT_EQ(host_->ReportCount(), reports);

  // A profile without starters stays Stopped after its STARTING report.
  auto empty = manifest::Parse("id: empty\nversion: 1.0.0\nprofiles:\n  - name: none\n");
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  Plugin& idle = New(*empty);
  ASSERT_TRUE(idle.Start().ok());
  EXPECT_EQ(idle.State(), "Stopped");
  EXPECT_EQ(host_->ReportTexts().back(), "STATUS_CODE_STARTING -1");
  // No profile for this host.
  auto other = manifest::Parse(
      "id: other\nversion: 1.0.0\nprofiles:\n  - name: s390\n    constraints: {arch: none}\n");
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  Plugin& unfit = New(*other);
  // No profile fits this host, so the macros are never expanded and the instance stays Installed.
  EXPECT_EQ(unfit.Start().error().Text(), "unable to select manifest profile");
  EXPECT_EQ(unfit.State(), "Installed");
}

// 2^10 s = 1024 s exceeds the 900 s cap; very large attempts must not overflow, and a negative
// attempt gives the same 1 s as attempt 0.
TEST(DefaultRestartDelayTest, DoublesUpTo900Seconds) {
  EXPECT_EQ(DefaultRestartDelay(0), 1s);
  EXPECT_EQ(DefaultRestartDelay(1), 2s);
  EXPECT_EQ(DefaultRestartDelay(9), 512s);
  EXPECT_EQ(DefaultRestartDelay(10), 900s);
  EXPECT_EQ(DefaultRestartDelay(64), 900s);
  EXPECT_EQ(DefaultRestartDelay(1 << 30), 900s);
  EXPECT_EQ(DefaultRestartDelay(-1), 1s);
}

TEST(StatusCodeTextTest, NamesAndNumbers) {
  EXPECT_EQ(StatusCodeText(4), "STATUS_CODE_RESTARTING");
  EXPECT_EQ(StatusCodeText(253), "STATUS_CODE_CRITICAL");
  // A code without a name is written as its number.
  EXPECT_EQ(StatusCodeText(100), "100");
}

}  // namespace
}  // namespace orvix::plugin
