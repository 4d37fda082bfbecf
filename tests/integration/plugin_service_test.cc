// The plugin service with real plugin processes: orvix-sample-plugin instances started from
// installed manifests, connected to the service's own local server over mutual TLS on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/zolturl.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "diag/registry.h"
#include "log/capture.h"
#include "plugin/groups.h"
#include "pluginsvc/service.h"
#include "restapi/format.h"
#include "sluice/messages.h"
#include "vellum/headers.h"

namespace orvix::pluginsvc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::ComponentID P(const char* id) { return *base::ComponentID::Parse(id); }
base::InstanceID I(const char* id) { return *base::InstanceID::Parse(id); }

class RecordingRelay : public sluice::MessageSender {
 public:
  base::Status Send(const base::Context&, vellum::VellumMessage msg) override {
    std::lock_guard lock(mu_);
    received_.push_back(std::move(msg));
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<vellum::VellumMessage> received_;
};

class FakeIdentity : public pluginserver::AgentIdentity {
 public:
  base::Result<std::string> AccessToken() override { return std::string("access"); }
  base::Result<std::string> IDToken() override { return std::string("id"); }
  std::string ClientID() override { return "client-1"; }
  std::string ZOLTURL() override { return config::DefaultZoltURL(); }
  base::Result<std::string> EntityID(const base::Context&) override { return std::string("E-1"); }
};

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool Alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

vellum::VellumMessage TopicMessage(const std::string& topic) {
  vellum::VellumMessage m;
  sluice::AppendDefaultHeaders(m.Headers, "news-item");
  if (!topic.empty()) m.Headers.AppendValue(vellum::kDestinationTopicID, topic);
  m.Message = vellum::Payload(std::string("hello"));
  return m;
}

class PluginServiceTest : public ::testing::Test {
 protected:
  void Install(const std::string& id, const std::string& exe, const std::vector<std::string>& args,
               const std::string& extra, const std::string& version = "1.0.0") {
    std::string yaml = "schema-version: \"1\"\nid: " + id + "\nversion: " + version +
                       "\nsubscribe-message-topics: [news]\nprofiles:\n"
                       "  - name: all\n    starters:\n      - executable:\n          exe: \"" +
                       exe + "\"\n          watchdogs: [process]\n" + extra + "          args:\n";
    for (const auto& a : args) yaml += "            - \"" + a + "\"\n";
    const fs::path dir = fs::path(core::InstalledManifestsDir(work_.path())) / id / version;
    fs::create_directories(dir);
    core::testing::WriteFile((dir / "manifest.yaml").string(), yaml);
  }
  void Uninstall(const std::string& id) {
    fs::remove_all(fs::path(core::InstalledManifestsDir(work_.path())) / id);
  }
  void Desire(config::PluginInstances instances) {
    std::lock_guard lock(mu_);
    desired_ = std::move(instances);
  }
  std::unique_ptr<Service> NewService() {
    Config c;
    c.messages = &relay_;
    c.identity = &identity_;
    c.config = [](const base::Context&, const base::ComponentID&, const base::InstanceID&,
                  int64_t) -> base::Result<config::Delta> { return config::Delta{}; };
    c.desired = [this] {
      std::lock_guard lock(mu_);
      return desired_;
    };
    c.work_dir = work_.path();
    c.groups = std::make_unique<plugin::NullProcessGroups>();
    c.attributes = manifest::GetSystemAttributes("dpkg", "none");
    c.plugin_options.grace = grace_;
    c.plugin_options.gone_wait = gone_wait_;
    // A delivery to an instance that never connects fails after one short retry.
    c.limits.attempts = 2;
    c.limits.attempt_timeout = 500ms;
    c.limits.first_retry = 10ms;
    c.limits.retry_jitter = 1ms;
    c.stopping_retry_wait = stopping_retry_wait_;
    auto svc = Service::New(std::move(c));
    EXPECT_TRUE(svc) << svc.error().Text();
    return svc ? std::move(*svc) : nullptr;
  }
  // The sample plugin (it connects on the service's port), with `args` after the port.
  void InstallSample(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "--port=$PLUGIN_SVC_PORT");
    Install("acme.sample", ORVIX_SAMPLE_PLUGIN_BIN, args, "          certificates: stdio\n");
  }
  // A service that runs and has started the desired instances; nullptr, with the test failed,
  // when any of that fails.
  std::unique_ptr<Service> StartedService() {
    auto svc = NewService();
    if (svc == nullptr) return nullptr;
    if (auto ran = svc->Run(); !ran) {
      ADD_FAILURE() << ran.error().Text();
      return nullptr;
    }
    if (auto started = svc->ReloadAndStartPlugins(); !started) {
      ADD_FAILURE() << started.error().Text();
      svc->Stop();
      return nullptr;
    }
    return svc;
  }
  int64_t Pid(Service& svc, const char* plugin, const char* instance) {
    return svc.health_store().GetInstancePid(P(plugin), I(instance));
  }

  // The instances' pids, by instance id, once every one of `ids` is connected.
  std::map<std::string, int64_t> ConnectedPids(Service& svc, std::vector<const char*> ids) {
    std::map<std::string, int64_t> pids;
    const bool all = Eventually([&] {
      auto healthy = svc.HealthyInstances()[P("acme.sample")];
      for (const char* id : ids) {
        if (std::find(healthy.begin(), healthy.end(), I(id)) == healthy.end()) return false;
      }
      return true;
    });
    EXPECT_TRUE(all);
    for (const char* id : ids) pids[id] = Pid(svc, "acme.sample", id);
    return pids;
  }
  // The version of each instance of acme.sample, from the diagnostic entries.
  std::map<std::string, std::string> Versions(Service& svc) {
    std::map<std::string, std::string> out;
    for (const auto& e : svc.DataEntries()) {
      if (e.Name != "acme.sample") continue;
      for (const auto& [id, fields] : e.Value.items()) out[id] = fields["version"];
    }
    return out;
  }

  core::testing::ScratchDir work_;
  base::Duration stopping_retry_wait_ = std::chrono::seconds(7);
  base::Duration grace_ = 1s;
  base::Duration gone_wait_ = 1s;
  RecordingRelay relay_;
  FakeIdentity identity_;
  std::mutex mu_;
  config::PluginInstances desired_;
};

TEST_F(PluginServiceTest, StateRulesBeforeAndAfterRun) {
  auto svc = NewService();
  ASSERT_NE(svc, nullptr);
  base::Status forced = svc->ForceReloadAndStartPlugins();
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Text(),
            "cannot reload plugins when the plugin service is in not in running state");
  auto state = svc->GetState(P("acme.sample"), I("i1"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Text(), "there are no instances of plugin \"acme.sample\"");
  ASSERT_TRUE(svc->Run());
  EXPECT_GT(svc->Port(), 0);
  auto again = svc->Run();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "cannot run Orvix service: invalid service state (current = Running, expected = "
            "NotRunning)");
  svc->Stop();
  base::Status reload = svc->ReloadAndStartPlugins();
  ASSERT_FALSE(reload);
  EXPECT_EQ(reload.error().Text(),
            "cannot reload plugins: invalid service state (current = Stopped, expected = "
            "!Stopped)");
}

TEST_F(PluginServiceTest, RunsDesiredInstancesDeliversToTopicsAndCleansUp) {
  log::LogCapture logs(log::Level::kDebug);
  InstallSample();
  // Subscribes too, runs, but never connects: deliveries to it fail.
  Install("acme.idle", "/bin/sleep", {"1000"}, "");
  Desire({{P("acme.sample"), {{I("i1"), true}, {I("i2"), false}}},
          {P("acme.idle"), {{I("i1"), true}}}});
  fs::create_directories(core::PluginsStorageDir(work_.path(), P("acme.idle"), I("i1")));
  auto svc = NewService();
  ASSERT_NE(svc, nullptr);
  auto done = svc->Run();  // its completion channel is read at the end
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_TRUE(svc->ReloadAndStartPlugins());

  ASSERT_TRUE(Eventually([&] { return svc->HealthyInstances().contains(P("acme.sample")); }))
      << logs.Text();
  EXPECT_EQ(svc->HealthyInstances().at(P("acme.sample")), std::vector<base::InstanceID>{I("i1")});
  EXPECT_FALSE(svc->HealthyInstances().contains(P("acme.idle")));  // running, not connected
  EXPECT_EQ(*svc->GetState(P("acme.sample"), I("i1")), "Running");
  EXPECT_TRUE(svc->InstanceCanReceiveMessages(P("acme.sample"), I("i1")));
  // Not to run: a STOPPED status and no instance.
  auto absent = svc->GetState(P("acme.sample"), I("i2"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Text(), "there is no instance \"i2\" of plugin \"acme.sample\"");
  EXPECT_EQ(svc->health_store().GetInstanceHealthInfo(P("acme.sample"), I("i2")),
            "STATUS_CODE_STOPPED");

  // A topic: the connected subscriber takes it, the other's failure comes back alone.
  const base::Context ctx = base::Context::Background();
  base::Status topic = svc->SendMessageToTopic(ctx, TopicMessage("news"));
  ASSERT_FALSE(topic);
  EXPECT_EQ(topic.error().Text(),
            "cannot send message to instance \"i1\" of the plugin \"acme.idle\" because it is not "
            "connected");
  EXPECT_TRUE(svc->SendMessageToTopic(ctx, TopicMessage("nobody-listens")));
  EXPECT_NE(logs.Text().find("There is no plugin that subscribes to \\\"nobody-listens\\\" topic"),
            std::string::npos)
      << logs.Text();
  base::Status untargeted = svc->SendMessageToTopic(ctx, TopicMessage(""));
  ASSERT_FALSE(untargeted);
  EXPECT_EQ(untargeted.error().Text().rfind("failed to send message to topic: ", 0), 0u);
  // The relay's route: an absent instance is the empty instance id.
  auto none = svc->SendMessageToPlugin(ctx, TopicMessage("x"), P("acme.sample"),
                                       std::optional<base::InstanceID>());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("there is no instance \"\" of plugin \"acme.sample\""),
            std::string::npos)
      << none.error().Text();

  // Uninstalled: stopped, forgotten, its storage removed.
  const int64_t idle_pid = Pid(*svc, "acme.idle", "i1");
  ASSERT_TRUE(Alive(idle_pid));
  Uninstall("acme.idle");
  ASSERT_TRUE(svc->ReloadAndStartPlugins());
  EXPECT_FALSE(svc->GetState(P("acme.idle"), I("i1")));
  EXPECT_FALSE(fs::exists(core::PluginsStorageDir(work_.path(), P("acme.idle"), I("i1"))));
  EXPECT_TRUE(Eventually([&] { return !Alive(idle_pid); }));
  EXPECT_TRUE(svc->SendMessageToTopic(ctx, TopicMessage("news")));

  // Stop ends the instances and the server; the completion channel says it ended cleanly.
  const int64_t sample_pid = Pid(*svc, "acme.sample", "i1");
  ASSERT_TRUE(Alive(sample_pid));
  svc->Stop();
  EXPECT_FALSE(Alive(sample_pid));
  auto end = (*done)->Receive();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(*end);
  EXPECT_EQ((*done)->Receive(), std::nullopt);
}

// Reloads follow the cloud's desired instances, a new installed version and (forced) a new log
// level: what changed is stopped and started again, nothing else is touched.
TEST_F(PluginServiceTest, ReloadsRestartWhatChangedAndAForcedReloadRestartsAll) {
  InstallSample();
  Desire({{P("acme.sample"), {{I("i1"), true}, {I("i2"), true}}}});
  auto svc = StartedService();
  ASSERT_NE(svc, nullptr);
  auto first = ConnectedPids(*svc, {"i1", "i2"});

  // i2 is no longer to run, i3 is new; i1 keeps its process.
  Desire({{P("acme.sample"), {{I("i1"), true}, {I("i2"), false}, {I("i3"), true}}}});
  ASSERT_TRUE(svc->ReloadAndStartPlugins());
  auto second = ConnectedPids(*svc, {"i1", "i3"});
  EXPECT_EQ(second["i1"], first["i1"]);
  EXPECT_FALSE(Alive(first["i2"]));
  EXPECT_FALSE(svc->GetState(P("acme.sample"), I("i2")));
  EXPECT_EQ(svc->health_store().GetInstanceHealthInfo(P("acme.sample"), I("i2")),
            "STATUS_CODE_STOPPED");

  // A newer version installed beside the old one: every instance runs it, in a new process.
  Install("acme.sample", ORVIX_SAMPLE_PLUGIN_BIN, {"--port=$PLUGIN_SVC_PORT"},
          "          certificates: stdio\n", "1.1.0");
  ASSERT_TRUE(svc->ReloadAndStartPlugins());
  EXPECT_EQ(Versions(*svc), (std::map<std::string, std::string>{{"i1", "1.1.0"}, {"i3", "1.1.0"}}));
  auto third = ConnectedPids(*svc, {"i1", "i3"});
  for (const char* id : {"i1", "i3"}) {
    EXPECT_NE(third[id], second[id]) << id;
    EXPECT_FALSE(Alive(second[id])) << id;
  }

  // Forced (the agent's log level changed): every instance starts again.
  ASSERT_TRUE(svc->ForceReloadAndStartPlugins());
  auto fourth = ConnectedPids(*svc, {"i1", "i3"});
  for (const char* id : {"i1", "i3"}) {
    EXPECT_NE(fourth[id], third[id]) << id;
    EXPECT_FALSE(Alive(third[id])) << id;
  }
  svc->Stop();
  for (const char* id : {"i1", "i3"}) EXPECT_FALSE(Alive(fourth[id])) << id;
}

// A start asked while the instance's previous process is still on its way out is refused as
// "stopping" (the instance is busy until the process has been killed, not yet collected) and
// tried once more after the retry wait: the instance then runs again in a new process.
TEST_F(PluginServiceTest, AStartRefusedWhileStoppingIsRetried) {
  InstallSample({"--ignore-sigterm", "--ignore-shutdown"});
  Desire({{P("acme.sample"), {{I("i1"), true}}}});
  log::LogCapture logs(log::Level::kDebug);
  // The process ignores SIGTERM and the shutdown request: it is killed after the grace.
  grace_ = 300ms;
  gone_wait_ = 100ms;
  stopping_retry_wait_ = 500ms;
  auto svc = StartedService();
  ASSERT_NE(svc, nullptr);
  const int64_t first = ConnectedPids(*svc, {"i1"})["i1"];
  ASSERT_TRUE(Alive(first));

  // Stopping every instance holds no lock of the service while the processes end.
  auto stopping = std::async(std::launch::async, [&] { return svc->StopPluginsInstances(); });
  ASSERT_TRUE(Eventually([&] {
    auto state = svc->GetState(P("acme.sample"), I("i1"));
    return state && *state == "Stopping";
  }));
  ASSERT_TRUE(svc->ReloadAndStartPlugins());  // returns after the retry
  EXPECT_TRUE(stopping.get());
  EXPECT_FALSE(Alive(first));
  const std::string text = logs.Text();
  EXPECT_NE(text.find("error=\"plugin is in stopping state\""), std::string::npos) << text;
  EXPECT_EQ(text.find("previous instance still up"), std::string::npos) << text;
  EXPECT_EQ(*svc->GetState(P("acme.sample"), I("i1")), "Running");
  const int64_t second = ConnectedPids(*svc, {"i1"})["i1"];
  EXPECT_NE(second, first);
  EXPECT_TRUE(Alive(second));
  svc->Stop();
  EXPECT_FALSE(Alive(second));
}

// The diagnostic answer of the plugins is kept between changes: a stop, a start and an instance
// no longer desired show in the very next answer. Without health checks nothing but the
// service's own instances tell those changes (the health store is not shown).
TEST_F(PluginServiceTest, DiagnosticAnswerShowsEveryChangeAtOnce) {
  InstallSample();
  Desire({{P("acme.sample"), {{I("i1"), true}, {I("i2"), true}}}});
  auto svc = StartedService();
  ASSERT_NE(svc, nullptr);
  ConnectedPids(*svc, {"i1", "i2"});

  auto text = [] {
    return restapi::FormatData(diag::kCategoryPlugins, restapi::Format::kJSON, true, {});
  };
  auto fresh = [] {
    return restapi::FormatEntries(
        restapi::Format::kJSON,
        restapi::SelectEntries(diag::CollectDataEntries(diag::kCategoryPlugins), {}), true);
  };
  // An instance's state in the answer, "" when it is not there.
  auto state = [&](const char* instance) -> std::string {
    const auto answer = nlohmann::json::parse(text());
    const auto p = answer.find("acme.sample");
    if (p == answer.end()) return "";
    const auto i = p->find(instance);
    return i == p->end() ? "" : i->value("state", "");
  };
  EXPECT_EQ(state("i1"), "Running");
  EXPECT_EQ(text(), R"({"acme.sample":{"i1":{"state":"Running","version":"1.0.0"},)"
                    R"("i2":{"state":"Running","version":"1.0.0"}}})"
                    "\n");

  svc->StopPlugin(P("acme.sample"));
  EXPECT_EQ(state("i1"), "Stopped");
  EXPECT_EQ(state("i2"), "Stopped");
  EXPECT_EQ(text(), fresh());

  // i1 starts again, i2 is no longer desired.
  Desire({{P("acme.sample"), {{I("i1"), true}, {I("i2"), false}}}});
  ASSERT_TRUE(svc->ReloadAndStartPlugins());
  EXPECT_EQ(state("i1"), "Running");
  EXPECT_EQ(state("i2"), "");
  EXPECT_EQ(text(), fresh());
  svc->Stop();
  EXPECT_EQ(state("i1"), "Stopped");
  EXPECT_EQ(text(), fresh());
}

}  // namespace
}  // namespace orvix::pluginsvc
