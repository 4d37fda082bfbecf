// The real orvixclient against orvix-devcloud: start, registration, configuration applied and
// persisted, heartbeats at the collector, and an orderly shutdown on each shutdown signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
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
using testing::Listening;
using ::testing::Not;
using testing::Scratch;

// The one token handed both to the devcloud (-access-token) and to every agent
// (ORVIX_ACCESS_TOKEN), so the two always agree.
constexpr char kToken[] = "agent-service-access-token";

// Each test gets its own scratch directory, a devcloud that plays the entity scenario and records
// every call to calls.jsonl, and a config.yaml that points the agent at that devcloud.
class AgentServiceTest : public ::testing::Test {
 protected:
  // The scenario is written before the devcloud starts because its path is passed to it; the
  // config is written afterwards because its addresses come from the running devcloud.
  void SetUp() override {
    s_.Write("scenario.yaml", testing::EntityScenario());
    // A failed start aborts SetUp here, so no test runs without a cloud.
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-scenario", s_.Path("scenario.yaml"), "-record",
                      s_.Path("calls.jsonl")}));
    // Every address the agent may use points at the devcloud or at a closed loopback port.
    s_.Write("w/config.yaml", cloud_.PlaintextAgentConfig());
  }

  // Runs the agent's start command with its work directory, pid file and log directory all under
  // the scratch directory, logging at debug level to stdout so AgentProcess captures the lines the
  // tests search for. `extra_env` is taken by value, so appending the token leaves the caller's
  // list untouched.
  void StartAgent(AgentProcess& agent, std::vector<std::string> extra_env = {},
                  const std::string& program = ORVIXCLIENT_BIN) {
    // AgentProcess::Start drops every inherited ORVIX_* variable, so the token reaches the agent
    // only through this entry.
    extra_env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    agent.Start(program,
                {"start", "-work-dir", s_.Path("w"), "-pid-file", s_.Path("w/orvixclient.pid"),
                 "-log-dir", s_.Path("w/log"), "-log-to-stdout", "-log-level", "debug"},
                s_.dir(), extra_env);
  }

  // The agent and a root-owned set-user-ID copy of the utility side by side in a directory of
  // their own, as a package installs them; returns the agent's path.
  std::string InstallPrograms() {
    namespace fs = std::filesystem;
    // Both programs go into a fresh bin directory because the agent looks for the utility beside
    // itself.
    fs::create_directories(s_.Path("bin"));
    fs::copy_file(ORVIXCLIENT_BIN, s_.Path("bin/orvixclient"));
    fs::copy_file(ORVIXCLIENT_UTIL_BIN, s_.Path("bin/orvixclient-util"));
    // Owner root and mode 04755 (set-user-ID plus rwxr-xr-x) need root to set, which is why the
    // only caller skips when not root.
    EXPECT_EQ(::chown(s_.Path("bin/orvixclient-util").c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod(s_.Path("bin/orvixclient-util").c_str(), 04755), 0);
    return s_.Path("bin/orvixclient");
  }

  // Searches everything the agent has printed since it started, so a single match at any time
  // counts; meant to be polled through Eventually.
  bool Logged(AgentProcess& agent, const std::string& text) {
    return agent.Output().find(text) != std::string::npos;
  }

  // Reads the devcloud's received messages and looks for one whose qv-vellum-content-type header
  // is exactly ["heartbeat"]. A failed request or a non-200 answer returns false, so Eventually
  // keeps polling.
  bool HeartbeatArrived() {
    auto res = cloud_.Control().Get("/sluice/messages");
    if (!res || res->status != 200) return false;
    for (const auto& m : nlohmann::json::parse(res->body)) {
      // A message without that header defaults to an empty array, which never matches.
      if (m["headers"].value("qv-vellum-content-type", nlohmann::json::array()) ==
          nlohmann::json::array({"heartbeat"})) {
        return true;
      }
    }
    return false;
  }

  // Members are destroyed in reverse order: agent_ is killed and awaited first, then the devcloud,
  // then the scratch directory.
  Scratch s_;
  DevCloudProcess cloud_;
  AgentProcess agent_;
};

// A new agent is started for each shutdown signal. The local agent_ shadows the member, so its
// destructor ends that agent at the end of every round.
TEST_F(AgentServiceTest, RegistersAppliesConfigurationSendsHeartbeatsAndStopsInOrder) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::error_code ec;
    // The previous round's result file is removed, so the wait below only passes once this agent
    // has written it. The error_code overload keeps a missing file on the first round from being
    // an error.
    std::filesystem::remove(s_.Path("w/sync_configuration_result.json"), ec);
    AgentProcess agent_;
    StartAgent(agent_);
    // The waits run in order: the identifier file, then the applied configuration, then a
    // heartbeat at the devcloud. On a timeout, the agent's output is printed.
    ASSERT_TRUE(Eventually([&] { return s_.Exists("w/orvixclientid"); })) << agent_.Output();
    ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }))
        << agent_.Output();
    ASSERT_TRUE(Eventually([&] { return HeartbeatArrived(); })) << agent_.Output();

    struct stat st {};
    ASSERT_EQ(::stat(s_.Path("w/orvixclientid").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, leaving only the permission bits to compare.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(s_.Read("w/orvixclientid").size(), 36u);
    // "entity-7" is the identifier the scenario written in SetUp hands out.
    EXPECT_THAT(s_.Read("w/sync_configuration_result.json"),
                HasSubstr("\"EntityID\": \"entity-7\""));
    EXPECT_TRUE(s_.Exists("w/orvixclient.pid"));

    agent_.Signal(sig);
    agent_.Signal(sig);  // a second signal during the shutdown changes nothing
    // Wait gives up after 20 s, so an agent that hangs in shutdown fails the Success check instead
    // of blocking the test.
    core::ExitStatus exit = agent_.Wait();
    EXPECT_TRUE(exit.Success()) << exit.Text() << "\n" << agent_.Output();
    EXPECT_FALSE(s_.Exists("w/orvixclient.pid"));
    std::string out = agent_.Output();
    // Each log line's position is used to check the order of the shutdown steps.
    size_t handling = out.find("Handling OS or internal shutdown signal");
    size_t closing = out.find("Closing the service...");
    size_t stopped = out.find("Orvix Client Service stopped");
    ASSERT_NE(handling, std::string::npos) << out;
    EXPECT_LT(handling, closing);
    EXPECT_LT(closing, stopped);
    EXPECT_LT(out.find("Stopping configuration service"),
              out.find("Stopping registration service"));
  }
  // The devcloud's record covers all three rounds, so at least one SyncConfiguration per round is
  // expected. A request without "revision" counts as "0".
  auto sync = cloud_.Calls("SyncConfiguration");
  ASSERT_GE(sync.size(), 3u);
  EXPECT_EQ(sync[0]["request"].value("revision", "0"), "0") << "every start begins at revision 0";
}

// The devcloud answers RegisterClient with NotFound. The agent is then expected to disable and
// stop its system service through the set-user-ID utility installed beside it, and still exit
// successfully.
TEST_F(AgentServiceTest, RegistrationRefusedForGoodDisablesAndStopsThroughTheUtility) {
  if (::geteuid() != 0) GTEST_SKIP() << "the utility must be owned by root";
  const std::string program = InstallPrograms();
  cloud_.Post("/fault", {{"method", "RegisterClient"}, {"code", "NotFound"}});
  StartAgent(agent_, {}, program);
  core::ExitStatus exit = agent_.Wait();
  std::string out = agent_.Output();
  EXPECT_TRUE(exit.Success()) << exit.Text() << "\n" << out;
  EXPECT_THAT(out, HasSubstr("Registration result channel closed"));
  EXPECT_THAT(out, HasSubstr("Disabling system service"));
  EXPECT_THAT(out, HasSubstr("Service stop requested"));
  EXPECT_THAT(out, HasSubstr("Closing the service..."));
  // The utility beside the agent really ran, once to disable and once to stop the service.
  EXPECT_THAT(out, Not(::testing::ContainsRegex("stat [^ ]*orvixclient-util"))) << out;
  // The utility's standard output is relayed into the agent's log under this key.
  EXPECT_THAT(out, HasSubstr("orvixclient-util=stdout")) << out;
  const std::string util_log = s_.Read("w/log/orvixclient-util.log");
  // Either the systemd-run variant or the init variant of each command is accepted.
  EXPECT_THAT(util_log, ::testing::ContainsRegex("cmd=(systemd-run|init)-disable")) << util_log;
  EXPECT_THAT(util_log, ::testing::ContainsRegex("cmd=(systemd-run|init)-stop")) << util_log;
}

// Each case must make the agent exit with code 1 before it contacts the cloud, and leave no pid
// file behind.
TEST_F(AgentServiceTest, StartFailuresEndWithTheErrorAndRemoveThePidFile) {
  // The original config is read once, so each case appends its extra text to it rather than to the
  // previous case's file.
  const std::string config = s_.Read("w/config.yaml");
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string config_extra;
    bool plugins_dir_is_a_file = false;
    const char* error;
  } cases[] = {
      {"bad variable",
       {"ORVIX_INITIAL_REGISTRATION_DELAY=bogus"},
       "",
       false,
       "new service: parse ORVIX_INITIAL_REGISTRATION_DELAY"},
      {"bad telemetry interval",
       {"ORVIX_TELEMETRY_INTERVAL=soon"},
       "",
       false,
       "new service: parse ORVIX_TELEMETRY_INTERVAL"},
      {"unusable TUF settings",
       {},
       "orvix-service:\n  tuf-base-url: ftp://127.0.0.1/tuf\n",
       false,
       "new service: could not create tuf downloader: invalid TUF base URL"},
      {"unwritable work directory",
       {},
       "",
       true,
       "new service: could not prepare the working directory: failed to create required "
       "directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_.Write("w/config.yaml", config + c.config_extra);
    // The plugins path is reset for every case, so a file left by one case cannot make a later
    // case fail.
    std::filesystem::remove_all(s_.Path("w/plugins"));
    // A regular file where the plugins directory belongs makes creating that directory fail.
    if (c.plugins_dir_is_a_file) s_.Write("w/plugins", "not a directory");
    AgentProcess agent;
    StartAgent(agent, c.env);
    core::ExitStatus exit = agent.Wait();
    std::string out = agent.Output();
    EXPECT_TRUE(exit.exited) << exit.Text() << "\n" << out;
    EXPECT_EQ(exit.code, 1) << out;
    EXPECT_THAT(out, HasSubstr("Failed to run command")) << out;
    EXPECT_THAT(out, HasSubstr(c.error)) << out;
    EXPECT_FALSE(s_.Exists("w/orvixclient.pid"));
    // The devcloud's record accumulates across cases, so an empty list after each case shows that
    // no case so far reached RegisterClient.
    EXPECT_TRUE(cloud_.Calls("RegisterClient").empty()) << "nothing reached the cloud";
  }
}

TEST_F(AgentServiceTest, TelemetryIntervalPacesTheStatusMetricAndThePipelineListens) {
  // The appended pipeline settings give a budget of 16 MiB (16777216 bytes), whose half, 8388608,
  // is expected as memory_limit below.
  s_.Write("w/config.yaml",
           s_.Read("w/config.yaml") + "  pipeline:\n    port: 14316\n    memory-budget-mib: 16\n");
  // A one-second telemetry interval and no registration delay make the first status metric come
  // quickly.
  StartAgent(agent_, {"ORVIX_TELEMETRY_INTERVAL=1s", "ORVIX_INITIAL_REGISTRATION_DELAY=0s"});
  ASSERT_TRUE(Eventually([&] {
    return Logged(agent_, "Sending the Orvix Client status as OTel metric");
  })) << agent_.Output();
  EXPECT_TRUE(Logged(agent_, "OTel pipeline created"));
  EXPECT_TRUE(Logged(agent_, "memory_limit=8388608")) << "half of the configured budget";
  EXPECT_TRUE(Listening(14316)) << "the pipeline's receiver";
  agent_.Signal(SIGTERM);
  core::ExitStatus exit = agent_.Wait();
  std::string out = agent_.Output();
  EXPECT_TRUE(exit.Success()) << exit.Text() << "\n" << out;
  EXPECT_LT(out.find("Handling OS or internal shutdown signal"),
            out.find("Orvix Client Service stopped"));
  // The receiver's port must be closed once the agent has stopped.
  EXPECT_FALSE(Listening(14316));
}

TEST_F(AgentServiceTest, NonPositiveIntervalsNeitherSpinNorStopTheAgent) {
  // A zero and a negative interval are appended under orvix-service. The agent must warn about
  // each field, keep running, and never log a sent heartbeat.
  s_.Write("w/config.yaml", s_.Read("w/config.yaml") +
                                "orvix-service:\n  get-config-interval: 0s\n"
                                "  heartbeat-interval: -1s\n");
  // The zero registration delay is expected to produce the "must be positive" message checked
  // below.
  StartAgent(agent_, {"ORVIX_INITIAL_REGISTRATION_DELAY=0s"});
  ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }))
      << agent_.Output();
  agent_.Signal(SIGTERM);
  core::ExitStatus exit = agent_.Wait();
  std::string out = agent_.Output();
  EXPECT_TRUE(exit.Success()) << exit.Text() << "\n" << out;
  EXPECT_THAT(out, HasSubstr("field=orvix-service.get-config-interval"));
  EXPECT_THAT(out, HasSubstr("field=orvix-service.heartbeat-interval"));
  EXPECT_THAT(out, HasSubstr("A registration delay must be positive"));
  EXPECT_THAT(out, Not(HasSubstr("Heartbeat sent"))) << "the heartbeat is switched off";
}

TEST_F(AgentServiceTest, RewritingThePersistedConfigurationKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  const std::string path = s_.Path("w/sync_configuration_result.json");
  // A result file with empty values is created beforehand, so the agent rewrites an existing file
  // rather than creating one.
  s_.Write("w/sync_configuration_result.json",
           "{\n  \"Revision\": 0,\n  \"AutoUpdateEnabled\": false,\n  \"DesiredPlugins\": null,\n"
           "  \"PluginInstances\": {},\n  \"LogLevel\": \"\",\n  \"EntityID\": \"\"\n}");
  // Giving the file to another owner with mode 0640 lets the checks below tell whether the rewrite
  // kept the owner while changing the mode.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  StartAgent(agent_);
  ASSERT_TRUE(Eventually([&] {
    return s_.Read("w/sync_configuration_result.json").find("entity-7") != std::string::npos;
  })) << agent_.Output();
  agent_.Signal(SIGTERM);
  EXPECT_TRUE(agent_.Wait().Success()) << agent_.Output();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The 07777 mask also keeps the set-user-ID, set-group-ID and sticky bits, so any of them would
  // fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the persisted configuration is private";
}

TEST_F(AgentServiceTest, StoredConfigurationAppliesBeforeTheCloudAnswers) {
  s_.Write(
      "w/sync_configuration_result.json",
      "{\n  \"Revision\": 3,\n  \"AutoUpdateEnabled\": false,\n  \"DesiredPlugins\": null,\n"
      "  \"PluginInstances\": {},\n  \"LogLevel\": \"\",\n  \"EntityID\": \"stored-entity\"\n}");
  // The first 50 SyncConfiguration calls fail with Unavailable, so a change logged with revision=3
  // can only come from the stored file.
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
  // The port is saved before stopping, so the replacement devcloud listens where config.yaml
  // already points.
  const int port = cloud_.grpc_port();
  cloud_.Stop();
  // With a short registration delay, the retry message appears quickly while the cloud is down.
  StartAgent(agent_, {"ORVIX_INITIAL_REGISTRATION_DELAY=200ms"});
  ASSERT_TRUE(Eventually([&] { return Logged(agent_, "backend failed, will retry"); }))
      << agent_.Output();
  // No identifier is written while registration cannot succeed.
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
    // The inner scope ends the first agent before the second one starts in the same work
    // directory.
    AgentProcess first;
    StartAgent(first);
    ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }))
        << first.Output();
    first.Signal(SIGKILL);
    // A SIGKILL ends the agent by signal, so its status is not Success.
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
  // Revision 1 is what the first agent persisted; the cloud's answers are held back by the fault.
  EXPECT_THAT(agent_.Output(), HasSubstr("revision=1"));
  ASSERT_TRUE(Eventually([&] { return Logged(agent_, "Client registration succeeded"); }))
      << agent_.Output();
  EXPECT_EQ(s_.Read("w/orvixclientid"), client_id);
  // The restarted agent says which client it is; a cloud issues a new identifier otherwise.
  auto registrations = cloud_.Calls("RegisterClient");
  // The first registration came from the first agent, which had no identifier; the last one must
  // carry the identifier read from disk.
  ASSERT_GE(registrations.size(), 2u);
  EXPECT_EQ(registrations[0]["request"]["registerClientReq"].value("clientIdOverride", ""), "");
  EXPECT_EQ(registrations.back()["request"]["registerClientReq"].value("clientIdOverride", ""),
            client_id);
  EXPECT_THAT(s_.Read("w/sync_configuration_result.json"), HasSubstr("\"EntityID\": \"entity-7\""));
  agent_.Signal(SIGTERM);
  EXPECT_TRUE(agent_.Wait().Success()) << agent_.Output();
  EXPECT_FALSE(s_.Exists("w/orvixclient.pid"));
}

TEST_F(AgentServiceTest, LocalConfigurationDrivesThePluginsAndIsReReadWhenItChanges) {
  // A local file naming a mysql integration must become the desired plugin fathom-mysql-metrics at
  // version *.
  s_.Write("w/local_config.yaml", "auto-update: true\nintegrations:\n  mysql:\n    - name: prod\n");
  AgentProcess agent_;
  StartAgent(agent_);
  ASSERT_TRUE(Eventually([&] {
    return agent_.Output().find("desired-plugins=\"[{ID:fathom-mysql-metrics Version:*}]\"") !=
           std::string::npos;
  })) << agent_.Output();
  // The cloud's entity identifier still arrives.
  ASSERT_TRUE(Eventually([&] { return s_.Exists("w/sync_configuration_result.json"); }));
  // Rewriting the file to name redis must make the running agent reload it and want the two redis
  // plugins.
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
