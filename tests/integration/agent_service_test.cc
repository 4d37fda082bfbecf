// The real orvixclient against orvix-devcloud: start, registration, configuration applied and
// persisted, heartbeats at the collector, and an orderly shutdown on each shutdown signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/command.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

using testing::AgentProcess;
using testing::DevCloudProcess;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::Scratch;

constexpr char kToken[] = "agent-service-access-token";
constexpr char kScenario[] = R"(
- revision: 1
  hash: rev-1
  records:
    - component: quorvane.orvixclient
      key: config
      type: EntityIdConfiguration
      payload-text: entity-7
)";

class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.Write("scenario.yaml", kScenario);
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-scenario", s_.Path("scenario.yaml"), "-record",
                      s_.Path("calls.jsonl")}));
    // Every address the agent may use points at the devcloud or at a closed loopback port.
    s_.Write("w/config.yaml",
             "insecure:\n  host: 127.0.0.1\n  port: " + std::to_string(cloud_.grpc_port()) +
                 "\n  disable-tls: true\n"
                 "cloud-metadata:\n  address: 127.0.0.1:9\n"
                 "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: 9\n");
  }

  void StartAgent(AgentProcess& agent, std::vector<std::string> extra_env = {}) {
    extra_env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    agent.Start(ORVIXCLIENT_BIN,
                {"start", "-work-dir", s_.Path("w"), "-pid-file", s_.Path("w/orvixclient.pid"),
                 "-log-dir", s_.Path("w/log"), "-log-to-stdout", "-log-level", "debug"},
                s_.dir(), extra_env);
  }

  bool Logged(AgentProcess& agent, const std::string& text) {
    return agent.Output().find(text) != std::string::npos;
  }

  bool HeartbeatArrived() {
    auto res = cloud_.Control().Get("/sluice/messages");
    if (!res || res->status != 200) return false;
    for (const auto& m : nlohmann::json::parse(res->body)) {
      if (m["headers"].value("qv-vellum-content-type", nlohmann::json::array()) ==
          nlohmann::json::array({"heartbeat"})) {
        return true;
      }
    }
    return false;
  }

  Scratch s_;
  DevCloudProcess cloud_;
  AgentProcess agent_;
};

TEST_F(AgentServiceTest, RegistersAppliesConfigurationSendsHeartbeatsAndStopsInOrder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::error_code ec;
    std::filesystem::remove(s_.Path("w/sync_configuration_result.json"), ec);
    AgentProcess agent_;
    StartAgent(agent_);
    ASSERT_TRUE(Eventually([&] { return s_.Exists("w/orvixclientid"); })) << agent_.Output();
    ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }))
        << agent_.Output();
    ASSERT_TRUE(Eventually([&] { return HeartbeatArrived(); })) << agent_.Output();

    struct stat st {};
    ASSERT_EQ(::stat(s_.Path("w/orvixclientid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(s_.Read("w/orvixclientid").size(), 36u);
    EXPECT_THAT(s_.Read("w/sync_configuration_result.json"),
                HasSubstr("\"EntityID\": \"entity-7\""));
    EXPECT_TRUE(s_.Exists("w/orvixclient.pid"));

    agent_.Signal(sig);
    agent_.Signal(sig);  // a second signal during the shutdown changes nothing
    core::ExitStatus exit = agent_.Wait();
    EXPECT_TRUE(exit.Success()) << exit.Text() << "\n" << agent_.Output();
    EXPECT_FALSE(s_.Exists("w/orvixclient.pid"));
    std::string out = agent_.Output();
    size_t handling = out.find("Handling OS or internal shutdown signal");
    size_t closing = out.find("Closing the service...");
    size_t stopped = out.find("Orvix Client Service stopped");
    ASSERT_NE(handling, std::string::npos) << out;
    EXPECT_LT(handling, closing);
    EXPECT_LT(closing, stopped);
    EXPECT_LT(out.find("Stopping configuration service"),
              out.find("Stopping registration service"));
  }
  auto sync = cloud_.Calls("SyncConfiguration");
  ASSERT_GE(sync.size(), 3u);
  EXPECT_EQ(sync[0]["request"].value("revision", "0"), "0") << "every start begins at revision 0";
}

TEST_F(AgentServiceTest, RegistrationRefusedForGoodStopsTheAgent) {
  cloud_.Post("/fault", {{"method", "RegisterClient"}, {"code", "NotFound"}});
  StartAgent(agent_);
  core::ExitStatus exit = agent_.Wait();
  std::string out = agent_.Output();
  EXPECT_TRUE(exit.Success()) << exit.Text() << "\n" << out;
  EXPECT_THAT(out, HasSubstr("Registration result channel closed"));
  EXPECT_THAT(out, HasSubstr("Disabling system service"));
  EXPECT_THAT(out, HasSubstr("Service stop requested"));
  EXPECT_THAT(out, HasSubstr("Closing the service..."));
}

TEST_F(AgentServiceTest, StoredConfigurationAppliesBeforeTheCloudAnswers) {
  s_.Write(
      "w/sync_configuration_result.json",
      "{\n  \"Revision\": 3,\n  \"AutoUpdateEnabled\": false,\n  \"DesiredPlugins\": null,\n"
      "  \"PluginInstances\": {},\n  \"LogLevel\": \"\",\n  \"EntityID\": \"stored-entity\"\n}");
  cloud_.Post("/fault", {{"method", "SyncConfiguration"}, {"code", "Unavailable"}, {"count", 50}});
  StartAgent(agent_);
  ASSERT_TRUE(Eventually([&] {
    return agent_.Output().find("Orvix Client configuration has changed") != std::string::npos;
  })) << agent_.Output();
  EXPECT_THAT(agent_.Output(), HasSubstr("revision=3"));
  agent_.Signal(SIGTERM);
  EXPECT_TRUE(agent_.Wait().Success());
}

TEST_F(AgentServiceTest, CloudDownAtStartIsRetriedUntilItComesUp) {
  const int port = cloud_.grpc_port();
  cloud_.Stop();
  StartAgent(agent_, {"ORVIX_INITIAL_REGISTRATION_DELAY=200ms"});
  ASSERT_TRUE(Eventually([&] { return Logged(agent_, "backend failed, will retry"); }))
      << agent_.Output();
  EXPECT_FALSE(s_.Exists("w/orvixclientid"));

  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(
      cloud.Start({"-access-token", kToken, "-scenario", s_.Path("scenario.yaml"), "-listen",
                   "127.0.0.1:" + std::to_string(port)}));
  ASSERT_TRUE(Eventually([&] { return s_.Exists("w/orvixclientid"); })) << agent_.Output();
  ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }))
      << agent_.Output();
  agent_.Signal(SIGTERM);
  EXPECT_TRUE(agent_.Wait().Success()) << agent_.Output();
}

TEST_F(AgentServiceTest, KilledAgentResumesFromThePersistedConfigurationOnRestart) {
  {
    AgentProcess first;
    StartAgent(first);
    ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }))
        << first.Output();
    first.Signal(SIGKILL);
    EXPECT_FALSE(first.Wait().Success());
  }
  const std::string client_id = s_.Read("w/orvixclientid");
  ASSERT_EQ(client_id.size(), 36u);
  EXPECT_TRUE(s_.Exists("w/orvixclient.pid")) << "a killed agent leaves its pid file behind";

  // The cloud keeps its configuration back: what the restarted agent applies comes from disk.
  cloud_.Post("/fault", {{"method", "SyncConfiguration"}, {"code", "Unavailable"}, {"count", 50}});
  StartAgent(agent_);
  ASSERT_TRUE(Eventually([&] { return Logged(agent_, "Orvix Client configuration has changed"); }))
      << agent_.Output();
  EXPECT_THAT(agent_.Output(), HasSubstr("revision=1"));
  ASSERT_TRUE(Eventually([&] { return Logged(agent_, "Client registration succeeded"); }))
      << agent_.Output();
  EXPECT_EQ(s_.Read("w/orvixclientid"), client_id);
  EXPECT_THAT(s_.Read("w/sync_configuration_result.json"), HasSubstr("\"EntityID\": \"entity-7\""));
  agent_.Signal(SIGTERM);
  EXPECT_TRUE(agent_.Wait().Success()) << agent_.Output();
  EXPECT_FALSE(s_.Exists("w/orvixclient.pid"));
}

TEST_F(AgentServiceTest, LocalConfigurationDrivesThePluginsAndIsReReadWhenItChanges) {
  s_.Write("w/local_config.yaml", "auto-update: true\nintegrations:\n  mysql:\n    - name: prod\n");
  AgentProcess agent_;
  StartAgent(agent_);
  ASSERT_TRUE(Eventually([&] {
    return agent_.Output().find("desired-plugins=\"[{ID:fathom-mysql-metrics Version:*}]\"") !=
           std::string::npos;
  })) << agent_.Output();
  // The cloud's entity identifier still arrives.
  ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }));
  s_.Write("w/local_config.yaml",
           "auto-update: true\nintegrations:\n  redis:\n    - name: cache\n");
  ASSERT_TRUE(Eventually([&] {
    return agent_.Output().find("Successfully loaded local configuration, applying changes...") !=
               std::string::npos &&
           agent_.Output().find("fathom-redis-query") != std::string::npos &&
           agent_.Output().find("fathom-redis-metrics") != std::string::npos;
  })) << agent_.Output();
  agent_.Signal(SIGTERM);
  EXPECT_TRUE(agent_.Wait().Success());
}

}  // namespace
}  // namespace orvix
