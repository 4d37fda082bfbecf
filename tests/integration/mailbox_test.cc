// The agent's mailbox poller and handler against orvix-devcloud's mailbox: chunked messages,
// acknowledgements, lost acknowledgements, broken streams and bad input, over the real gRPC
// client. The plugin service and the rest of the agent are fakes that record what reached them.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "base/base64.h"
#include "core/files.h"
#include "grpcutil/connection.h"
#include "log/capture.h"
#include "mailbox/grpc/mbx_client_service.grpc.pb.h"
#include "mailbox/handler.h"
#include "mailbox/poller.h"
#include "tests/integration/cloud_token.h"
#include "tests/integration/devcloud_process.h"
#include "vellum/headers.h"

namespace orvix::mailbox {
namespace {

using namespace std::chrono_literals;
namespace pb = ::quorvane::orvix::mailbox::service::contract::internal;

// Everything that reached the agent's side, in order.
class Recorder {
 public:
  // Appends under the lock and wakes every waiter, so each pending WaitFor re-checks its predicate
  // against the grown list.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  // Blocks for at most 20 seconds, evaluating the predicate under the lock against the whole event
  // list; returns false if it still fails when time runs out.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return pred(events_); });
  }
  // Succeeds on at least n matches, so extra events never fail it; exact counts are checked
  // afterwards with CountOf.
  bool WaitForCount(const std::string& prefix, size_t n) {
    return WaitFor([&](const auto& events) { return Count(events, prefix) >= n; });
  }
  size_t CountOf(const std::string& prefix) {
    std::lock_guard lock(mu_);
    return Count(events_, prefix);
  }
  // rfind(prefix, 0) == 0 is a starts-with test, so "deliver acme.plugin/b" matches a delivery to
  // b whatever its size and hash, and "restart " would match both "restart agent" and "restart
  // acme.plugin/a".
  static size_t Count(const std::vector<std::string>& events, const std::string& prefix) {
    return std::count_if(events.begin(), events.end(),
                         [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// One fake stands in for every dependency of the handler and the poller; the calls the tests check
// record an event in the Recorder, and the others succeed without effect.
class Agent final : public InternalMessageSender,
                    public PluginsRuntimeManager,
                    public HealthyInstancesGetter,
                    public ConnectedPluginsNotifier,
                    public servicectl::ServiceManager,
                    public Registerer,
                    public LogsCollector,
                    public LogsSender,
                    public SyncTrigger {
 public:
  explicit Agent(Recorder& r) : r_(r) {}
  std::function<void()> on_restart;

  // Records plugin/instance, payload byte count and its SHA-256 hex, so a test can tell the
  // payload arrived whole without keeping it; the 4-byte payload "once" to a becomes "deliver
  // acme.plugin/a 4 <hash>".
  base::Status SendMessageToPlugin(const base::Context&, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance) override {
    r_.Add("deliver " + plugin.str() + "/" + instance.str() + " " +
           std::to_string(msg.Message.size()) + " " + core::Sha256Hex(msg.Message.view()));
    return {};
  }
  base::Status RestartPluginInstance(const base::ComponentID& p,
                                     const base::InstanceID& i) override {
    r_.Add("restart " + p.str() + "/" + i.str());
    return {};
  }
  base::Status StopPluginsInstances() override { return {}; }
  // Reports acme.plugin instances a and b as healthy; other.plugin is not in the map.
  HealthyInstancesMap HealthyInstances() override {
    return {{*base::ComponentID::Parse("acme.plugin"),
             {*base::InstanceID::Parse("a"), *base::InstanceID::Parse("b")}}};
  }
  // Returns the same one-slot channel on every call; the fake never writes to it.
  std::shared_ptr<base::Channel<bool>> Notify() override { return changes_; }
  base::Status Disable() override { return {}; }
  // on_restart runs before the event is recorded, so whatever it captures is taken before a waiter
  // on "restart agent" can wake.
  base::Status Restart() override {
    if (on_restart) on_restart();
    r_.Add("restart agent");
    return {};
  }
  base::Status Stop() override { return {}; }
  base::Status Register(const base::Context&) override { return {}; }
  base::Status CollectLogs(const base::Context&, const std::string&,
                           const std::vector<std::string>&) override {
    return {};
  }
  base::Status SendLogs(const base::Context&, const std::string&, const std::string&) override {
    return {};
  }
  base::Status SendLogsLowDiskSpace(const base::Context&, const std::string&) override {
    return {};
  }
  void TriggerConfigSynchronization() override { r_.Add("sync"); }

 private:
  Recorder& r_;
  std::shared_ptr<base::Channel<bool>> changes_ = std::make_shared<base::Channel<bool>>(1);
};

class MailboxIntegrationTest : public ::testing::Test {
 protected:
  // How long the devcloud holds a poll that has nothing to send.
  virtual const char* Hold() const { return "300ms"; }
  // The credentials object exists before dialing so the channel carries it, and the token is set
  // afterwards because registering with access token "T" needs that channel; every later call then
  // sends the token.
  void SetUp() override {
    cloud_.Start({"-access-token", "T", "-mailbox-hold", Hold()});
    creds_ = std::make_shared<grpcutil::BearerCredentials>();
    auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
    ASSERT_TRUE(channel);
    channel_ = *channel;
    creds_->SetToken(testing::RegisterForIdToken(channel_, "T"));
  }
  // The poller exists only if the test called StartPoller; the raw-stub test never does.
  void TearDown() override {
    if (poller_) poller_->Stop();
  }

  // handler_ is declared before poller_, so the poller, which is given *handler_, is destroyed
  // first and never outlives the handler it uses.
  void StartPoller() {
    handler_ = std::make_unique<MessageHandler>(HandlerDeps{
        .internalMessageSender = &agent_,
        .serviceManager = &agent_,
        .registerer = &agent_,
        .pluginsRuntimeManager = &agent_,
        .logsCollector = &agent_,
        .logsSender = &agent_,
        .syncTrigger = &agent_,
        .workDir = "/nonexistent",
        .logDir = "/nonexistent",
    });
    // agent_ is passed twice, once for each of the two agent-side roles the poller takes besides
    // the client and the handler.
    poller_ = std::make_unique<Poller>(NewGRPCClient(channel_), agent_, agent_, *handler_);
    poller_->Start(ctx_);
  }

  // Returns the id from the devcloud's JSON answer, or 0 when there was no answer; a non-200
  // status fails the test but execution goes on.
  uint64_t Enqueue(nlohmann::json body) {
    auto res = cloud_.Control().Post("/mailbox", body.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return res ? nlohmann::json::parse(res->body).value("id", uint64_t{0}) : 0;
  }
  nlohmann::json Mailbox() {
    auto res = cloud_.Control().Get("/mailbox");
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  // Waits until the devcloud holds nothing more for the host.
  bool WaitUntilAllAcknowledged() {
    // 400 checks 50 ms apart give about 20 seconds, the same limit as Recorder::WaitFor.
    for (int i = 0; i < 400; ++i) {
      if (Mailbox()["queued"].empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Declared first, so capture is in place before the devcloud and poller are built and outlives
  // them when members are destroyed.
  log::LogCapture logs_{log::Level::kDebug};
  testing::DevCloudProcess cloud_;
  std::shared_ptr<grpcutil::BearerCredentials> creds_;
  std::shared_ptr<grpc::Channel> channel_;
  base::Context ctx_ = base::Context::Background();
  Recorder recorder_;
  // Declared after recorder_ because members are initialised in order and the Agent binds a
  // reference to it.
  Agent agent_{recorder_};
  std::unique_ptr<MessageHandler> handler_;
  std::unique_ptr<Poller> poller_;
};

// Uses a raw stub instead of the poller, so the test alone decides which acknowledgements the
// devcloud sees.
TEST_F(MailboxIntegrationTest, DevcloudAppliesAcknowledgementsThenStreamsInOrderAndHolds) {
  Enqueue({{"plugin", "acme.plugin"},
           {"instance", "b"},
           {"content_type", "x"},
           {"payload-text", "second"}});
  Enqueue({{"plugin", "acme.plugin"},
           {"instance", "a"},
           {"content_type", "x"},
           {"payload-text", "0123456789"},
           {"chunk_size", 8}});
  // Not among the instances polled below, so it must stay queued.
  Enqueue({{"plugin", "other.plugin"},
           {"instance", "a"},
           {"content_type", "x"},
           {"payload-text", "not asked for"}});
  auto stub = pb::MailboxClientService::NewStub(channel_);
  // Polls acme.plugin a and b with the given last ids and records each chunk as
  // "id/instance/statuses", the statuses joined as digits; a single chunk that both begins and
  // ends reads "02".
  auto poll = [&](uint64_t last_a, uint64_t last_b) {
    pb::GetMessagesRequest req;
    for (auto [i, last] : {std::pair{"a", last_a}, {"b", last_b}}) {
      auto* e = req.add_plugins();
      e->set_plugin_id("acme.plugin");
      e->set_plugin_instance_id(i);
      e->set_last_received_message_id(last);
    }
    grpc::ClientContext ctx;
    auto reader = stub->GetMessagesForPlugin(&ctx, req);
    std::vector<std::string> got;
    pb::GetMessagesResponse resp;
    while (reader->Read(&resp)) {
      std::string statuses;
      for (int s : resp.statuses()) statuses += std::to_string(s);
      got.push_back(std::to_string(resp.message_id()) + "/" + resp.plugin_instance_id() + "/" +
                    statuses);
    }
    // A stream that sends nothing still has to end with an OK status.
    EXPECT_TRUE(reader->Finish().ok());
    return got;
  };
  // "\nx\n" headers of 30 bytes and the payload in chunks of 8: BEGIN, CONTINUE..., CONTINUE+END.
  auto first = poll(0, 0);
  // At least b's single chunk plus a's first and last chunks; the 40 bytes of headers and payload
  // make five 8-byte chunks.
  ASSERT_GE(first.size(), 3u);
  // b's message was enqueued first and has id 1, so it streams before a's id 2 although a is
  // listed first in the request.
  EXPECT_EQ(first.front(), "1/b/02");
  EXPECT_EQ(first[1], "2/a/0");
  EXPECT_EQ(first.back(), "2/a/12");
  // Message 1 of b acknowledged: only a's message is sent again.
  auto second = poll(0, 1);
  EXPECT_EQ(second.front(), "2/a/0");
  // Everything acknowledged: the poll holds, then ends with nothing.
  EXPECT_TRUE(poll(2, 1).empty());
  auto box = Mailbox();
  ASSERT_EQ(box["queued"].size(), 1u);
  EXPECT_EQ(box["queued"][0]["plugin"], "other.plugin");

  // Each body is malformed in its own way: no plugin, zero chunk size, invalid base64, an unknown
  // message type, truncated JSON; each must get 400.
  for (const char* bad :
       {R"({"instance": "a"})", R"({"plugin": "p", "chunk_size": 0})",
        R"({"plugin": "p", "raw_chunks": [{"data_base64": "%%%"}]})",
        R"({"plugin": "p", "message": "no.such.Message", "payload-json": {}})", "[1, 2"}) {
    auto res = cloud_.Control().Post("/mailbox", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
}

TEST_F(MailboxIntegrationTest, PluginMessagesReachTheirInstancesWhole) {
  StartPoller();
  const std::string small(1024, 's');
  // Each byte depends on its index and on its 4096-byte block, so a chunk lost, repeated or out of
  // order changes the hash.
  std::string large(1 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  Enqueue({{"plugin", "acme.plugin"},
           {"instance", "a"},
           {"content_type", "custom"},
           {"payload-text", small}});
  // 64 KiB chunks split the 1 MiB payload over at least 16 chunks.
  Enqueue({{"plugin", "acme.plugin"},
           {"instance", "b"},
           {"content_type", "custom"},
           {"payload-text", large},
           {"chunk_size", 64 * 1024}});
  // No payload: this message should reach TriggerConfigSynchronization and record "sync", not a
  // delivery.
  Enqueue({{"plugin", "quorvane.orvixclient"}, {"content_type", "sync-configuration"}});
  ASSERT_TRUE(recorder_.WaitForCount("deliver", 2));
  ASSERT_TRUE(recorder_.WaitForCount("sync", 1));
  // Exactly one delivery with the exact length and hash for each instance.
  EXPECT_EQ(recorder_.CountOf("deliver acme.plugin/a 1024 " + core::Sha256Hex(small)), 1u);
  EXPECT_EQ(recorder_.CountOf("deliver acme.plugin/b 1048576 " + core::Sha256Hex(large)), 1u);
  EXPECT_TRUE(WaitUntilAllAcknowledged());
}

// Polls that end at once when there is nothing to send, so that a fault armed now applies to a
// poll that begins after it, not to one already waiting.
class MailboxWithoutHoldTest : public MailboxIntegrationTest {
 protected:
  const char* Hold() const override { return "0s"; }
};

TEST_F(MailboxWithoutHoldTest, LostAcknowledgementsAndBrokenStreamsHandleEachMessageOnce) {
  const std::string method = "GetMessagesForPlugin";
  // Two polls serve without applying their acknowledgements and one fails before it could: the
  // message comes again and again, and is handled once.
  // The agent's own poller polls beside the plugin's: the faults are for the plugin's polls.
  const std::string plugin = "acme.plugin";
  // Faults are limited to acme.plugin's polls so the agent's own poller, which polls beside it,
  // does not use them up.
  cloud_.Post("/fault",
              {{"method", method}, {"plugin", plugin}, {"ignore_ack", true}, {"count", 2}});
  cloud_.Post("/fault", {{"method", method}, {"plugin", plugin}, {"code", "Unavailable"}});
  Enqueue({{"plugin", "acme.plugin"},
           {"instance", "a"},
           {"content_type", "custom"},
           {"payload-text", "once"}});
  // Started only now: empty polls before the message would use up the faults.
  StartPoller();
  ASSERT_TRUE(WaitUntilAllAcknowledged());
  auto box = Mailbox();
  int deliveries = 0;
  // The devcloud's delivery log shows id 1 sent at least twice, while the agent handled it once.
  for (const auto& d : box["deliveries"]) deliveries += d["id"] == 1 ? 1 : 0;
  EXPECT_GE(deliveries, 2) << box.dump();
  EXPECT_EQ(recorder_.CountOf("deliver acme.plugin/a 4 "), 1u);
  EXPECT_TRUE(logs_.Contains("acknowledged without handling it twice"));
  EXPECT_TRUE(logs_.Contains("Failed to GetMessages"));

  // A stream broken after two chunks: the message is sent again from its start.
  cloud_.Post("/fault", {{"method", method}, {"plugin", plugin}, {"drop_after_chunks", 2}});
  const std::string payload(100, 'c');
  Enqueue({{"plugin", "acme.plugin"},
           {"instance", "b"},
           {"content_type", "custom"},
           {"payload-text", payload},
           {"chunk_size", 30}});
  ASSERT_TRUE(recorder_.WaitForCount("deliver acme.plugin/b", 1));
  ASSERT_TRUE(WaitUntilAllAcknowledged());
  EXPECT_EQ(recorder_.CountOf("deliver acme.plugin/b 100 " + core::Sha256Hex(payload)), 1u);
  // Counting every delivery to b proves the broken first attempt never reached the plugin.
  EXPECT_EQ(recorder_.CountOf("deliver acme.plugin/b"), 1u);
}

TEST_F(MailboxIntegrationTest, BadInputIsLoggedAndPollingGoesOn) {
  StartPoller();
  // Enqueues one raw chunk with the given bytes and status names, bypassing the devcloud's own
  // framing.
  auto raw = [&](const std::string& data, std::vector<std::string> statuses) {
    nlohmann::json chunk = {{"data_base64", base::Base64Encode(data)}, {"statuses", statuses}};
    Enqueue({{"plugin", "quorvane.orvixclient"}, {"raw_chunks", nlohmann::json::array({chunk})}});
  };
  // Each raw chunk is broken differently: an end with no beginning, text that is not Vellum,
  // headers without a content type, undecodable bodies, and a continuation with no start.
  raw("qv-vellum-content-type:sync-configuration\n\n", {"END"});
  raw("not vellum at all", {"BEGIN", "END"});
  raw("qv-vellum-version:0.1\n\n", {"BEGIN", "END"});
  raw("qv-vellum-content-type:collect-logs\n\n\xff\xff", {"BEGIN", "END"});
  raw("qv-vellum-content-type:restart-plugin-instances\n\n\xff\xff", {"BEGIN", "END"});
  raw("qv-vellum-content-type:sync-configuration\n\n", {"CONTINUE", "END"});
  // Well-formed, but its unspecified scope has value 0, which the handler rejects and logs.
  Enqueue(
      {{"plugin", "quorvane.orvixclient"},
       {"content_type", "collect-logs"},
       {"message", "quorvane.orvixclient.messages.CollectLogsRequest"},
       {"payload-json", {{"identifier", "x"}, {"scope", "LOGS_COLLECTION_SCOPE_UNSPECIFIED"}}}});
  Enqueue({{"plugin", "quorvane.orvixclient"}, {"content_type", "sync-configuration"}});
  ASSERT_TRUE(recorder_.WaitForCount("sync", 1));
  EXPECT_EQ(recorder_.CountOf("sync"), 1u);
  for (const char* text :
       {"Failed to convert Sluice message to Vellum",
        "discarded because of missing qv-vellum-content-type header",
        "Cannot unmarshal CollectLogsRequest message",
        "Failed to unmarshal RestartPluginInstances message", "beginning was not received",
        "Logs collection scope of value 0 is not supported"}) {
    EXPECT_TRUE(logs_.Contains(text)) << text;
  }
  // Acknowledgements are cumulative: the later messages take the one that is not Vellum along.
  EXPECT_TRUE(WaitUntilAllAcknowledged()) << Mailbox().dump();
}

TEST_F(MailboxIntegrationTest, RestartOfTheAgentIsAcknowledgedBeforeItBegins) {
  // Starts at 99 so an on_restart that never ran cannot pass as an empty queue.
  std::atomic<size_t> queued_at_restart{99};
  // Reads the devcloud's queue at the moment the agent restart begins.
  agent_.on_restart = [&] { queued_at_restart = Mailbox()["queued"].size(); };
  StartPoller();
  // Asks to restart instance a of acme.plugin and, with no instance id, the agent itself.
  Enqueue({{"plugin", "quorvane.orvixclient"},
           {"content_type", "restart-plugin-instances"},
           {"message",
            "quorvane.orvix.mailbox.service.contract.internal.messages."
            "RestartPluginInstances"},
           {"payload-json",
            {{"plugin_instances",
              nlohmann::json::array({{{"plugin_id", "acme.plugin"}, {"instance_id", "a"}},
                                     {{"plugin_id", "quorvane.orvixclient"}}})}}}});
  ASSERT_TRUE(recorder_.WaitForCount("restart agent", 1));
  // An empty queue at restart means the message was acknowledged before the agent restart began.
  EXPECT_EQ(queued_at_restart.load(), 0u);
  // The plugin instance restart still happens exactly once.
  EXPECT_EQ(recorder_.CountOf("restart acme.plugin/a"), 1u);
}

}  // namespace
}  // namespace orvix::mailbox
