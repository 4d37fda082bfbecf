// A host with systemd for the tests of the agent's service control, built inside the test
// process's own mount namespace: a private tmpfs on /run holding /run/systemd/system (so that
// systemd-run believes systemd runs) and the system bus socket, a private dbus-daemon, the
// systemd mock of tests/integration/systemd_mock.py, and a private /etc/init.d. Nothing of it
// outlives the process. Needs root.
//
// SystemdWorldTest is the fixture of a suite that runs the agent as the world's unit; its test
// target defines ORVIXCLIENT_BIN and ORVIXCLIENT_UTIL_BIN.
#ifndef ORVIX_TESTS_INTEGRATION_SYSTEMD_WORLD_H_
#define ORVIX_TESTS_INTEGRATION_SYSTEMD_WORLD_H_

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "tests/integration/program.h"

namespace orvix::testing {

inline constexpr char kSystemdMock[] = ORVIX_SOURCE_DIR "/tests/integration/systemd_mock.py";
inline constexpr char kPython[] = "/usr/bin/python3";
// The unit that runs the agent.
inline constexpr char kAgentUnit[] = "orvixclient.service";

class SystemdWorld {
 public:
  // Empty when the world could be built, else why not.
  std::string Build() {
    if (::geteuid() != 0) return "the mount namespace and the bus need root";
    for (const char* p :
         {"/usr/bin/dbus-daemon", "/usr/bin/systemd-run", "/usr/bin/setpriv", kPython}) {
      if (::access(p, X_OK) != 0) return std::string(p) + " is not installed";
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (::unshare(CLONE_NEWNS) != 0) return "unshare: " + std::string(strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make private";
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "tmpfs on /run";
    if (auto why = GiveASerialNumber(); !why.empty()) return why;
    std::filesystem::create_directories("/run/systemd/system");
    std::filesystem::create_directories("/run/dbus");
    std::filesystem::create_directories(scratch_.Path("init.d"));
    if (::mount(scratch_.Path("init.d").c_str(), "/etc/init.d", nullptr, MS_BIND, nullptr) != 0) {
      return "bind /etc/init.d";
    }
    scratch_.Write(
        "bus.conf",
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    dbus_ = StartDaemon("/usr/bin/dbus-daemon",
                        {"--config-file=" + scratch_.Path("bus.conf"), "--nofork", "--nopidfile"});
    if (!WaitFor([] { return std::filesystem::exists("/run/dbus/system_bus_socket"); })) {
      return "dbus-daemon did not start";
    }
    std::filesystem::create_directories(scratch_.Path("units"));
    ::chmod(scratch_.dir().c_str(), 0755);
    mock_ =
        StartDaemon(kPython, {"-m", "dbusmock", "--system", "-l", scratch_.Path("calls.log"), "-p",
                              nlohmann::json{{"output_dir", scratch_.Path("units")}}.dump(),
                              "--template", kSystemdMock});
    if (!WaitFor([this] { return Call("AddMockUnit", {kAgentUnit}).code == 0; })) {
      return "the systemd mock did not start";
    }
    return "";
  }

  ~SystemdWorld() {
    if (mock_) Call("Cleanup", nlohmann::json::array());
    for (auto* p : {&mock_, &dbus_}) {
      if (*p) {
        (void)(*p)->Signal(SIGTERM);
        (void)(*p)->Wait();
      }
    }
    // The bind of the real classes lies inside the scratch directory: it goes first, or removing
    // the directory would walk into /sys/class, fail there and leave the directory behind.
    (void)::umount2(scratch_.Path("sysclass").c_str(), MNT_DETACH);
  }

  // Calls a method of the mock (the systemd manager's or the mock's own).
  Outcome Call(const std::string& method, const nlohmann::json& args) {
    return RunProgram(kPython, {kSystemdMock, "call", method, args.dump()}, "/");
  }
  // The calls of a method the mock received since the last ForgetCalls, as logged, in order.
  std::vector<std::string> Calls(const std::string& method) const {
    std::vector<std::string> out;
    const std::string log = scratch_.Read("calls.log");
    std::istringstream in(log.substr(std::min(calls_from_, log.size())));
    for (std::string line; std::getline(in, line);) {
      auto space = line.find(' ');
      if (space != std::string::npos &&
          line.compare(space + 1, method.size() + 1, method + " ") == 0) {
        out.push_back(line);
      }
    }
    return out;
  }
  // Calls logged so far no longer count: each test sees its own.
  void ForgetCalls() { calls_from_ = scratch_.Read("calls.log").size(); }
  // What a unit's processes wrote.
  std::string UnitOutput(const std::string& unit) const {
    return scratch_.Read("units/" + unit + ".out");
  }
  std::string AllUnitsOutput() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(scratch_.Path("units"))) {
      all += scratch_.Read("units/" + e.path().filename().string());
    }
    return all;
  }
  std::string InitDir() const { return scratch_.Path("init.d"); }

  template <typename Pred>
  static bool WaitFor(Pred pred, int tenths = 200) {
    for (int i = 0; i < tenths; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return pred();
  }

 private:
  // The agent registers again only with a machine serial number. Where the host has none (no
  // DMI, as in many virtual machines), /sys/class is shadowed by a tmpfs that holds one beside
  // binds of every real class.
  std::string GiveASerialNumber() {
    namespace fs = std::filesystem;
    if (::access("/sys/class/dmi/id/product_serial", R_OK) == 0) return "";
    const std::string real = scratch_.Path("sysclass");
    fs::create_directories(real);
    if (::mount("/sys/class", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      return "bind /sys/class";
    }
    if (::mount("tmpfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) return "tmpfs on /sys/class";
    for (const auto& e : fs::directory_iterator(real)) {
      const std::string name = e.path().filename().string();
      if (name == "dmi") continue;
      const std::string target = "/sys/class/" + name;
      fs::create_directory(target);
      if (::mount(e.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return "bind " + target;
      }
    }
    fs::create_directories("/sys/class/dmi/id");
    std::ofstream("/sys/class/dmi/id/product_serial") << "orvix-test-serial\n";
    return "";
  }

  std::unique_ptr<core::Process> StartDaemon(const std::string& program,
                                             std::vector<std::string> args) {
    // The daemons die with the test process even when it crashes; setpriv execs the program.
    args.insert(args.begin(), {"--pdeathsig", "KILL", "--", program});
    core::Command cmd("/usr/bin/setpriv", std::move(args));
    auto p = cmd.Start();
    EXPECT_TRUE(p.has_value()) << program << ": " << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  Scratch scratch_;
  std::unique_ptr<core::Process> dbus_;
  std::unique_ptr<core::Process> mock_;
  size_t calls_from_ = 0;
};

// One world for the suite. Each test has a scratch directory holding the agent's working
// directory "w" and, in "bin", the agent and the utility installed as a package installs them
// (the utility set-user-ID root).
class SystemdWorldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new SystemdWorld();
    skip_ = world_->Build();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    world_->ForgetCalls();
    ::chmod(s_.dir().c_str(), 0755);
    w_ = s_.Path("w");
    std::filesystem::create_directories(w_);
    std::filesystem::create_directories(s_.Path("bin"));
    std::filesystem::copy_file(ORVIXCLIENT_BIN, s_.Path("bin/orvixclient"));
    std::filesystem::copy_file(ORVIXCLIENT_UTIL_BIN, s_.Path("bin/orvixclient-util"));
    ASSERT_EQ(::chown(s_.Path("bin/orvixclient-util").c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(s_.Path("bin/orvixclient-util").c_str(), 04755), 0);
  }

  void TearDown() override {
    if (world_ != nullptr && skip_.empty()) world_->Call("Cleanup", nlohmann::json::array());
  }

  // Starts the agent of "bin" as the unit's command, with `token` and its logs in `log_dir`.
  void StartAgentUnit(const std::string& token, const std::string& log_dir) {
    nlohmann::json argv = {s_.Path("bin/orvixclient"),
                           "start",
                           "-work-dir",
                           w_,
                           "-pid-file",
                           w_ + "/orvixclient.pid",
                           "-log-dir",
                           log_dir,
                           "-log-to-stdout",
                           "-log-level",
                           "debug"};
    nlohmann::json env = {{"ORVIX_ACCESS_TOKEN", token},
                          {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                          {"ORVIX_INITIAL_REGISTRATION_DELAY", "200ms"}};
    ASSERT_EQ(world_->Call("SetUnitCommand", {kAgentUnit, argv, env}).code, 0);
    ASSERT_EQ(world_->Call("StartUnit", {kAgentUnit, "replace"}).code, 0);
  }

  inline static SystemdWorld* world_ = nullptr;
  // Why the suite's tests are skipped; empty when they run.
  inline static std::string skip_;
  Scratch s_;
  std::string w_;
};

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_SYSTEMD_WORLD_H_
