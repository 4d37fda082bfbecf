// Real plugin programs under the real lifecycle: orvix-sample-plugin and the Node peer
// (tests/peers/plugin-peer.mjs) started from manifests by a test host, in their control groups,
// with certificates from the host's authority on standard input, connected over mutual TLS to
// the PluginsService stand-in. The host runs in this process (on a fake clock, for the back-off
// schedule) and as a process of its own (stopped with SIGTERM; as nobody, without control
// groups). The shell-script tests of src/plugin prove the state machine; these prove it holds
// the plugins it is made for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/filepath.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "log/capture.h"
#include "plugin/groups.h"
#include "plugin/plugin.h"
#include "plugin/test_cgroup.h"
#include "plugin/test_host.h"
#include "plugin/test_host_process.h"
#include "plugin/test_served_host.h"
#include "plugincert/certificates.h"
#include "plugincert/test_plugin_server.h"
#include "tests/integration/program.h"

namespace orvix::plugin {
namespace {

using namespace std::chrono_literals;
using plugincert::testing::TestPluginServer;
using testing::Alive;
using testing::Cgroup2Mount;
using testing::CgroupOf;
using testing::HostProcess;
using testing::ScratchCgroup;
using testing::ServedHost;
using testing::TestHost;
using testing::WaitFor;
using testing::ZombieChildren;

constexpr uid_t kNobody = 65534;

enum class Peer { kSample, kNode };

// The manifest a plugin package ships: the program told the local server's port, the instance's
// storage directory (where the sample plugin reads its flags file), certificates on standard
// input, both watchdogs. The Node peer is started the way a package starts an interpreter: the
// program by name in its directory, the script as an argument.
std::string ManifestYaml(Peer peer, const std::string& id) {
  std::string starter;
  if (peer == Peer::kSample) {
    starter = std::string("          exe: ") + ORVIX_SAMPLE_PLUGIN_BIN +
              "\n          args: [--port, $PLUGIN_SVC_PORT]\n";
  } else {
    auto node = core::LookPath("node");
    starter =
        "          exe: node\n          dir: " + core::DirPath(node.value_or("/usr/bin/node")) +
        "\n          args: [" + orvix::testing::kPeerDir +
        "/plugin-peer.mjs, --port, $PLUGIN_SVC_PORT]\n";
  }
  return "schema-version: \"1\"\nid: " + id +
         "\nversion: 1.0.0\nprofiles:\n  - name: linux\n    starters:\n      - executable:\n" +
         starter +
         "          env: [PLUGIN_INSTANCE_STORAGE_DIR=$PLUGIN_INSTANCE_STORAGE_DIR]\n"
         "          certificates: stdio\n"
         "          watchdogs: [process, health]\n";
}

// The pids of the "spawned pid=N" lines of the sample plugin in `text`.
std::vector<pid_t> Spawned(const std::string& text) {
  std::vector<pid_t> out;
  const std::string key = "spawned pid=";
  for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
    out.push_back(static_cast<pid_t>(std::atoi(text.c_str() + pos + key.size())));
  }
  return out;
}

// A log line that holds every one of `parts`.
bool HasLine(const std::string& text, const std::vector<std::string>& parts) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// The control groups below the agent's group.
std::vector<std::string> GroupsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_directory()) out.push_back(e.path().string());
  }
  return out;
}

// The host in this process, its groups in a scratch control-group tree, its instances served
// by the stand-in over mutual TLS with certificates of this process's authority.
class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cg_.usable()) GTEST_SKIP() << "control groups not usable here: " << cg_.why();
    auto server = TestPluginServer::Start(plugincert::CaCertificateSingleton());
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    auto containers = cg_.NoContainer();
    host_ = std::make_unique<TestHost>(
        clock_, NewGroups({.cgroup_root = cg_.root(), .containers = &containers}),
        RuntimeConfig{.work_dir = work_, .svc_port = server_->port(), .log_output = true});
    ASSERT_EQ(host_->Groups().Path(), cg_.service());
    served_ = std::make_unique<ServedHost>(*host_, *server_);
  }
  void TearDown() override {
    plugins_.clear();
    served_.reset();
    host_.reset();
    EXPECT_EQ(ZombieChildren(), 0) << "every plugin process is collected";
    if (cg_.usable()) {
      EXPECT_THAT(GroupsBelow(cg_.service()), ::testing::IsEmpty());
      EXPECT_THAT(ScratchCgroup::Procs(cg_.service()), ::testing::IsEmpty());
    }
  }

  Plugin& New(Peer peer, const std::string& id, const std::string& instance) {
    auto m = manifest::Parse(ManifestYaml(peer, id));
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    plugins_.push_back(std::make_unique<Plugin>(*base::InstanceID::Parse(instance), *host_,
                                                std::move(*m), PluginOptions{.clock = &clock_}));
    return *plugins_.back();
  }
  std::string Group(const std::string& id, const std::string& instance) const {
    return cg_.service() + "/" + id + "/i-" + instance;
  }
  // Starts of a process (a STARTING report with its pid).
  size_t Starts(const std::string& id) const {
    size_t n = 0;
    for (const auto& r : host_->Reports()) {
      n += r.plugin_id.str() == id && r.status_code == static_cast<int>(StatusCode::kStarting) &&
           r.pid > 0;
    }
    return n;
  }
  // Until the instance has answered a health check since report `from`.
  bool WaitHealthy(const std::string& id, size_t from = 0) {
    return host_->WaitReports([&](const std::vector<HealthInfo>& reports) {
      for (size_t i = from; i < reports.size(); ++i) {
        if (reports[i].plugin_id.str() == id &&
            reports[i].status_code == static_cast<int>(StatusCode::kOK)) {
          return true;
        }
      }
      return false;
    });
  }
  bool WaitFailedWithRestartPending(const Plugin& p) {
    return WaitFor([&] { return p.State() == "Failed" && clock_.Waiters() >= 1; });
  }
  std::vector<pid_t> WaitSpawned(size_t count) {
    WaitFor([&] { return Spawned(logs_.Text()).size() >= count; });
    return Spawned(logs_.Text());
  }

  log::LogCapture logs_;
  base::FakeClock clock_;
  ScratchCgroup cg_;
  orvix::testing::Scratch scratch_;
  const std::string work_ = scratch_.Path("work");
  std::unique_ptr<TestPluginServer> server_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<ServedHost> served_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

TEST_F(PluginHostTest, SampleAndNodeInstancesRunInTheirGroupsOverMutualTlsAndAnswerHealthChecks) {
  ASSERT_TRUE(orvix::testing::NodePeersAvailable({"@grpc/grpc-js", "@grpc/proto-loader"}));
  struct Case {
    Peer peer;
    std::string id;
    std::string instance;
  };
  const Case cases[] = {{Peer::kSample, "acme.sample", "s1"}, {Peer::kNode, "acme.node", "n1"}};
  std::vector<Plugin*> running;
  for (const auto& c : cases) {
    running.push_back(&New(c.peer, c.id, c.instance));
    ASSERT_TRUE(running.back()->Start().ok()) << logs_.Text();
  }
  for (size_t i = 0; i < running.size(); ++i) {
    const Case& c = cases[i];
    Plugin& p = *running[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(p.State(), "Running");
    EXPECT_EQ(Cgroup2Mount() + CgroupOf(p.Pid()), Group(c.id, c.instance));
    // The plugin read its certificate's subject, and the server knows the caller by it alone.
    EXPECT_TRUE(WaitFor([&] {
      return logs_.Contains("certificates plugin_id=" + c.id + " instance_id=" + c.instance);
    })) << logs_.Text();
    EXPECT_TRUE(server_->WaitConnected(c.id, c.instance)) << logs_.Text();
    // The health watchdog started the checks; the answer became the instance's status.
    EXPECT_TRUE(WaitHealthy(c.id)) << logs_.Text();
  }
  EXPECT_EQ(server_->Unauthenticated(), 0u);

  for (size_t i = 0; i < running.size(); ++i) {
    const Case& c = cases[i];
    Plugin& p = *running[i];
    SCOPED_TRACE(c.id);
    const pid_t pid = p.Pid();
    p.Stop();
    EXPECT_EQ(p.State(), "Stopped");
    // SIGTERM and the shutdown request went out together; either ends it cleanly.
    EXPECT_TRUE(
        HasLine(logs_.Text(), {"Plugin exited", "pid=" + std::to_string(pid), "exit_code=0"}))
        << logs_.Text();
    EXPECT_FALSE(std::filesystem::exists(cg_.service() + "/" + c.id));
    EXPECT_TRUE(server_->WaitDisconnected(c.id, c.instance));
  }
}

TEST_F(PluginHostTest, ACrashingSamplePluginReturnsOnTheBackOffScheduleWithoutItsDescendants) {
  const std::string id = "acme.crashy", instance = "c1";
  const std::string storage = core::PluginsStorageDir(work_, *base::ComponentID::Parse(id),
                                                      *base::InstanceID::Parse(instance));
  std::filesystem::create_directories(storage);
  // Its first three starts crash; every start that runs leaves two children in sessions of
  // their own, which only the control group holds.
  std::ofstream(storage + "/sample-plugin.flags") << "--crash-first=3 --spawn=2:setsid\n";
  Plugin& p = New(Peer::kSample, id, instance);
  // The crash may come before or after the hand-over: a failed start or a failure, restarted on
  // the same schedule either way.
  (void)p.Start();
  for (int delay : {2, 4, 8}) {
    SCOPED_TRACE(delay);
    ASSERT_TRUE(WaitFailedWithRestartPending(p)) << logs_.Text();
    const size_t starts = Starts(id);
    clock_.Advance(std::chrono::seconds(delay) - 1ms);
    EXPECT_EQ(p.State(), "Failed") << "no restart before " << delay << " s";
    EXPECT_EQ(Starts(id), starts);
    clock_.Advance(1ms);
    ASSERT_TRUE(WaitFor([&] { return Starts(id) == starts + 1; }));
  }
  ASSERT_TRUE(WaitFor([&] { return p.State() == "Running"; }));
  EXPECT_TRUE(server_->WaitConnected(id, instance)) << logs_.Text();
  EXPECT_TRUE(WaitHealthy(id)) << logs_.Text();
  const std::vector<pid_t> first = WaitSpawned(2);
  ASSERT_EQ(first.size(), 2u) << logs_.Text();
  for (pid_t child : first) {
    EXPECT_EQ(::getsid(child), child);
    EXPECT_EQ(Cgroup2Mount() + CgroupOf(child), Group(id, instance));
  }

  // Killed after a short run: its descendants go with it, and the next delay is 16 s.
  ::kill(p.Pid(), SIGKILL);
  ASSERT_TRUE(WaitFailedWithRestartPending(p));
  for (pid_t child : first) EXPECT_TRUE(WaitFor([&] { return !Alive(child); })) << child;
  EXPECT_FALSE(std::filesystem::exists(Group(id, instance)));
  const size_t starts = Starts(id);
  clock_.Advance(16s - 1ms);
  EXPECT_EQ(Starts(id), starts);
  const size_t reports = host_->ReportCount();
  clock_.Advance(1ms);
  ASSERT_TRUE(WaitFor([&] { return Starts(id) == starts + 1 && p.State() == "Running"; }));
  EXPECT_TRUE(WaitHealthy(id, reports)) << logs_.Text();
  std::vector<pid_t> second = WaitSpawned(4);
  ASSERT_EQ(second.size(), 4u) << logs_.Text();
  second.erase(second.begin(), second.begin() + 2);

  // Stopped: the same.
  p.Stop();
  EXPECT_EQ(p.State(), "Stopped");
  for (pid_t child : second) EXPECT_TRUE(WaitFor([&] { return !Alive(child); })) << child;
  EXPECT_EQ(core::testing::ReadFile(storage + "/sample-plugin.starts"), "5\n");
}

TEST_F(PluginHostTest, ASamplePluginIgnoringSigtermAndTheShutdownRequestIsKilledWithItsGroup) {
  const std::string id = "acme.stubborn", instance = "s1";
  const std::string storage = core::PluginsStorageDir(work_, *base::ComponentID::Parse(id),
                                                      *base::InstanceID::Parse(instance));
  std::filesystem::create_directories(storage);
  std::ofstream(storage + "/sample-plugin.flags")
      << "--ignore-sigterm --ignore-shutdown --spawn=1:setsid\n";
  Plugin& p = New(Peer::kSample, id, instance);
  ASSERT_TRUE(p.Start().ok()) << logs_.Text();
  ASSERT_TRUE(server_->WaitConnected(id, instance)) << logs_.Text();
  const std::vector<pid_t> children = WaitSpawned(1);
  ASSERT_EQ(children.size(), 1u) << logs_.Text();
  const pid_t pid = p.Pid();
  {
    // The grace period runs on the fake clock: once the plugin has ignored both, move it on
    // while Stop waits.
    std::jthread time([this](std::stop_token st) {
      WaitFor([&] {
        return st.stop_requested() || (logs_.Contains("sigterm ignored=true") &&
                                       logs_.Contains("shutdown-request ignored=true"));
      });
      while (!st.stop_requested()) {
        clock_.Advance(50ms);
        std::this_thread::sleep_for(1ms);
      }
    });
    p.Stop();
  }
  EXPECT_EQ(p.State(), "Stopped");
  // Both were ignored; once the grace period was over the control group was killed, the
  // plugin with it.
  EXPECT_TRUE(
      HasLine(logs_.Text(), {"Plugin exited", "pid=" + std::to_string(pid), "exit_code=-1"}))
      << logs_.Text();
  EXPECT_FALSE(logs_.Contains("Sending graceful shutdown request failed"));
  EXPECT_TRUE(WaitFor([&] { return !Alive(children[0]); })) << children[0];
  EXPECT_FALSE(std::filesystem::exists(Group(id, instance)));
}

// The host as a process of its own, stopped with SIGTERM: with control groups, and as nobody,
// who may not write to them (the process groups alone then take the plugins' children).
TEST(PluginHostProcessTest, SigtermToTheHostLeavesNoProcessZombieOrGroup) {
  ASSERT_TRUE(orvix::testing::NodePeersAvailable({"@grpc/grpc-js", "@grpc/proto-loader"}));
  ScratchCgroup cg;
  if (!cg.usable()) GTEST_SKIP() << "control groups not usable here: " << cg.why();
  struct Case {
    std::string name;
    bool as_nobody;
    std::string spawn;
  };
  const Case cases[] = {{"control groups", false, "--spawn=2:setsid"},
                        {"no control groups: the host as nobody", true, "--spawn=2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvix::testing::Scratch dir;
    ::chmod(dir.dir().c_str(), 0755);
    const std::string work = dir.Path("work");
    const std::string storage = core::PluginsStorageDir(
        work, *base::ComponentID::Parse("acme.sample"), *base::InstanceID::Parse("s1"));
    std::filesystem::create_directories(storage);
    std::ofstream(storage + "/sample-plugin.flags") << c.spawn << "\n";
    dir.Write("sample.yaml", ManifestYaml(Peer::kSample, "acme.sample"));
    dir.Write("node.yaml", ManifestYaml(Peer::kNode, "acme.node"));
    std::vector<std::string> wrapper;
    if (c.as_nobody) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(work)) {
        ::chown(e.path().c_str(), kNobody, kNobody);
      }
      ::chown(work.c_str(), kNobody, kNobody);
      wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }

    const std::string ready = work + "/ready";
    HostProcess host(
        PLUGIN_TESTHOST_BIN,
        {"--work", work, "--serve", "--cgroup-root", cg.root(), "--ready", ready, "--manifest",
         "s1:" + dir.Path("sample.yaml"), "--manifest", "n1:" + dir.Path("node.yaml")},
        wrapper);
    ASSERT_TRUE(host.started());
    auto pids = testing::ReadyPids(ready);
    ASSERT_EQ(pids.size(), 2u) << host.Output();
    EXPECT_TRUE(host.WaitOutput("Health check answered", 2)) << host.Output();
    for (const char* id : {"plugin_id=acme.sample", "plugin_id=acme.node"}) {
      EXPECT_TRUE(HasLine(host.Output(), {"Health check answered", id, "status=STATUS_CODE_OK"}))
          << host.Output();
    }
    ASSERT_TRUE(WaitFor([&] { return Spawned(host.Output()).size() == 2; })) << host.Output();
    const std::vector<pid_t> children = Spawned(host.Output());
    if (!c.as_nobody) {
      EXPECT_EQ(Cgroup2Mount() + CgroupOf(pids["acme.sample"]), cg.service() + "/acme.sample/i-s1");
      EXPECT_EQ(Cgroup2Mount() + CgroupOf(pids["acme.node"]), cg.service() + "/acme.node/i-n1");
      for (pid_t child : children) {
        EXPECT_EQ(Cgroup2Mount() + CgroupOf(child), cg.service() + "/acme.sample/i-s1");
      }
    }

    ::kill(host.pid(), SIGTERM);
    auto status = host.Finish();
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_TRUE(status->Success()) << status->Text() << "\n" << host.Output();
    const std::string out = host.Output();
    EXPECT_THAT(out, ::testing::HasSubstr("zombies=0"));
    // The plugins were the host's children, collected by it; their children end with them.
    for (const auto& [id, pid] : pids) {
      EXPECT_FALSE(testing::StatOf(pid).has_value()) << id << " " << pid;
    }
    for (pid_t child : children) EXPECT_TRUE(WaitFor([&] { return !Alive(child); })) << child;
    EXPECT_THAT(GroupsBelow(cg.service()), ::testing::IsEmpty());
    EXPECT_EQ(HostProcess::Count(out, "Could not get access to cgroups"), c.as_nobody ? 1u : 0u)
        << out;
    if (c.as_nobody) {
      EXPECT_THAT(out, ::testing::HasSubstr("cgroup is not writable"));
    }
  }
  EXPECT_EQ(ZombieChildren(), 0);
}

}  // namespace
}  // namespace orvix::plugin
