// The real orvixclient runs plugin instances: the sample plugin installed as a manifest, its
// instances desired by the devcloud's configuration; their health reaches the devcloud.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/agent_process.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

using testing::AgentProcess;
using testing::DevCloudProcess;
using testing::Eventually;
using testing::Scratch;

constexpr char kToken[] = "agent-plugins-access-token";
constexpr char kScenario[] = R"(
- revision: 1
  hash: rev-1
  records:
    - component: quorvane.orvixclient
      key: desiredPlugins
      type: updateConfig
      message: quorvane.orvix.configurationservice.contract.internal.messages.DesiredPlugins
      payload-json: {plugins: [{plugin_id: acme.sample, version: 1.0.0}]}
    - component: quorvane.orvixclient
      key: acme.sample
      type: pluginInstances
      message: quorvane.orvix.configurationservice.contract.internal.messages.PluginInstances
      payload-json: {plugin_instances: [{instance_id: a, start: true}, {instance_id: b, start: true}]}
    # Plugins ask for the entity id when they start.
    - {component: quorvane.orvixclient, key: config, type: EntityIdConfiguration, payload-text: e-1}
)";

bool Alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

class AgentPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Write("scenario.yaml", kScenario);
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-scenario", s_.Path("scenario.yaml")}));
    s_.Write("w/config.yaml",
             "insecure:\n  host: 127.0.0.1\n  port: " + std::to_string(cloud_.grpc_port()) +
                 "\n  disable-tls: true\n"
                 "cloud-metadata:\n  address: 127.0.0.1:9\n"
                 "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: 9\n"
                 // The plugins' events (one line each) show in the agent's output.
                 "plugins:\n  log-output: true\n");
    s_.Write(
        "w/manifests/installed/acme.sample/1.0.0/manifest.yaml",
        std::string("schema-version: \"1\"\nid: acme.sample\nversion: 1.0.0\nprofiles:\n"
                    "  - name: all\n    starters:\n      - executable:\n          exe: \"") +
            ORVIX_SAMPLE_PLUGIN_BIN +
            "\"\n          args: [\"--port=$PLUGIN_SVC_PORT\"]\n          certificates: stdio\n"
            "          watchdogs: [process, health]\n");
  }

  // instance id -> its latest status at the devcloud.
  std::map<std::string, nlohmann::json> Health() {
    std::map<std::string, nlohmann::json> out;
    auto res = cloud_.Control().Get("/plugins/health");
    if (!res || res->status != 200) return out;
    const nlohmann::json body = nlohmann::json::parse(res->body);
    for (const auto& i : body["instances"]) {
      if (i["plugin_id"] == "acme.sample") out[i["instance_id"]] = i;
    }
    return out;
  }

  // Starts the agent and waits until both instances are reported healthy.
  void StartAgentWithHealthyInstances(AgentProcess& agent) {
    agent.Start(ORVIXCLIENT_BIN,
                {"start", "-work-dir", s_.Path("w"), "-pid-file", s_.Path("w/orvixclient.pid"),
                 "-log-dir", s_.Path("w/log"), "-log-to-stdout", "-log-level", "debug"},
                s_.dir(), {std::string("ORVIX_ACCESS_TOKEN=") + kToken});
    // The first health poll comes 5 s after the start, the notification at most 10 s later.
    bool ok = false;
    for (int i = 0; i < 3 && !ok; ++i) {
      ok = Eventually([&] {
        auto h = Health();
        return h.size() == 2 && h["a"]["status_code"] == "STATUS_CODE_OK" &&
               h["b"]["status_code"] == "STATUS_CODE_OK";
      });
    }
    ASSERT_TRUE(ok) << agent.Output();
  }

  // Waits (up to about a minute) until pred holds.
  template <typename Pred>
  bool EventuallyLong(Pred pred) {
    for (int i = 0; i < 3; ++i) {
      if (Eventually(pred)) return true;
    }
    return false;
  }

  Scratch s_;
  DevCloudProcess cloud_;
};

TEST_F(AgentPluginsTest, RunsTheDesiredInstancesReportsTheirHealthAndStopsThemOnSigterm) {
  AgentProcess agent;
  ASSERT_NO_FATAL_FAILURE(StartAgentWithHealthyInstances(agent));
  auto h = Health();
  const int64_t pid_a = h["a"]["pid"], pid_b = h["b"]["pid"];
  EXPECT_TRUE(Alive(pid_a));
  EXPECT_TRUE(Alive(pid_b));
  EXPECT_NE(pid_a, pid_b);

  // The diagnostic REST API (its default loopback port, in this test's network namespace) shows
  // the agent and its plugin instances in every format, and never the access token.
  httplib::Client rest("127.0.0.1", 2113);
  for (const char* path : {"/info/orvixclient", "/info/plugins"}) {
    for (const char* format : {"json", "csv", "text"}) {
      auto res = rest.Get(std::string(path) + "?format=" + format);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 200) << path << " " << format;
      EXPECT_EQ(res->body.find(kToken), std::string::npos) << res->body;
    }
  }
  auto plugins = rest.Get("/info/plugins");
  ASSERT_TRUE(plugins);
  const nlohmann::json listed = nlohmann::json::parse(plugins->body);
  EXPECT_TRUE(listed["acme.sample"].contains("a")) << plugins->body;
  EXPECT_TRUE(listed["acme.sample"].contains("b")) << plugins->body;

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
  EXPECT_FALSE(Alive(pid_a));
  EXPECT_FALSE(Alive(pid_b));
  EXPECT_NE(agent.Output().find("Stopping plugins service"), std::string::npos);
}

// Cloud messages for a plugin instance arrive through the mailbox and are delivered to that
// instance only; the cloud's restart command restarts exactly the instance it names.
TEST_F(AgentPluginsTest, MailboxMessagesReachTheirInstanceAndRestartIt) {
  AgentProcess agent;
  ASSERT_NO_FATAL_FAILURE(StartAgentWithHealthyInstances(agent));
  const int64_t pid_a = Health()["a"]["pid"], pid_b = Health()["b"]["pid"];

  cloud_.Post("/mailbox", {{"plugin", "acme.sample"},
                           {"instance", "b"},
                           {"content_type", "acme-greeting"},
                           {"payload-text", "hello b"}});
  // The sample plugin logs each message it takes as an event line of its own.
  auto delivered = [&](const std::string& instance) {
    const std::string out = agent.Output();
    for (size_t at = out.find("message content_type=acme-greeting"); at != std::string::npos;
         at = out.find("message content_type=acme-greeting", at + 1)) {
      const size_t bol = out.rfind('\n', at) + 1;
      const std::string line = out.substr(bol, out.find('\n', at) - bol);
      if (line.find(instance) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(EventuallyLong([&] { return delivered("instance_id=b"); })) << agent.Output();
  EXPECT_FALSE(delivered("instance_id=a"));

  cloud_.Post("/mailbox",
              {{"plugin", "quorvane.orvixclient"},
               {"instance", ""},
               {"content_type", "restart-plugin-instances"},
               {"message",
                "quorvane.orvix.mailbox.service.contract.internal.messages.RestartPluginInstances"},
               {"payload-json",
                {{"plugin_instances", {{{"plugin_id", "acme.sample"}, {"instance_id", "a"}}}}}}});
  EXPECT_TRUE(EventuallyLong([&] {
    auto h = Health();
    return h["a"]["status_code"] == "STATUS_CODE_OK" && h["a"]["pid"] != pid_a &&
           Alive(h["a"]["pid"]);
  })) << agent.Output();
  EXPECT_FALSE(Alive(pid_a));
  EXPECT_EQ(Health()["b"]["pid"], pid_b);
  EXPECT_TRUE(Alive(pid_b));

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
}

}  // namespace
}  // namespace orvix
