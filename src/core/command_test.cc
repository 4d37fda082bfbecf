/*
 * Starts real /bin/sh scripts through Command and Process and checks the lines, exit statuses and
 * error texts that come back, along with ReapOrphans, Detach, LookPath and NewCommand. Most tests
 * build a Shell, whose handlers append each delivered line to its own vectors, then read those
 * vectors once Run, Wait or WaitExit has returned. Several tests read /proc, and one requires
 * root. The WaitExit tests keep the order WaitExit, then signalling, then Collect, because the
 * uncollected leader is what keeps its pid and group from being reused.
 */
#include "core/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "core/test_support.h"

namespace orvix::core {
namespace {

using Lines = std::vector<std::string>;

// A shell command whose output lines are collected.
struct Shell {
  // The handlers capture `this`, so the lines land in this Shell's vectors for every run of `cmd`.
  explicit Shell(std::string script) : cmd("/bin/sh", {"-c", std::move(script)}) {
    cmd.set_stdout_handler([this](std::string_view l) { out.emplace_back(l); });
    cmd.set_stderr_handler([this](std::string_view l) { err.emplace_back(l); });
  }
  // Copying is deleted because a copied Command would keep handlers that still point at the
  // original Shell's vectors.
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Command cmd;
  Lines out;
  Lines err;
};

TEST(CommandTest, DeliversStdoutAndStderrLineByLine) {
  // Traced: stdout "one\ntwo\r\n" then "last" gives "one" and "two" with the "\r" stripped, and
  // "last" is delivered at end of stream without a line break. Stderr "oops\n" then "\n\n" gives
  // "oops" and two empty lines.
  Shell sh("printf 'one\\ntwo\\r\\n'; echo oops >&2; printf 'last'; printf '\\n\\n' >&2");
  auto status = sh.cmd.Run();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->Success());
  EXPECT_EQ(sh.out, (Lines{"one", "two", "last"}));
  EXPECT_EQ(sh.err, (Lines{"oops", "", ""}));
}

TEST(CommandTest, ReadsLargeInterleavedOutputWithoutDeadlock) {
  // Far more than a pipe buffer on both streams at once.
  Shell sh("i=0; while [ $i -lt 20000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done");
  auto status = sh.cmd.Run();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->Success());
  ASSERT_EQ(sh.out.size(), 20000u);
  ASSERT_EQ(sh.err.size(), 20000u);
  EXPECT_EQ(sh.out.back(), "out19999");
  EXPECT_EQ(sh.err.back(), "err19999");
}

// `kill ... $$` makes the shell signal itself. Such a child did not exit, so `code` stays -1, and
// ToStatus is ok only for the exit 0 case.
TEST(CommandTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    bool exited;
    int code;
    int signal;
    std::string text;
  };
  const Case cases[] = {
      {"exit 0", true, 0, 0, "exit status 0"},
      {"exit 2", true, 2, 0, "exit status 2"},
      {"exit 3", true, 3, 0, "exit status 3"},
      {"kill -TERM $$", false, -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", false, -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    auto status = Command("/bin/sh", {"-c", c.script}).Run();
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(status->exited, c.exited) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    EXPECT_EQ(status->Text(), c.text) << c.script;
    EXPECT_EQ(status->ToStatus().ok(), c.code == 0) << c.script;
  }
}

TEST(CommandTest, StartFailuresAreErrors) {
  testing::ScratchDir dir;
  testing::WriteFile(dir.Sub("not-executable"), "#!/bin/sh\n", 0644);
  struct Case {
    Command cmd;
    std::string want;
    int errno_value;
  };
  Command in_missing_dir("/bin/true");
  in_missing_dir.set_dir(dir.Sub("missing"));
  // The $PATH lookup case expects errno 0 because no system call failed; the chdir case names the
  // directory rather than the program.
  const Case cases[] = {
      {Command("/nonexistent/prog"), "fork/exec /nonexistent/prog: no such file or directory",
       ENOENT},
      {Command(dir.Sub("not-executable")),
       "fork/exec " + dir.Sub("not-executable") + ": permission denied", EACCES},
      {Command("orvix-no-such-program"),
       "exec: \"orvix-no-such-program\": executable file not found in $PATH", 0},
      {in_missing_dir, "chdir " + dir.Sub("missing") + ": no such file or directory", ENOENT},
  };
  for (const auto& c : cases) {
    auto status = c.cmd.Run();
    ASSERT_FALSE(status.has_value()) << c.want;
    EXPECT_EQ(status.error().Text(), c.want);
    EXPECT_EQ(status.error().Errno(), c.errno_value) << c.want;
  }
}

TEST(CommandTest, EnvironmentIsInheritedOrExplicit) {
  const char* name = "ORVIX_CORE_COMMAND_TEST";
  // Set before Run so that the inherited environment (env nullopt) carries it into the child.
  ASSERT_EQ(::setenv(name, "inherited", 1), 0);
  Shell inherit("echo \"$ORVIX_CORE_COMMAND_TEST\"");
  ASSERT_TRUE(inherit.cmd.Run().has_value());
  EXPECT_EQ(inherit.out, (Lines{"inherited"}));

  Command explicit_env("/usr/bin/env");
  // An explicit environment replaces the whole inherited one, so env prints exactly these two
  // entries in the order given.
  explicit_env.set_env(std::vector<std::string>{"A=1", "B=two words"});
  Lines out;
  explicit_env.set_stdout_handler([&out](std::string_view l) { out.emplace_back(l); });
  ASSERT_TRUE(explicit_env.Run().has_value());
  ::unsetenv(name);
  EXPECT_EQ(out, (Lines{"A=1", "B=two words"}));
}

TEST(CommandTest, WorkingDirectoryAndStdin) {
  testing::ScratchDir dir;
  Shell sh("pwd; cat");
  sh.cmd.set_dir(dir.path());
  // The output order is pwd's line first, then the stdin data that cat copies back.
  sh.cmd.set_stdin_data("certificate\nkey\n");
  ASSERT_TRUE(sh.cmd.Run().has_value());
  EXPECT_EQ(sh.out, (Lines{dir.path(), "certificate", "key"}));

  // Without data the child reads an empty /dev/null.
  Shell empty("cat; echo done");
  ASSERT_TRUE(empty.cmd.Run().has_value());
  EXPECT_EQ(empty.out, (Lines{"done"}));
}

TEST(CommandTest, StdinPipeStaysWithTheCallerUntilClosed) {
  Shell sh("read first; echo \"got $first\"; cat; echo eof");
  sh.cmd.set_stdin_pipe(true);
  auto proc = sh.cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  // TakeStdin hands over the write end once; the second call below gets an invalid descriptor.
  UniqueFd in = (*proc)->TakeStdin();
  ASSERT_TRUE(in.valid());
  EXPECT_FALSE((*proc)->TakeStdin().valid());
  // Written from another thread because Wait blocks until the child ends, and cat only ends once
  // this end is closed.
  std::thread writer([fd = std::move(in)]() mutable {
    const std::string line = "hand-over\n";
    EXPECT_EQ(WriteNoSigpipe(fd.get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    fd.Reset();  // end of file for the child
  });
  auto status = (*proc)->Wait();
  writer.join();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(sh.out, (Lines{"got hand-over", "eof"}));

  // A reader that went away: EPIPE, and no SIGPIPE for the agent.
  Shell gone("exec 0<&-; echo closed");
  gone.cmd.set_stdin_pipe(true);
  auto closed = gone.cmd.Start();
  ASSERT_TRUE(closed.has_value());
  UniqueFd fd = (*closed)->TakeStdin();
  ASSERT_TRUE((*closed)->Wait().has_value());
  EXPECT_EQ(WriteNoSigpipe(fd.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(CommandTest, LargeStdinToAChildThatStopsReadingDoesNotKillTheAgent) {
  Shell sh("head -c 10 >/dev/null; echo read");
  // 4 << 20 is 4194304 bytes, far more than a pipe holds. Once the shell exits nothing reads the
  // rest, so feeding must stop on EPIPE instead of blocking or raising SIGPIPE in the test
  // process.
  sh.cmd.set_stdin_data(std::string(4 << 20, 'x'));
  auto status = sh.cmd.Run();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Success());
  EXPECT_EQ(sh.out, (Lines{"read"}));
}

// Fails outright when not root, since switching identity needs it.
TEST(CommandTest, RunsAsTheGivenUserWithoutSupplementaryGroups) {
  ASSERT_EQ(::getuid(), 0u) << "needs root";
  Shell sh("id -u; id -g; id -G");
  sh.cmd.set_credential(Credential{65534, 65534});
  ASSERT_TRUE(sh.cmd.Run().has_value());
  // `id -G` printing only 65534 shows that the supplementary groups were cleared along with the
  // switch.
  EXPECT_EQ(sh.out, (Lines{"65534", "65534", "65534"}));
}

TEST(CommandTest, OtherDescriptorsAreClosedInTheChild) {
  // Opened without close-on-exec on purpose.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 3);
  Shell sh("if [ -e /proc/self/fd/" + std::to_string(fd) +
           " ]; then echo open; else echo closed; fi; ls /proc/$$/fd");
  auto status = sh.cmd.Run();
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  ASSERT_FALSE(sh.out.empty());
  EXPECT_EQ(sh.out[0], "closed");
  // Entries of the shell's own fd directory may only be 0, 1 and 2 or the numbers of 10 and up
  // that the shell opens itself.
  for (size_t i = 1; i < sh.out.size(); ++i) {
    EXPECT_TRUE(sh.out[i] == "0" || sh.out[i] == "1" || sh.out[i] == "2" ||
                std::atoi(sh.out[i].c_str()) >= 10)  // the shell's own
        << sh.out[i];
  }
}

TEST(CommandTest, NewProcessGroupAndSignal) {
  Command cmd("/bin/sleep", {"30"});
  cmd.set_new_process_group(true);
  auto proc = cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  // pgid equal to pid means the child leads a group of its own, which differs from the test's
  // group.
  EXPECT_EQ(::getpgid((*proc)->pid()), (*proc)->pid());
  EXPECT_NE(::getpgid((*proc)->pid()), ::getpgrp());
  ASSERT_TRUE((*proc)->Signal(SIGTERM).ok());
  auto status = (*proc)->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->signal, SIGTERM);
  // After Wait has collected the child, Signal refuses rather than risk hitting a reused pid.
  auto again = (*proc)->Signal(SIGTERM);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "os: process already finished");
  auto wait_again = (*proc)->Wait();
  ASSERT_FALSE(wait_again.has_value());
  EXPECT_EQ(wait_again.error().Text(), "exec: Wait was already called");
}

TEST(CommandTest, ChildStartsWithDefaultSignalState) {
  // The agent may block or ignore signals for its own handling; the child must not inherit that.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // Blocks SIGTERM and ignores SIGPIPE in the test process so the child can be checked for
  // inheriting neither.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  Shell sh("grep -E '^Sig(Blk|Ign):' /proc/self/status");
  auto status = sh.cmd.Run();
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(status.has_value());
  // /bin/sh may block or ignore signals of its own; SIGTERM (bit 15) and SIGPIPE (bit 13) are
  // the ones the agent set.
  for (const auto& line : sh.out) {
    // Each line is a hex mask where signal n is bit n-1: SIGTERM 15 is 0x4000 and SIGPIPE 13 is
    // 0x1000. The lines come from grep's own /proc status.
    unsigned long long mask = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 16);
    EXPECT_EQ(mask & (1ULL << (SIGTERM - 1)), 0u) << line;
    EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0u) << line;
  }
  EXPECT_EQ(sh.out.size(), 2u);
}

TEST(CommandTest, ContextEndKillsTheChild) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  // The grandchild keeps the output open; the wait must not depend on it.
  Shell sh("sleep 3 & sleep 30");
  auto status = sh.cmd.Run(ctx);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(), "context deadline exceeded");
  EXPECT_LT(elapsed, std::chrono::seconds(2));
  cancel();

  auto [done, cancel_done] = base::WithCancel(base::Context::Background());
  cancel_done();
  // The context is already canceled before Run, and the result is that context's error.
  auto never = Command("/bin/true").Run(done);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Text(), "context canceled");
}

TEST(CommandTest, DroppedProcessIsKilledAndCollected) {
  pid_t pid;
  {
    auto proc = Command("/bin/sleep", {"30"}).Start();
    ASSERT_TRUE(proc.has_value());
    pid = (*proc)->pid();
  }
  // ECHILD means the destructor killed the child and collected it, so no zombie remains.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(CommandTest, StdinPipeStaysWithTheCallerAndEpipeRaisesNoSignal) {
  Shell sh("read line; echo \"got $line\"; exec 0<&-; echo closed; sleep 5");
  sh.cmd.set_stdin_pipe(true);
  auto proc = sh.cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  UniqueFd in = (*proc)->TakeStdin();
  ASSERT_TRUE(in.valid());
  EXPECT_FALSE((*proc)->TakeStdin().valid());
  ASSERT_EQ(WriteNoSigpipe(in.get(), "hello\n", 6), 6);
  // Wait for the child to close its end, then write into a pipe without readers.
  for (int i = 0; i < 500; ++i) {
    std::string fds = "/proc/" + std::to_string((*proc)->pid()) + "/fd/0";
    if (::access(fds.c_str(), F_OK) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared first so the EPIPE check reflects this write alone.
  errno = 0;
  EXPECT_EQ(WriteNoSigpipe(in.get(), "more\n", 5), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  // The child is still in `sleep 5`, so it is killed before WaitExit; Collect then reports
  // SIGKILL.
  ASSERT_TRUE((*proc)->Signal(SIGKILL).ok());
  auto status = (*proc)->WaitExit();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(sh.out, (Lines{"got hello", "closed"}));
  EXPECT_EQ((*proc)->Collect().signal, SIGKILL);
}

TEST(CommandTest, WaitExitReturnsWhileADescendantHoldsTheOutput) {
  // The grandchild keeps stdout open (and keeps writing) long after the child ended.
  Shell sh("echo before; (trap '' TERM; while :; do echo tick; sleep 0.01; done) & exit 7");
  sh.cmd.set_new_process_group(true);
  auto proc = sh.cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  auto status = (*proc)->WaitExit();
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7);
  EXPECT_TRUE((*proc)->Exited());
  ASSERT_FALSE(sh.out.empty());
  EXPECT_EQ(sh.out.front(), "before");
  // Uncollected, the leader still holds the group id: the group can be signalled safely.
  EXPECT_TRUE((*proc)->SignalGroup(SIGKILL).ok());
  EXPECT_EQ((*proc)->Collect().code, 7);
  // A repeated Collect returns the stored status instead of waiting again.
  EXPECT_EQ((*proc)->Collect().code, 7);
  EXPECT_EQ((*proc)->SignalGroup(SIGKILL).error().Text(), "os: process already finished");
  // Wait refuses because WaitExit already used the single wait.
  EXPECT_EQ((*proc)->Wait().error().Text(), "exec: Wait was already called");
}

TEST(CommandTest, WaitExitStopsOnRequestAndCanBeResumed) {
  Shell sh("echo up; sleep 30");
  auto proc = sh.cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // Stopped after about 50 ms while `sleep 30` still runs, so the child is neither ended nor
  // collected.
  auto first = (*proc)->WaitExit(stop.get_token());
  stopper.join();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "context canceled");
  EXPECT_FALSE((*proc)->Exited());
  ASSERT_TRUE((*proc)->Signal(SIGTERM).ok());
  // Resumed after SIGTERM; "up" appears only once, so nothing is delivered twice across the two
  // calls.
  auto second = (*proc)->WaitExit();
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->signal, SIGTERM);
  EXPECT_EQ(sh.out, (Lines{"up"}));
  EXPECT_EQ((*proc)->Collect().signal, SIGTERM);
}

TEST(CommandTest, AChildThatCannotJoinItsControlGroupStillRuns) {
  // The control-group failure is reported through cgroup_error while Start still succeeds and the
  // script still runs.
  testing::ScratchDir dir;  // not a control group: cgroup.procs is missing
  Shell sh("echo ran");
  sh.cmd.set_cgroup(dir.path());
  auto proc = sh.cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  ASSERT_TRUE((*proc)->cgroup_error().has_value());
  EXPECT_EQ((*proc)->cgroup_error()->Text(),
            "cgroup " + dir.path() + ": no such file or directory");
  EXPECT_TRUE((*proc)->Wait().has_value());
  EXPECT_EQ(sh.out, (Lines{"ran"}));
}

TEST(ReapOrphansTest, CollectsOnlyChildrenNoProcessOwns) {
  // A child of our own that no Process owns, as an adopted orphan would be.
  pid_t stray = ::fork();
  if (stray == 0) ::_exit(3);
  ASSERT_GT(stray, 0);
  Shell owned("exit 5");
  auto proc = owned.cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  ASSERT_TRUE((*proc)->WaitExit().has_value());
  // Both are zombies now.
  siginfo_t info{};
  // WNOWAIT waits until the stray child has ended without collecting it, so it is still a zombie
  // when ReapOrphans runs.
  ASSERT_EQ(::waitid(P_PID, stray, &info, WEXITED | WNOWAIT), 0);
  // Only the stray child counts; the owned one stays uncollected, so Collect still gets its code 5
  // and a later ReapOrphans finds nothing.
  EXPECT_EQ(ReapOrphans(), 1);
  EXPECT_EQ(::waitpid(stray, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ((*proc)->Collect().code, 5);
  EXPECT_EQ(ReapOrphans(), 0);
}

TEST(CommandTest, DetachedChildOutlivesItsProcessAndIsCollectedWhenItEnds) {
  testing::ScratchDir dir;
  const std::string go = dir.Sub("go");
  // The child waits for the file `go`, so the test decides when it ends.
  Shell sh("while [ ! -e '" + go + "' ]; do sleep 0.01; done; echo done; exit 4");
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<ExitStatus>> outcome;
  auto proc = sh.cmd.Start();
  ASSERT_TRUE(proc.has_value()) << proc.error().Text();
  const pid_t pid = (*proc)->pid();
  // on_exit runs on the detached task, hence the mutex and condition variable to pass the outcome
  // back.
  Detach(std::move(proc).value(), [&](base::Result<ExitStatus> s) {
    std::lock_guard lock(mu);
    outcome = std::move(s);
    cv.notify_all();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // kill with signal 0 only checks that the pid still exists, showing Detach did not kill the
  // child.
  EXPECT_EQ(::kill(pid, 0), 0) << "the detached child was killed";

  testing::WriteFile(go, "");
  std::unique_lock lock(mu);
  // Waits up to 10 s for on_exit to deliver the outcome.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return outcome.has_value(); }));
  ASSERT_TRUE(outcome->has_value()) << outcome->error().Text();
  EXPECT_EQ((*outcome)->code, 4);
  EXPECT_EQ(sh.out, (Lines{"done"}));
  // ECHILD shows the detached task collected the child after it exited with 4.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "left as a zombie";
}

TEST(LookPathTest, SearchesAbsolutePathEntriesOnly) {
  testing::ScratchDir a, b;
  testing::WriteFile(b.Sub("tool"), "#!/bin/sh\n", 0755);
  testing::WriteFile(a.Sub("tool"), "not executable", 0644);
  ASSERT_EQ(::mkdir(a.Sub("dir-tool").c_str(), 0755), 0);
  // "relative" is a relative entry and is skipped. a/tool is not executable and dir-tool is a
  // directory, so only b/tool qualifies.
  const std::string path_env = "relative:" + a.path() + "::" + b.path();
  EXPECT_EQ(LookPath("tool", path_env).value(), b.Sub("tool"));
  auto missing = LookPath("dir-tool", path_env);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "exec: \"dir-tool\": executable file not found in $PATH");
  // A name with a slash ignores $PATH and succeeds only when the file itself is executable.
  EXPECT_EQ(LookPath(b.Sub("tool"), "").value(), b.Sub("tool"));
  EXPECT_FALSE(LookPath(a.Sub("tool"), "").has_value());
}

TEST(NewCommandTest, PackageToolsRunAsRoot) {
  struct Case {
    std::string command;
    bool root;
  };
  // Only exact names count: a full path, a trailing space, another case or an empty name get no
  // credential.
  const Case cases[] = {
      {"dpkg", true},           {"rpm", true},    {"installer", true}, {"apt-get", false},
      {"/usr/bin/dpkg", false}, {"dpkg ", false}, {"RPM", false},      {"", false},
  };
  for (const auto& c : cases) {
    // Both values of `elevated` must give the same Command.
    for (bool elevated : {false, true}) {
      Command cmd = NewCommand(c.command, {"-i", "x.deb"}, elevated);
      EXPECT_EQ(cmd.path(), c.command);
      EXPECT_EQ(cmd.args(), (std::vector<std::string>{"-i", "x.deb"}));
      EXPECT_EQ(cmd.credential().has_value(), c.root) << c.command << " " << elevated;
      if (cmd.credential()) {
        EXPECT_EQ(cmd.credential()->uid, 0u);
        EXPECT_EQ(cmd.credential()->gid, 0u);
      }
      EXPECT_FALSE(cmd.new_process_group());
      EXPECT_FALSE(cmd.env().has_value());
    }
  }
  EXPECT_EQ(NewCommand("rpm", {"-i", "x.rpm"}, false).String(), "rpm -i x.rpm");
}

}  // namespace
}  // namespace orvix::core
