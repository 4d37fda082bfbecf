// The real orvixclient runs plugin instances: the sample plugin installed as a manifest, its
// instances desired by the devcloud's configuration; their health reaches the devcloud.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "tests/agent_files.h"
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

// A plugin of a scenario: its manifest runs the sample plugin (or `starter`) with `args`; the
// desired instances are (id, start) pairs.
struct PluginSpec {
  std::string id;
  std::vector<std::pair<std::string, bool>> instances;
  std::string args;     // YAML list items after --port, e.g. ", \"--streams=2\""
  std::string topics;   // subscribe-message-topics, e.g. "[news]"
  std::string starter;  // replaces the sample plugin's exe and args
};

bool Alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// The agent's log lines of one plugin instance's output event `event` (the sample plugin's
// and the Node peer's lines start with the event's name).
std::vector<std::string> EventLines(const std::string& out, const std::string& plugin,
                                    const std::string& instance, const std::string& event) {
  std::vector<std::string> lines;
  auto has_field = [](const std::string& line, const std::string& field) {
    for (size_t at = line.find(field); at != std::string::npos; at = line.find(field, at + 1)) {
      const size_t end = at + field.size();
      if ((at == 0 || line[at - 1] == ' ') && (end == line.size() || line[end] == ' ')) {
        return true;
      }
    }
    return false;
  };
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("msg=\"" + event + " ") == std::string::npos &&
        line.find("msg=\"" + event + "\"") == std::string::npos &&
        !has_field(line, "msg=" + event)) {
      continue;
    }
    if (has_field(line, "plugin_id=" + plugin) && has_field(line, "instance_id=" + instance)) {
      lines.push_back(line);
    }
  }
  return lines;
}

class AgentPluginsTest : public ::testing::Test {
 protected:
  static std::vector<PluginSpec> TwoSampleInstances() {
    return {{.id = "acme.sample", .instances = {{"a", true}, {"b", true}}}};
  }

  // Starts the devcloud with the plugins desired and `records` (YAML list items) beside them,
  // and installs the plugins' manifests into the agent's working directory.
  void Prepare(const std::vector<PluginSpec>& plugins, const std::string& records = "") {
    std::vector<testing::DesiredPlugin> desired;
    for (const auto& p : plugins) {
      desired.push_back({.id = p.id, .instances = p.instances});
      std::string starter = p.starter;
      if (starter.empty()) {
        starter = std::string("          exe: \"") + ORVIX_SAMPLE_PLUGIN_BIN +
                  "\"\n          args: [\"--port=$PLUGIN_SVC_PORT\"" + p.args + "]\n";
      }
      s_.Write("w/manifests/installed/" + p.id + "/1.0.0/manifest.yaml",
               "schema-version: \"1\"\nid: " + p.id + "\nversion: 1.0.0\n" +
                   (p.topics.empty() ? "" : "subscribe-message-topics: " + p.topics + "\n") +
                   "profiles:\n  - name: all\n    starters:\n      - executable:\n" + starter +
                   // The sample plugin reads an instance's flags file in its storage directory.
                   "          env: [PLUGIN_INSTANCE_STORAGE_DIR=$PLUGIN_INSTANCE_STORAGE_DIR]\n"
                   "          certificates: stdio\n"
                   "          watchdogs: [process, health]\n");
    }
    // Plugins ask for the entity id when they start.
    s_.Write("scenario.yaml", testing::Scenario(testing::DesiredPluginsRecords(desired) +
                                                testing::EntityRecord("e-1") + records));
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-scenario", s_.Path("scenario.yaml")}));
    s_.Write("w/config.yaml", cloud_.PlaintextAgentConfig() +
                                  // The plugins' events (one line each) show in the agent's output.
                                  "plugins:\n  log-output: true\n");
  }

  // Flags of one instance's next starts (the sample plugin's flags file).
  void InstanceFlags(const std::string& plugin, const std::string& instance,
                     const std::string& flags) {
    s_.Write("w/plugin-storage/" + plugin + "/" + instance + "/sample-plugin.flags", flags);
  }

  // "plugin/instance" -> its latest status at the devcloud.
  std::map<std::string, nlohmann::json> AllHealth() {
    std::map<std::string, nlohmann::json> out;
    auto res = cloud_.Control().Get("/plugins/health");
    if (!res || res->status != 200) return out;
    const nlohmann::json body = nlohmann::json::parse(res->body);
    for (const auto& i : body["instances"]) {
      out[i["plugin_id"].get<std::string>() + "/" + i["instance_id"].get<std::string>()] = i;
    }
    return out;
  }
  // The instances of acme.sample, by instance id.
  std::map<std::string, nlohmann::json> Health() {
    std::map<std::string, nlohmann::json> out;
    for (auto& [key, status] : AllHealth()) {
      if (key.starts_with("acme.sample/")) out[key.substr(12)] = status;
    }
    return out;
  }
  // The messages the devcloud's collector holds, of one content type.
  std::vector<nlohmann::json> Uploaded(const std::string& content_type) {
    std::vector<nlohmann::json> out;
    auto res = cloud_.Control().Get("/sluice/messages");
    if (!res || res->status != 200) return out;
    for (const auto& m : nlohmann::json::parse(res->body)) {
      const auto& type = m["headers"]["qv-vellum-content-type"];
      if (type.is_array() && !type.empty() && type[0] == content_type) out.push_back(m);
    }
    return out;
  }

  void StartAgent(AgentProcess& agent, const std::string& level = "debug") {
    agent.Start(ORVIXCLIENT_BIN,
                {"start", "-work-dir", s_.Path("w"), "-pid-file", s_.Path("w/orvixclient.pid"),
                 "-log-dir", s_.Path("w/log"), "-log-to-stdout", "-log-level", level},
                s_.dir(), {std::string("ORVIX_ACCESS_TOKEN=") + kToken});
  }

  // Waits (about a minute) until every one of `keys` ("plugin/instance") is reported with
  // its status code.
  bool HealthReported(const std::map<std::string, std::string>& want) {
    return EventuallyLong([&] {
      auto h = AllHealth();
      for (const auto& [key, code] : want) {
        if (!h.contains(key) || h[key]["status_code"] != code) return false;
      }
      return true;
    });
  }

  // Starts the agent and waits until both instances are reported healthy.
  void StartAgentWithHealthyInstances(AgentProcess& agent) {
    StartAgent(agent);
    // The first health poll comes 5 s after the start, the notification at most 10 s later.
    ASSERT_TRUE(
        HealthReported({{"acme.sample/a", "STATUS_CODE_OK"}, {"acme.sample/b", "STATUS_CODE_OK"}}))
        << agent.Output();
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
  ASSERT_NO_FATAL_FAILURE(Prepare(TwoSampleInstances()));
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
  ASSERT_NO_FATAL_FAILURE(Prepare(TwoSampleInstances()));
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

// A plugin that claims another's identity in its headers and call metadata stays itself: its
// upload, its health, its configuration and its messages are its own, and what is sent to the
// instance it claims never reaches it.
TEST_F(AgentPluginsTest, AnImpostorKeepsItsOwnIdentityEverywhere) {
  const std::string outbox = s_.Path("w/outbox/acme.liar");
  ASSERT_NO_FATAL_FAILURE(
      Prepare({{.id = "acme.sample", .instances = {{"a", true}, {"b", true}}},
               {.id = "acme.liar",
                .instances = {{"a", true}},
                .args = ", \"--claim-id=acme.sample/a\", \"--health-status=BROKEN\", "
                        "\"--send-to=acme.sample/b\", \"--send-file=" +
                        outbox + "/proof.txt\""}},
              "    - {component: acme.sample, instance: a, key: greeting, type: greeting, "
              "payload-text: for-sample}\n"
              "    - {component: acme.liar, instance: a, key: greeting, type: greeting, "
              "payload-text: for-liar}\n"));
  s_.Write("w/outbox/acme.liar/proof.txt", "written by the liar");
  AgentProcess agent;
  StartAgent(agent);

  // Health: each answer counts for the certificate's identity only.
  ASSERT_TRUE(HealthReported({{"acme.sample/a", "STATUS_CODE_OK"},
                              {"acme.sample/b", "STATUS_CODE_OK"},
                              {"acme.liar/a", "STATUS_CODE_BROKEN"}}))
      << agent.Output();
  auto h = AllHealth();
  EXPECT_NE(h["acme.liar/a"]["pid"], h["acme.sample/a"]["pid"]);

  // Its upload and its message to another plugin carry its own identity, once.
  ASSERT_TRUE(EventuallyLong([&] { return !Uploaded("sample-data").empty(); })) << agent.Output();
  const nlohmann::json up = Uploaded("sample-data").front();
  EXPECT_EQ(up["headers"]["qv-orvixclient-plugin-id"], nlohmann::json::array({"acme.liar"}))
      << up.dump();
  EXPECT_EQ(up["headers"]["qv-orvixclient-plugin-instance-id"], nlohmann::json::array({"a"}));
  ASSERT_TRUE(EventuallyLong([&] {
    return !EventLines(agent.Output(), "acme.sample", "b", "message content_type=sample-data")
                .empty();
  })) << agent.Output();
  for (const auto& line :
       EventLines(agent.Output(), "acme.sample", "b", "message content_type=sample-data")) {
    EXPECT_NE(line.find("from=acme.liar from_instance=a "), std::string::npos) << line;
  }

  // Its configuration is its own.
  auto config = EventLines(agent.Output(), "acme.liar", "a", "configuration");
  ASSERT_FALSE(config.empty()) << agent.Output();
  EXPECT_NE(config[0].find("records=1 "), std::string::npos) << config[0];
  EXPECT_NE(config[0].find("greeting=for-liar"), std::string::npos) << config[0];
  auto theirs = EventLines(agent.Output(), "acme.sample", "a", "configuration");
  ASSERT_FALSE(theirs.empty()) << agent.Output();
  EXPECT_NE(theirs[0].find("greeting=for-sample"), std::string::npos) << theirs[0];

  // A cloud message for the claimed instance reaches that instance only.
  cloud_.Post("/mailbox", {{"plugin", "acme.sample"},
                           {"instance", "a"},
                           {"content_type", "acme-greeting"},
                           {"payload-text", "for a only"}});
  EXPECT_TRUE(EventuallyLong([&] {
    return !EventLines(agent.Output(), "acme.sample", "a", "message content_type=acme-greeting")
                .empty();
  })) << agent.Output();
  EXPECT_TRUE(
      EventLines(agent.Output(), "acme.liar", "a", "message content_type=acme-greeting").empty());

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
}

// A file to upload must be a regular file really below the sender's own outbox: every escape
// is refused with its reason before anything is opened, and only the honest file is uploaded
// (and then removed).
TEST_F(AgentPluginsTest, OutboxEscapesAreRefusedAndNothingIsReadOrRemoved) {
  const std::string work = s_.Path("w");
  const std::string outbox = work + "/outbox/acme.sender";
  const std::string outside = " lives outside of the allowed outbox " + outbox + ", rejecting send";
  struct Case {
    std::string instance;
    std::string path;
    std::string error;  // empty: uploaded
  } cases[] = {
      {"honest", outbox + "/report.txt", ""},
      {"climb", outbox + "/../../secret", "file " + outbox + "/../../secret" + outside},
      {"link", outbox + "/link", "file " + outbox + "/link" + outside},
      {"foreign", work + "/outbox/acme.other/theirs",
       "file " + work + "/outbox/acme.other/theirs" + outside},
      {"sibling", outbox + "-evil/x", "file " + outbox + "-evil/x" + outside},
      {"elsewhere", s_.Path("elsewhere"), "file " + s_.Path("elsewhere") + outside},
      {"outbox", outbox, "file " + outbox + outside},
      {"fifo", outbox + "/fifo", "file " + outbox + "/fifo is not a regular file, rejecting send"},
  };
  PluginSpec sender{.id = "acme.sender"};
  for (const auto& c : cases) sender.instances.emplace_back(c.instance, true);
  ASSERT_NO_FATAL_FAILURE(Prepare({sender}));
  for (const auto& c : cases) InstanceFlags("acme.sender", c.instance, "--send-file=" + c.path);
  s_.Write("w/outbox/acme.sender/report.txt", "honest report");
  s_.Write("w/secret", "secret");
  s_.Write("w/outbox/acme.other/theirs", "theirs");
  s_.Write("w/outbox/acme.sender-evil/x", "sibling");
  s_.Write("elsewhere", "elsewhere");
  ASSERT_EQ(::symlink((work + "/secret").c_str(), (outbox + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((outbox + "/fifo").c_str(), 0600), 0);

  AgentProcess agent;
  StartAgent(agent);
  for (const auto& c : cases) {
    const std::string event = c.error.empty() ? "sent-file" : "sent-file-failed";
    EXPECT_TRUE(EventuallyLong([&] {
      return !EventLines(agent.Output(), "acme.sender", c.instance, event).empty();
    })) << c.instance
        << "\n"
        << agent.Output();
    if (c.error.empty()) continue;
    auto lines = EventLines(agent.Output(), "acme.sender", c.instance, event);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("code=2 error=\\\"" + c.error + "\\\""), std::string::npos)
        << c.instance << ": " << lines[0];
  }
  ASSERT_TRUE(EventuallyLong([&] { return !Uploaded("sample-data").empty(); })) << agent.Output();
  auto uploads = Uploaded("sample-data");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["headers"]["qv-orvixclient-plugin-instance-id"],
            nlohmann::json::array({"honest"}));

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
  EXPECT_EQ(Uploaded("sample-data").size(), 1u);
  EXPECT_EQ(s_.Read("w/secret"), "secret");
  struct stat st;
  ASSERT_EQ(::stat((outbox + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  for (const char* kept : {"/outbox/acme.other/theirs", "/outbox/acme.sender-evil/x"}) {
    EXPECT_TRUE(std::filesystem::exists(work + kept)) << kept;
  }
  EXPECT_TRUE(std::filesystem::exists(s_.Path("elsewhere")));
  EXPECT_TRUE(std::filesystem::is_symlink(outbox + "/link"));
  EXPECT_FALSE(std::filesystem::exists(outbox + "/report.txt"));
}

// Pids of the plugin processes the agent started ("started pid=N" events).
std::vector<int64_t> StartedPids(const std::string& out) {
  std::vector<int64_t> pids;
  for (size_t at = out.find("msg=\"started pid="); at != std::string::npos;
       at = out.find("msg=\"started pid=", at + 1)) {
    pids.push_back(std::atoll(out.c_str() + at + 17));
  }
  return pids;
}

// Misbehaving plugins next to well-behaved ones: a topic subscriber that is desired stopped
// and one that keeps crashing, an instance that opens three message streams, and one that
// never reads while another plugin floods it. The others keep taking their messages and
// answering health checks; the flooding sender is told at once when too much waits; SIGTERM
// still ends the agent and every plugin.
TEST_F(AgentPluginsTest, MisbehavingPluginsLeaveTheOthersUnaffected) {
  ASSERT_NO_FATAL_FAILURE(Prepare({
      {.id = "acme.news",
       .instances = {{"live", true}, {"off", false}, {"down", true}, {"two", true}},
       .topics = "[news]"},
      {.id = "acme.deaf", .instances = {{"deaf", true}}},
      {.id = "acme.pusher", .instances = {{"topic", true}, {"flood", true}}},
  }));
  InstanceFlags("acme.news", "down", "--crash-at-start");
  InstanceFlags("acme.news", "two", "--streams=3");
  InstanceFlags("acme.deaf", "deaf", "--read-delay=never");
  InstanceFlags("acme.pusher", "topic",
                "--send-topic=news --send-type=news-item --send-count=0 --send-every=1s");
  // More at once than may wait for one instance.
  InstanceFlags("acme.pusher", "flood",
                "--send-to=acme.deaf/deaf --send-type=flood --send-size=16384 --send-parallel=80 "
                "--send-count=0 --send-every=200ms");
  AgentProcess agent;
  // At debug level the flood's deliveries would write a line each.
  StartAgent(agent, "info");

  // The flood fills what may wait for the deaf instance; beyond, its sends fail at once.
  auto refused = [&] {
    for (const auto& line :
         EventLines(agent.Output(), "acme.pusher", "flood", "sent-to-plugin-failed")) {
      if (line.find("code=8 ") != std::string::npos &&
          line.find("too many messages waiting for instance") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(EventuallyLong(refused)) << agent.Output();
  EXPECT_NE(agent.Output().find("Plugin instance is not taking its messages"), std::string::npos);

  // Meanwhile the others answer their health checks and take the cloud's and the topic's
  // messages.
  EXPECT_TRUE(HealthReported({{"acme.news/live", "STATUS_CODE_OK"},
                              {"acme.news/two", "STATUS_CODE_OK"},
                              {"acme.news/off", "STATUS_CODE_STOPPED"},
                              {"acme.pusher/flood", "STATUS_CODE_OK"},
                              {"acme.pusher/topic", "STATUS_CODE_OK"}}))
      << agent.Output();
  cloud_.Post("/mailbox", {{"plugin", "acme.news"},
                           {"instance", "live"},
                           {"content_type", "acme-greeting"},
                           {"payload-text", "still there?"}});
  EXPECT_TRUE(EventuallyLong([&] {
    return !EventLines(agent.Output(), "acme.news", "live", "message content_type=acme-greeting")
                .empty();
  })) << agent.Output();
  for (const char* instance : {"live", "two"}) {
    EXPECT_TRUE(EventuallyLong([&] {
      return !EventLines(agent.Output(), "acme.news", instance, "message content_type=news-item")
                  .empty();
    })) << instance
        << "\n"
        << agent.Output();
    EXPECT_TRUE(EventLines(agent.Output(), "acme.news", instance, "health-answer-failed").empty())
        << instance;
  }
  // The instance desired stopped never runs; the crashing one fails the topic's sends (they
  // keep being retried for it) rather than report them delivered.
  EXPECT_TRUE(EventLines(agent.Output(), "acme.news", "off", "started").empty());
  EXPECT_TRUE(EventuallyLong([&] {
    return !EventLines(agent.Output(), "acme.pusher", "topic", "sent-to-topic-failed").empty();
  })) << agent.Output();
  EXPECT_TRUE(EventLines(agent.Output(), "acme.pusher", "topic", "sent-to-topic").empty())
      << agent.Output();
  // Of three streams of one instance one serves, one waits and the third is refused.
  bool third_refused = false;
  for (const auto& line : EventLines(agent.Output(), "acme.news", "two", "stream-closed")) {
    third_refused = third_refused || line.find("code=8 ") != std::string::npos;
  }
  EXPECT_TRUE(third_refused) << agent.Output();

  const std::vector<int64_t> pids = StartedPids(agent.Output());
  EXPECT_GE(pids.size(), 6u);
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
  for (int64_t pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
}

// The Node peer (node's TLS and @grpc/grpc-js) as a plugin of the real agent, beside the
// sample plugin: its certificate works, its health answers reach the devcloud, the cloud's
// and another plugin's messages reach it, and SIGTERM ends it with the agent.
TEST_F(AgentPluginsTest, TheNodePeerIsAPluginLikeAnyOther) {
  ASSERT_TRUE(orvix::testing::NodePeersAvailable({"@grpc/grpc-js", "@grpc/proto-loader"}));
  auto node = core::LookPath("node");
  ASSERT_TRUE(node.has_value());
  ASSERT_NO_FATAL_FAILURE(Prepare({
      {.id = "acme.sample", .instances = {{"a", true}}},
      {.id = "acme.node",
       .instances = {{"n1", true}},
       .starter =
           "          exe: \"" + *node + "\"\n          args: [\"" + orvix::testing::kPeerDir +
           "/plugin-peer.mjs\", \"--port=$PLUGIN_SVC_PORT\", \"--health-status=WARNING\"]\n"},
  }));
  InstanceFlags("acme.sample", "a",
                "--send-to=acme.node/n1 --send-type=from-sample --send-count=0 --send-every=2s");
  AgentProcess agent;
  StartAgent(agent);
  ASSERT_TRUE(HealthReported(
      {{"acme.sample/a", "STATUS_CODE_OK"}, {"acme.node/n1", "STATUS_CODE_WARNING"}}))
      << agent.Output();
  const int64_t pid = AllHealth()["acme.node/n1"]["pid"];
  EXPECT_TRUE(Alive(pid));

  cloud_.Post("/mailbox", {{"plugin", "acme.node"},
                           {"instance", "n1"},
                           {"content_type", "acme-greeting"},
                           {"payload-text", "hello node"}});
  for (const char* type : {"acme-greeting", "from-sample"}) {
    EXPECT_TRUE(EventuallyLong([&] {
      return !EventLines(agent.Output(), "acme.node", "n1",
                         std::string("message content_type=") + type)
                  .empty();
    })) << type
        << "\n"
        << agent.Output();
  }
  EXPECT_FALSE(EventLines(agent.Output(), "acme.sample", "a", "sent-to-plugin").empty());

  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
  EXPECT_FALSE(Alive(pid));
}

}  // namespace
}  // namespace orvix
