/*
 * Tests MessageHandler against one Fakes object that implements every collaborator and records
 * each call, in order, as a descriptive string. A canned failure is looked up by that same string,
 * so a test can make exactly one call with exactly one argument list fail. HandlerTest builds a
 * fresh handler over a scratch directory with captured logs, and Handle addresses the agent with
 * an empty instance by default, so most tests drive the agent's own commands. Assertions compare
 * the recorded call list, the captured log text and files written in the scratch directory.
 */
#include "mailbox/handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/test_support.h"
#include "core/util.h"
#include "log/capture.h"
#include "mailbox/messages/restart_plugin_instances.pb.h"
#include "orvix-client/messages/collect_logs.pb.h"
#include "vellum/headers.h"

namespace orvix::mailbox {
namespace {

namespace logspb = ::quorvane::orvixclient::messages;
namespace mbxpb = ::quorvane::orvix::mailbox::service::contract::internal::messages;

// An empty content type leaves the header out entirely, which is how a message without one is
// built.
vellum::VellumMessage Msg(const std::string& content_type, std::string payload = "") {
  vellum::VellumMessage msg;
  if (!content_type.empty()) msg.Headers.AppendValue(vellum::kContentType, content_type);
  msg.Message = vellum::Payload(std::move(payload));
  return msg;
}

// Every collaborator of the handler, recording the calls in order.
class Fakes final : public InternalMessageSender,
                    public servicectl::ServiceManager,
                    public Registerer,
                    public PluginsRuntimeManager,
                    public LogsCollector,
                    public LogsSender,
                    public SyncTrigger {
 public:
  std::vector<std::string> calls;
  std::map<std::string, base::Status> results;  // by call name; success when absent
  base::RecordingClientStatusSetter status;

  // The name is recorded before the lookup, so calls that are made to fail still show up in calls;
  // a missing entry means success.
  base::Status Result(const std::string& name) {
    calls.push_back(name);
    auto it = results.find(name);
    return it == results.end() ? base::Status() : it->second;
  }
  base::Status SendMessageToPlugin(const base::Context&, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance) override {
    return Result("deliver " + plugin.str() + "/" + instance.str() + " " + msg.Message.str());
  }
  base::Status Disable() override { return Result("disable"); }
  base::Status Restart() override { return Result("restart"); }
  base::Status Stop() override { return Result("stop"); }
  base::Status Register(const base::Context&) override { return Result("register"); }
  base::Status RestartPluginInstance(const base::ComponentID& plugin,
                                     const base::InstanceID& instance) override {
    return Result("restart " + plugin.str() + "/" + instance.str());
  }
  base::Status StopPluginsInstances() override { return Result("stop plugins"); }
  base::Status CollectLogs(const base::Context&, const std::string& out_file,
                           const std::vector<std::string>& args) override {
    std::string text = "collect " + out_file;
    for (const auto& a : args) text += " " + a;
    return Result(text);
  }
  base::Status SendLogs(const base::Context&, const std::string& id,
                        const std::string& path) override {
    return Result("send logs " + id + " " + path);
  }
  base::Status SendLogsLowDiskSpace(const base::Context&, const std::string& id) override {
    return Result("send low disk space " + id);
  }
  // This method returns nothing, so it records its name directly and cannot be made to fail.
  void TriggerConfigSynchronization() override { calls.push_back("sync"); }
};

class HandlerTest : public ::testing::Test {
 protected:
  // Each Handle call builds a new handler, but all of them share fakes_, so calls and status
  // events accumulate until a test clears them.
  MessageHandler Handler() {
    return MessageHandler(HandlerDeps{
        .internalMessageSender = &fakes_,
        .serviceManager = &fakes_,
        .registerer = &fakes_,
        .pluginsRuntimeManager = &fakes_,
        .logsCollector = &fakes_,
        .logsSender = &fakes_,
        .syncTrigger = &fakes_,
        .clientStatusSetter = [this] { return &fakes_.status; },
        .workDir = dir_.path(),
        .logDir = dir_.Sub("log"),
        .terminate = [this] { fakes_.calls.push_back("terminate"); },
        .logLevel = [] { return std::string("debug"); },
    });
  }
  // The instance string is parsed and dereferenced, so every value passed here, the default empty
  // one included, must be a valid instance ID.
  base::Status Handle(const vellum::VellumMessage& msg,
                      const base::ComponentID& plugin = base::AgentComponentID(),
                      const char* instance = "") {
    return Handler().HandleMessage(base::Context::Background(), msg, plugin,
                                   *base::InstanceID::Parse(instance));
  }

  log::LogCapture logs_;
  core::testing::ScratchDir dir_;
  Fakes fakes_;
};

// Fields left at their defaults stay empty strings, which the PLUGIN scope treats as an invalid
// plugin ID.
std::string CollectLogs(const std::string& id, logspb::LogsCollectionScope scope,
                        const std::string& plugin = "", const std::string& instance = "") {
  logspb::CollectLogsRequest req;
  req.set_identifier(id);
  req.set_scope(scope);
  req.set_scope_plugin_id(plugin);
  req.set_scope_plugin_instance_id(instance);
  return req.SerializeAsString();
}

// Each case checks the whole argument list: the common flags followed by that scope's tail, the
// identifier "req-1" as the outbox archive name, and then the send of that archive.
TEST_F(HandlerTest, CollectLogsRunsTheUtilityForEachScopeAndSendsTheArchive) {
  const std::string common =
      " -work-dir " + dir_.path() + " -log-dir " + dir_.Sub("log") + " -log-level debug -scope ";
  struct Case {
    logspb::LogsCollectionScope scope;
    std::string plugin, instance, args;
  };
  const std::vector<Case> cases = {
      {logspb::LOGS_COLLECTION_SCOPE_EVERYTHING, "", "", "all"},
      {logspb::LOGS_COLLECTION_SCOPE_ORVIX_CLIENT_ONLY, "", "", "client"},
      {logspb::LOGS_COLLECTION_SCOPE_PLUGIN, "acme.p", "", "plugin -plugin-id acme.p"},
      {logspb::LOGS_COLLECTION_SCOPE_PLUGIN_INSTANCE, "acme.p", "i1",
       "instance -instance-id i1 -plugin-id acme.p"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that every comparison sees exactly one collect call and one send
    // call.
    fakes_.calls.clear();
    ASSERT_TRUE(Handle(Msg("collect-logs", CollectLogs("req-1", c.scope, c.plugin, c.instance))));
    const std::string zip = dir_.path() + "/outbox/req-1.zip";
    EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"collect " + zip + common + c.args,
                                                      "send logs req-1 " + zip}))
        << c.args;
  }
}

// Every case still reports success, because agent commands never return their failures. Refusal
// shows only as an empty call list and the invalid-request log line.
TEST_F(HandlerTest, CollectLogsRefusesWhatCouldLeaveItsDirectories) {
  struct Case {
    std::string id, plugin, instance;
    logspb::LogsCollectionScope scope;
  };
  const auto kAll = logspb::LOGS_COLLECTION_SCOPE_EVERYTHING;
  const auto kInstance = logspb::LOGS_COLLECTION_SCOPE_PLUGIN_INSTANCE;
  // The first seven cases break the identifier rules; the rest pass a good identifier but an
  // unusable plugin or instance ID, including an empty plugin ID for plugin scope.
  const std::vector<Case> cases = {
      {"", "", "", kAll},
      {"../../x", "", "", kAll},
      {"a/b", "", "", kAll},
      {".", "", "", kAll},
      {"..", "", "", kAll},
      {std::string("a\0b", 3), "", "", kAll},
      {std::string(201, 'x'), "", "", kAll},
      {"ok", "../..", "", logspb::LOGS_COLLECTION_SCOPE_PLUGIN},
      {"ok", "", "", logspb::LOGS_COLLECTION_SCOPE_PLUGIN},
      {"ok", "acme.p", "../x", kInstance},
      {"ok", "acme.p", "a/b", kInstance},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Handle(Msg("collect-logs", CollectLogs(c.id, c.scope, c.plugin, c.instance))));
  }
  EXPECT_TRUE(fakes_.calls.empty());
  EXPECT_TRUE(logs_.Contains("Received invalid CollectLogsRequest"));
  EXPECT_TRUE(logs_.Contains("empty Identifier field"));
  // The longest identifier accepted.
  ASSERT_TRUE(Handle(Msg("collect-logs", CollectLogs(std::string(200, 'x'), kAll))));
  EXPECT_EQ(fakes_.calls.size(), 2u);
}

TEST_F(HandlerTest, CollectLogsEdgeCases) {
  // Scope UNSPECIFIED runs nothing.
  ASSERT_TRUE(
      Handle(Msg("collect-logs", CollectLogs("r", logspb::LOGS_COLLECTION_SCOPE_UNSPECIFIED))));
  EXPECT_TRUE(fakes_.calls.empty());
  EXPECT_TRUE(logs_.Contains("Logs collection scope of value 0 is not supported"));
  // Not a CollectLogsRequest.
  ASSERT_TRUE(Handle(Msg("collect-logs", "\xff\xff\xff")));
  EXPECT_TRUE(logs_.Contains("Cannot unmarshal CollectLogsRequest message"));
  EXPECT_TRUE(fakes_.calls.empty());

  // No room: the cloud is told so instead of getting an archive.
  const std::string zip = dir_.path() + "/outbox/r.zip";
  const std::string collect = "collect " + zip + " -work-dir " + dir_.path() + " -log-dir " +
                              dir_.Sub("log") + " -log-level debug -scope all";
  // The failure is keyed on the exact collect string and wrapped, showing that Error::Is sees
  // through Wrap.
  fakes_.results[collect] = core::ErrNotEnoughSpace().Wrap("collecting logs failed");
  ASSERT_TRUE(
      Handle(Msg("collect-logs", CollectLogs("r", logspb::LOGS_COLLECTION_SCOPE_EVERYTHING))));
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{collect, "send low disk space r"}));
  EXPECT_TRUE(logs_.Contains("Not enough disk space for the logs"));

  // Another failure sends nothing.
  fakes_.calls.clear();
  // A plain error that is not ErrNotEnoughSpace replaces the previous one, so only the collect
  // call is expected.
  fakes_.results[collect] = base::Error("collecting logs failed: exit status 1");
  ASSERT_TRUE(
      Handle(Msg("collect-logs", CollectLogs("r", logspb::LOGS_COLLECTION_SCOPE_EVERYTHING))));
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{collect}));
  EXPECT_TRUE(logs_.Contains("could not collect orvix client logs"));
}

TEST_F(HandlerTest, RestartPluginInstancesInOrder) {
  mbxpb::RestartPluginInstances req;
  auto add = [&](const std::string& plugin, const std::string& instance) {
    auto* e = req.add_plugin_instances();
    e->set_plugin_id(plugin);
    e->set_instance_id(instance);
  };
  // In order: a valid entry, an invalid plugin ID, an invalid instance ID, the agent itself, and a
  // plugin with an empty instance ID. The expected calls drop the two invalid entries and keep the
  // rest in order.
  add("acme.p", "i1");
  add("9bad", "i1");
  add("acme.p", "bad/instance");
  add("quorvane.orvixclient", "");
  add("acme.q", "");
  ASSERT_TRUE(Handle(Msg("restart-plugin-instances", req.SerializeAsString())));
  EXPECT_EQ(fakes_.calls,
            (std::vector<std::string>{"restart acme.p/i1", "restart", "restart acme.q/"}));
  // The agent restart succeeds, so restarting is set once and never cleared.
  EXPECT_EQ(fakes_.status.Events(), (std::vector<std::string>{"set restarting"}));
  EXPECT_TRUE(logs_.Contains("Invalid plugin id received in RestartPluginInstances message"));
  EXPECT_TRUE(logs_.Contains("Invalid instance id received in RestartPluginInstances message"));

  // A restart that fails leaves the agent running, so it is not "restarting".
  fakes_.calls.clear();
  // In the second pass both restarts fail; the plugin failure is only logged and the loop still
  // reaches every entry.
  fakes_.results["restart"] = base::Error("exit status 1");
  fakes_.results["restart acme.q/"] = base::Error("not running");
  ASSERT_TRUE(Handle(Msg("restart-plugin-instances", req.SerializeAsString())));
  // Status events accumulate across both passes. The first "set restarting" comes from the first
  // pass, and the later set is followed by a clear because the restart failed.
  EXPECT_EQ(fakes_.status.Events(),
            (std::vector<std::string>{"set restarting", "set restarting", "clear restarting"}));
  EXPECT_TRUE(logs_.Contains("Client restart failed"));
  EXPECT_TRUE(logs_.Contains("Plugin instance restart failed"));
}

TEST_F(HandlerTest, DeactivationDependsOnTheReregistration) {
  // The path where the handler is expected to write its flag inside the work directory.
  const std::string flag = dir_.path() + "/deactivation";
  // The cloud still knows this client: only the flag is written.
  ASSERT_TRUE(Handle(Msg("deactivate-client")));
  // A successful registration stops the procedure, yet the flag has already been written with its
  // exact 0644 mode.
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"register"}));
  EXPECT_EQ(core::testing::PermissionsOf(flag), 0644u);
  EXPECT_TRUE(logs_.Contains("skipping deactivation procedure"));
  const std::string first = core::testing::ReadFile(flag);
  EXPECT_EQ(first.rfind("Orvix client deactivation time: ", 0), 0u);

  // Another answer than NotFound changes nothing either; an existing flag stays as it is.
  fakes_.calls.clear();
  // The RPC code 14 is named "Unavailable" by the handler's table, which the log assertion below
  // relies on.
  fakes_.results["register"] = base::Error::Rpc(14, "rpc error: code = Unavailable desc = x");
  ASSERT_TRUE(Handle(Msg("deactivate-client")));
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"register"}));
  EXPECT_TRUE(logs_.Contains("Deactivated flag file exists"));
  EXPECT_TRUE(logs_.Contains("returned Unavailable status code instead of NotFound"));
  // The flag text is unchanged, showing that the exclusive create left the earlier file alone.
  EXPECT_EQ(core::testing::ReadFile(flag), first);

  // NotFound: stop the plugins, disable and stop the service; the service manager ends us.
  fakes_.calls.clear();
  fakes_.results["register"] = base::Error::Rpc(5, "rpc error: code = NotFound desc = gone");
  ASSERT_TRUE(Handle(Msg("deactivate-client")));
  // All steps succeed, so terminate is not called.
  EXPECT_EQ(fakes_.calls,
            (std::vector<std::string>{"register", "stop plugins", "disable", "stop"}));

  // A failed step: the agent shuts itself down.
  fakes_.calls.clear();
  // Disable fails, yet stop still runs, and terminate is called last because a step failed.
  fakes_.results["disable"] = base::Error("exit status 1");
  ASSERT_TRUE(Handle(Msg("deactivate-client")));
  EXPECT_EQ(fakes_.calls,
            (std::vector<std::string>{"register", "stop plugins", "disable", "stop", "terminate"}));
  EXPECT_TRUE(logs_.Contains("Failed to disable client service"));
}

TEST(DeactivationFlagTextTest, IsInRfc850Form) {
  ::setenv("TZ", "GMT", 1);
  ::tzset();
  // 1994-11-06 08:49:37 UTC
  auto t = std::chrono::system_clock::from_time_t(784111777);
  EXPECT_EQ(DeactivationFlagText(t),
            "Orvix client deactivation time: Sunday, 06-Nov-94 08:49:37 GMT \n");
}

TEST_F(HandlerTest, OtherMessages) {
  // The sync trigger is recorded directly, and the handler reports success.
  ASSERT_TRUE(Handle(Msg("sync-configuration")));
  EXPECT_EQ(fakes_.calls, (std::vector<std::string>{"sync"}));
  // An unknown agent content type is only logged, and the result is still success.
  ASSERT_TRUE(Handle(Msg("whatever")));
  EXPECT_TRUE(logs_.Contains("Message from mailbox discarded because of unknown content type"));
  // A plugin's message goes to its instance unchanged, whatever its content type.
  ASSERT_TRUE(Handle(Msg("collect-logs", "raw"), *base::ComponentID::Parse("acme.p"), "i1"));
  EXPECT_EQ(fakes_.calls.back(), "deliver acme.p/i1 raw");
  // A failed delivery is the one agent-side path whose error reaches the caller.
  fakes_.results["deliver acme.p/i2 raw"] = base::Error("no such instance");
  EXPECT_FALSE(Handle(Msg("custom", "raw"), *base::ComponentID::Parse("acme.p"), "i2"));
  // Without a content type nothing is done.
  fakes_.calls.clear();
  // The missing header is refused before any forwarding, so the plugin receives nothing.
  EXPECT_FALSE(Handle(Msg(""), *base::ComponentID::Parse("acme.p"), "i1"));
  EXPECT_TRUE(fakes_.calls.empty());
}

}  // namespace
}  // namespace orvix::mailbox
