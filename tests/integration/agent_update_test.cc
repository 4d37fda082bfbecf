// The agent's self-update end to end: the real agent, run by the systemd stand-in as its unit,
// finds a newer agent in orvix-devcloud's signed repository and has the real utility install it
// in a transient unit; the manifest's steps replace the program in the agent's directory and
// restart its service, as a package would.
//
// Host facts must say systemd, which they read from process 1: the test program runs itself
// again in its own PID, mount and network namespaces (unshare), where process 1 is a small
// reaper of its own named "systemd" that collects the orphans the update leaves (the utility
// outlives the agent it was started by) and takes every process of the test with it when it
// ends.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build/version.h"
#include "semver/semver.h"
#include "tests/agent_files.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"
#include "tests/integration/systemd_world.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::kAgentUnit;

constexpr char kToken[] = "update-test-access-token-0123456789";
constexpr char kAgentID[] = "quorvane.orvixclient";
// Set when the test program runs itself again in its own namespaces.
constexpr char kNamespacesEnv[] = "AGENT_UPDATE_TEST_NAMESPACES";

// The version the repository offers: one patch above the build's.
std::string NextVersion() {
  auto v = semver::Version::Parse(build::kVersion);
  if (!v) return "";
  return std::to_string(v->Major()) + "." + std::to_string(v->Minor()) + "." +
         std::to_string(v->Patch() + 1);
}

// Polls (up to `seconds`) until the predicate holds.
template <typename Pred>
bool EventuallyWithin(int seconds, Pred pred) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// Whether two files hold the same bytes, read in pieces (the sanitizer builds of the agent are
// large).
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 20), q(1 << 20);
  while (true) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
    if (x.gcount() == 0 || !x) return !y || y.peek() == EOF;
  }
}

// The last `n` bytes of a file (or of a running program, through /proc/PID/exe).
std::string Tail(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "";
  const std::streamoff size = in.tellg();
  if (size < static_cast<std::streamoff>(n)) return "";
  in.seekg(size - static_cast<std::streamoff>(n));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

struct Status {
  int status;
  std::string msg;
};

class AgentUpdateTest : public testing::SystemdWorldTest {
 protected:
  static void SetUpTestSuite() {
    std::ifstream comm("/proc/1/comm");
    std::string init;
    std::getline(comm, init);
    // This process must be the child of the test's own process 1, not of a host's systemd.
    if (init != "systemd" || ::getppid() != 1) {
      skip_ =
          "needs its own namespaces, where process 1 is this test's \"systemd\" (unshare, root)";
      return;
    }
    SystemdWorldTest::SetUpTestSuite();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SystemdWorldTest::SetUp());
    if (IsSkipped()) return;
    version_ = NextVersion();
    ASSERT_FALSE(version_.empty()) << build::kVersion;
  }

  // Publishes the agent `version_`: the built agent with `marker` appended, zipped, and a
  // manifest whose installation copies it over the agent in the scratch bin, runs `after_copy`
  // (manifest lines of further steps) and restarts the agent's service.
  void Publish(const std::string& marker, const std::string& after_copy, bool restart = true) {
    const std::string dir = std::string(kAgentID) + "/" + version_;
    fs::create_directories(s_.Path("in/" + dir));
    fs::copy_file(ORVIXCLIENT_BIN, s_.Path("new-agent"));
    std::ofstream(s_.Path("new-agent"), std::ios::app | std::ios::binary) << marker;
    int err = 0;
    zip_t* z =
        zip_open(s_.Path("in/" + dir + "/agent.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    zip_source_t* src = zip_source_file(z, s_.Path("new-agent").c_str(), 0, -1);
    ASSERT_NE(src, nullptr);
    const zip_int64_t at = zip_file_add(z, "orvixclient", src, ZIP_FL_OVERWRITE);
    ASSERT_GE(at, 0);
    // Stored: the sanitizer build is large and the bytes, not their size, are what counts here.
    ASSERT_EQ(zip_set_file_compression(z, at, ZIP_CM_STORE, 0), 0);
    ASSERT_EQ(zip_close(z), 0);

    const std::string bin = s_.Path("bin");
    s_.Write("in/" + dir + "/manifest.yaml",
             "schema-version: \"1\"\nid: " + std::string(kAgentID) + "\nversion: " + version_ +
                 "\nprofiles:\n  - name: linux\n    constraints:\n      os: linux\n"
                 "    preinstallation:\n"
                 "      - download:\n          target: $TEMP_DIR/agent.zip\n"
                 "          artifact: " +
                 dir +
                 "/agent.zip\n"
                 "    installation:\n"
                 "      - unzip:\n          zip: $TEMP_DIR/agent.zip\n"
                 "          dir: $TEMP_DIR/agent\n"
                 // Renamed into place: the running program's file cannot be written.
                 "      - exec:\n          command: /bin/sh\n          args: [\"-c\", \"cp "
                 "$TEMP_DIR/agent/orvixclient " +
                 bin + "/.orvixclient.new && chmod 0755 " + bin + "/.orvixclient.new && mv -f " +
                 bin + "/.orvixclient.new " + bin + "/orvixclient\"]\n" + after_copy +
                 (restart ? "      - exec:\n          command: " + bin +
                                "/orvixclient-util\n          args: [client-restart]\n"
                          : std::string()));
    auto pub = testing::RunProgram(
        ORVIX_DEVCLOUD_BIN, {"tuf", "publish", "-in", s_.Path("in"), "-out", s_.Path("repo")},
        s_.dir());
    ASSERT_EQ(pub.code, 0) << pub.out << pub.err;
  }

  void StartCloud() {
    s_.Write("scenario.yaml", testing::Scenario(testing::AutoUpdateRecord(true)));
    fs::create_directories(s_.Path("cloud"));
    ASSERT_NO_FATAL_FAILURE(cloud_.Start(
        {"-access-token", kToken, "-record", s_.Path("cloud/calls.jsonl"), "-mailbox-hold", "2s",
         "-scenario", s_.Path("scenario.yaml"), "-tuf-repo", s_.Path("repo")}));
    WriteConfig(false);
  }

  void WriteConfig(bool client_updates_disabled) {
    s_.Write("w/config.yaml",
             cloud_.PlaintextAgentConfig() + "orvix-service:\n  tuf-base-url: http://127.0.0.1:" +
                 std::to_string(cloud_.control_port()) + "/tuf/repository\n" +
                 (client_updates_disabled ? "autoupdate:\n  disable-for-client: true\n" : ""));
  }

  // Runs the agent as the unit's command; it updates itself once it has its configuration.
  //
  // The new agent carries the same build version, so it would find the same update again
  // and install it in a loop. Auto-update is switched off for the agent in its configuration
  // file once the first agent has read it: later starts read the file and only run the dry
  // run. A new revision from the cloud would come too late: an agent acts on its stored
  // configuration (auto-update on) at start, before it syncs, and the agent that started the
  // update takes no new revision while it waits for the update.
  void StartAgent() {
    ASSERT_NO_FATAL_FAILURE(StartAgentUnit(kToken, w_ + "/log"));
    ASSERT_TRUE(testing::Eventually([&] { return Registrations() >= 1; })) << Output();
    WriteConfig(true);
  }

  std::string Output() const { return world_->AllUnitsOutput(); }
  size_t Occurrences(const std::string& text) const {
    const std::string out = world_->UnitOutput(kAgentUnit);
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  size_t Registrations() const { return cloud_.Calls("RegisterClient").size(); }

  // The deployment statuses of the agent's own component the cloud received, in order.
  std::vector<Status> Statuses() const {
    std::vector<Status> out;
    auto res = cloud_.Control().Get("/sluice/messages");
    if (!res || res->status != 200) return out;
    for (const auto& m : nlohmann::json::parse(res->body)) {
      if (!m.contains("decoded") || !m["decoded"].contains("statuses")) continue;
      for (const auto& st : m["decoded"]["statuses"]) {
        if (st["component_id"] == kAgentID) out.push_back({st["status"], st["msg"]});
      }
    }
    return out;
  }
  size_t Count(int status, const std::string& msg_part) const {
    size_t n = 0;
    for (const Status& st : Statuses()) {
      if (st.status == status && st.msg.find(msg_part) != std::string::npos) ++n;
    }
    return n;
  }
  std::string StatusesText() const {
    std::string out;
    for (const Status& st : Statuses()) out += std::to_string(st.status) + " " + st.msg + "\n";
    return out;
  }
  // The process the agent's unit runs, from its pid file.
  std::string AgentExe() const {
    std::string pid = s_.Read("w/orvixclient.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return "/proc/" + pid + "/exe";
  }
  size_t UpdateUnits() const {
    size_t n = 0;
    for (const auto& call : world_->Calls("StartTransientUnit")) {
      if (call.find("orvixclient-util-") != std::string::npos) ++n;
    }
    return n;
  }

  testing::DevCloudProcess cloud_;
  std::string version_;
};

TEST_F(AgentUpdateTest, InstallsTheNewerAgentInATransientUnitAndReportsItOnce) {
  const std::string marker = "\norvix-update-test-marker " + NextVersion() + "\n";
  ASSERT_NO_FATAL_FAILURE(Publish(marker, ""));
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  // Reported by the agent started from the new program, which then removes the outcome.
  ASSERT_TRUE(EventuallyWithin(
      150, [&] { return Count(1, "Detected successful update of Orvix Client") == 1; }))
      << StatusesText() << Output();
  EXPECT_EQ(UpdateUnits(), 1u);
  EXPECT_EQ(world_->Calls("RestartUnit").size(), 1u);
  EXPECT_TRUE(SameBytes(s_.Path("bin/orvixclient"), s_.Path("new-agent")));
  EXPECT_EQ(Tail(AgentExe(), marker.size()), marker);
  EXPECT_GE(Registrations(), 2u);
  EXPECT_TRUE(EventuallyWithin(10, [&] { return !fs::exists(w_ + "/target-version.txt"); }));
  EXPECT_FALSE(fs::exists(s_.Path("bin/.rollback")));
  EXPECT_EQ(Count(3, "Auto update started"), 1u) << StatusesText();
  // The agent that started the update was stopping when it ended: it left the outcome.
  EXPECT_EQ(Count(1, "Auto update finished"), 0u) << StatusesText();
  EXPECT_EQ(Count(5, ""), 0u) << StatusesText();

  // The new agent, with auto-update off for it, only looks: the same version is still newer
  // than its build's.
  ASSERT_TRUE(
      EventuallyWithin(30, [&] { return Count(2, "Update is available but disabled") >= 1; }))
      << StatusesText() << Output();
  EXPECT_EQ(UpdateUnits(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(s_.Path("bin/orvixclient-util").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_F(AgentUpdateTest, AFailedStepRestoresTheOldAgentWhichReportsItAtEveryStart) {
  ASSERT_NO_FATAL_FAILURE(
      Publish("\norvix-update-test-broken\n", "      - exec:\n          command: /bin/false\n"));
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  fs::copy_file(s_.Path("bin/orvixclient"), s_.Path("old-agent"));
  ASSERT_NO_FATAL_FAILURE(StartAgent());

  const std::string failed = "Detected failed update of Orvix Client to version: " + version_;
  ASSERT_TRUE(EventuallyWithin(150, [&] { return Count(5, failed) == 1; }))
      << StatusesText() << Output();
  EXPECT_EQ(UpdateUnits(), 1u);
  EXPECT_EQ(world_->Calls("RestartUnit").size(), 1u);
  EXPECT_TRUE(SameBytes(s_.Path("bin/orvixclient"), s_.Path("old-agent")));
  EXPECT_TRUE(SameBytes(AgentExe(), s_.Path("old-agent")));
  EXPECT_FALSE(fs::exists(s_.Path("bin/.rollback")));
  struct stat st;
  ASSERT_EQ(::stat(s_.Path("bin/orvixclient-util").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_THAT(s_.Read("w/target-version.txt"), HasSubstr("\"DeploymentStatus\":5"));
  EXPECT_EQ(Count(1, ""), 0u) << StatusesText();

  // The failure stays on record and is reported again at the next start.
  const size_t stops = Occurrences("Orvix Client Service stopped");
  ASSERT_EQ(world_->Call("StopUnit", {kAgentUnit, "replace"}).code, 0);
  ASSERT_TRUE(
      testing::Eventually([&] { return Occurrences("Orvix Client Service stopped") > stops; }));
  ASSERT_EQ(world_->Call("StartUnit", {kAgentUnit, "replace"}).code, 0);
  ASSERT_TRUE(EventuallyWithin(60, [&] { return Count(5, failed) == 2; }))
      << StatusesText() << Output();
  EXPECT_TRUE(fs::exists(w_ + "/target-version.txt"));
  EXPECT_EQ(UpdateUnits(), 1u);
}

// An operator's terminal closing (SIGHUP) while the update runs its steps: the update goes on
// to its end and records its outcome instead of dying half-way.
TEST_F(AgentUpdateTest, TheUpdateCommandRunsToItsEndThroughAHangUp) {
  const std::string step =
      "      - exec:\n          command: /bin/sh\n          args: [\"-c\", \"touch " +
      s_.Path("started") + "; while [ ! -e " + s_.Path("go") + " ]; do sleep 0.05; done\"]\n";
  ASSERT_NO_FATAL_FAILURE(Publish("\norvix-update-test-hangup\n", step, false));
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  fs::create_directories(s_.Path("ulog"));
  core::Command cmd(s_.Path("bin/orvixclient-util"),
                    {"update", "-config-file", w_ + "/config.yaml", "-work-dir", w_, "-log-level",
                     "debug", "-log-dir", s_.Path("ulog")});
  cmd.set_dir("/");
  std::string out;
  std::mutex mu;
  auto keep = [&](std::string_view line) {
    std::lock_guard lock(mu);
    out.append(line).append("\n");
  };
  cmd.set_stdout_handler(keep);
  cmd.set_stderr_handler(keep);
  auto update = cmd.Start();
  ASSERT_TRUE(update.has_value()) << update.error().Text();
  const bool started = EventuallyWithin(60, [&] { return fs::exists(s_.Path("started")); });
  if (started) {
    EXPECT_TRUE((*update)->Signal(SIGHUP).ok());
  }
  s_.Write("go", "");
  auto status = (*update)->Wait();
  std::lock_guard lock(mu);
  ASSERT_TRUE(started) << out;
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << out;
  EXPECT_THAT(s_.Read("w/target-version.txt"), HasSubstr("\"DeploymentStatus\":1")) << out;
  EXPECT_TRUE(SameBytes(s_.Path("bin/orvixclient"), s_.Path("new-agent")));
}

// Process 1 of the test's namespaces: named "systemd", it runs the tests in a child and reaps
// every process that ends up with it until that child ends.
int RunAsInit(int argc, char** argv) {
  ::prctl(PR_SET_NAME, "systemd", 0, 0, 0);
  ::unsetenv(kNamespacesEnv);
  // The new network namespace has only loopback, and it is down.
  if (int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
      ifr.ifr_flags |= IFF_UP;
      ::ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    ::close(fd);
  }
  const pid_t tests = ::fork();
  if (tests < 0) return 1;
  if (tests == 0) {
    ::prctl(PR_SET_NAME, "agent_update_te", 0, 0, 0);
    ::testing::InitGoogleMock(&argc, argv);
    ::_exit(RUN_ALL_TESTS());
  }
  while (true) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return 1;
    if (pid == tests) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
}

}  // namespace
}  // namespace orvix

int main(int argc, char** argv) {
  if (::getpid() == 1) return orvix::RunAsInit(argc, argv);
  // Once: run again as process 1 of new namespaces. Where that is impossible the tests run
  // here and skip.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0 && ::getenv(orvix::kNamespacesEnv) == nullptr && ::geteuid() == 0 &&
      ::access("/usr/bin/unshare", X_OK) == 0) {
    self[n] = '\0';
    ::setenv(orvix::kNamespacesEnv, "1", 1);
    std::vector<std::string> words = {"unshare",      "-n",           "-m", "-p", "-f",
                                      "--mount-proc", "--kill-child", "--", self};
    words.insert(words.end(), argv + 1, argv + argc);
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    ::execv("/usr/bin/unshare", args.data());
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
