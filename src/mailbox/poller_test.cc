/*
 * Drives Poller against fakes that record every poll, confirmation and handled message as a string
 * in one ordered event list. FakeClient answers each poll from a per-plugin script. Its event
 * reports the last acknowledged ID per instance that the broker hands it, so a poll event ending
 * in =3 shows message 3 was acknowledged. FakePlugins changes the healthy instances and signals
 * the change queue, and FakeHandler can hold a handled message until it is opened. Tests start the
 * poller, wait for the event that proves the outcome, then check counts, order and captured log
 * lines.
 */
#include "mailbox/poller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "log/capture.h"
#include "vellum/headers.h"

namespace orvix::mailbox {
namespace {

using S = MessageStatus;
using namespace std::chrono_literals;

base::ComponentID Plugin(const char* id) { return *base::ComponentID::Parse(id); }
base::InstanceID Inst(const char* id) { return *base::InstanceID::Parse(id); }
const base::ComponentID& Agent() { return base::AgentComponentID(); }

// An empty content type adds no header, which lets tests build Vellum messages that lack it.
std::string VellumBytes(const std::string& content_type, const std::string& payload) {
  vellum::VellumMessage msg;
  if (!content_type.empty()) msg.Headers.AppendValue(vellum::kContentType, content_type);
  msg.Message = vellum::Payload(payload);
  return vellum::Serialize(msg);
}

// Defaults to BEGIN+END, a message sent whole in one chunk.
Message Chunk(const base::ComponentID& plugin, const char* instance, uint64_t id,
              std::string payload, std::vector<S> statuses = {S::kBegin, S::kEnd}) {
  return Message{.PluginID = plugin,
                 .InstanceID = Inst(instance),
                 .Payload = std::move(payload),
                 .ID = id,
                 .Statuses = std::move(statuses)};
}

// What happened, in order, under one lock: polls with what they reported, confirmations and
// handled messages.
class World {
 public:
  // Wakes every WaitFor so it rechecks its event.
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (at most 10 s of real time) until the event has happened.
  bool WaitFor(const std::string& event) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return Count(event) > 0; });
  }
  // Reads without locking, so callers must hold mu_, as WaitFor's predicate does.
  int Count(const std::string& event) const {
    return static_cast<int>(std::count(events_.begin(), events_.end(), event));
  }
  int CountLocked(const std::string& event) const {
    std::lock_guard lock(mu_);
    return Count(event);
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> events_;
};

// A poll the fake mailbox answers: the messages streamed, then how the stream ends.
struct Poll {
  std::vector<Message> messages;
  // By default a scripted poll ends as a normal poll with no messages.
  base::Status end = ErrNoMessages();
};

class FakeClient final : public Client {
 public:
  explicit FakeClient(World& world) : world_(world) {}

  // Uses World's lock and condition variable so that a GetMessages already waiting sees the new
  // poll.
  void Script(const base::ComponentID& plugin, Poll poll) {
    std::lock_guard lock(world_.mu_);
    script_[plugin].push_back(std::move(poll));
    world_.cv_.notify_all();
  }

  // The report lists the broker's last message ID per instance, so the event shows what had been
  // acknowledged before this poll.
  base::Status GetMessages(const base::Context& ctx, MessageBroker& broker) override {
    std::string report = "poll " + broker.PluginID().str();
    const auto reported =
        broker.InstancesMeta().value_or(std::map<base::InstanceID, LastMessageMetadata>());
    for (const auto& [instance, meta] : reported) {
      report += " " + instance.str() + "=" + std::to_string(meta.ID);
    }
    world_.Add(report);
    Poll poll;
    {
      std::unique_lock lock(world_.mu_);
      auto& queue = script_[broker.PluginID()];
      // Like the mailbox, a poll with nothing to send ends after a while, and the next one
      // reports what was acknowledged meanwhile.
      if (!world_.cv_.wait_for(lock, ctx.token(), 20ms, [&] { return !queue.empty(); })) {
        // A cancelled context is reported as a cancelled poll, which the retry policy does not
        // retry.
        return ctx.Done() ? ErrLongPollingCanceled() : ErrNoMessages();
      }
      poll = std::move(queue.front());
      queue.pop_front();
    }
    for (auto& m : poll.messages) {
      // A message the broker rejects ends the stream as a cancelled poll.
      if (!broker.ProcessMessage(ctx, std::move(m))) return ErrLongPollingCanceled();
    }
    return poll.end;
  }

  base::Status Confirm(const base::Context&, const base::ComponentID& plugin,
                       const base::InstanceID& instance, uint64_t id) override {
    world_.Add("confirm " + plugin.str() + "/" + instance.str() + " " + std::to_string(id));
    return {};
  }

 private:
  World& world_;
  std::map<base::ComponentID, std::deque<Poll>> script_;
};

class FakeHandler final : public Handler {
 public:
  explicit FakeHandler(World& world) : world_(world) {}
  // The event is recorded before waiting at the gate, so a test can see that a message reached the
  // handler while the handler still holds it.
  base::Status HandleMessage(const base::Context&, const vellum::VellumMessage& msg,
                             const base::ComponentID& plugin,
                             const base::InstanceID& instance) override {
    world_.Add("handle " + plugin.str() + "/" + instance.str() + " " +
               msg.Headers.GetValue(vellum::kContentType).value_or("") + " " + msg.Message.str());
    std::unique_lock lock(gate_mu_);
    gate_cv_.wait(lock, [&] { return open_; });
    return {};
  }
  void Close() {
    std::lock_guard lock(gate_mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lock(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }

 private:
  World& world_;
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool open_ = true;
};

class FakePlugins final : public HealthyInstancesGetter, public ConnectedPluginsNotifier {
 public:
  HealthyInstancesMap HealthyInstances() override {
    std::lock_guard lock(mu_);
    return healthy_;
  }
  // Always the same queue, so each Set reaches the poller's trigger task.
  std::shared_ptr<base::Channel<bool>> Notify() override { return changes_; }
  void Set(HealthyInstancesMap healthy) {
    {
      std::lock_guard lock(mu_);
      healthy_ = std::move(healthy);
    }
    // Signalled after the lock is released. The poller re-reads the whole map on each trigger.
    changes_->Send(true);
  }

 private:
  std::mutex mu_;
  HealthyInstancesMap healthy_;
  std::shared_ptr<base::Channel<bool>> changes_ = std::make_shared<base::Channel<bool>>(1);
};

class PollerTest : public ::testing::Test {
 protected:
  // Opens the gate first, or a handler held by a test would keep Stop from joining the reading
  // task.
  ~PollerTest() override {
    handler_.Open();
    poller_.Stop();
  }
  void Start() { poller_.Start(ctx_); }

  log::LogCapture logs_{log::Level::kDebug};
  base::InstantClock clock_;
  base::Context ctx_ = base::Context::Background(clock_);
  World world_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>(world_);
  FakeHandler handler_{world_};
  FakePlugins plugins_;
  // Declared last, so it is destroyed first, while the fakes it refers to still exist.
  Poller poller_{client_, plugins_, plugins_, handler_};
};

// Message 3 arrives as three chunks: 5 bytes, 10 bytes and the rest. The first poll reports 0, the
// poll after reassembly reports 3, and the handler sees the whole payload once.
TEST_F(PollerTest, ChunkedMessageIsHandledOnceAndReportedAtTheNextPoll) {
  const std::string bytes = VellumBytes("sync-configuration", "0123456789");
  client_->Script(Agent(),
                  {.messages = {Chunk(Agent(), "", 3, bytes.substr(0, 5), {S::kBegin}),
                                Chunk(Agent(), "", 3, bytes.substr(5, 10), {S::kContinue}),
                                Chunk(Agent(), "", 3, bytes.substr(15), {S::kContinue, S::kEnd})}});
  Start();
  // The agent's instance ID prints empty, hence =3 with no name before it.
  ASSERT_TRUE(world_.WaitFor("poll quorvane.orvixclient =3"));
  EXPECT_EQ(world_.CountLocked("handle quorvane.orvixclient/ sync-configuration 0123456789"), 1);
  EXPECT_EQ(world_.Events().front(), "poll quorvane.orvixclient =0");
}

// Message 5 is END alone and dropped, 6 is valid and handled, 7 is whole but not Vellum, and 8 is
// Vellum with no content type. Acknowledgements go from 6 straight to 8, never 7.
TEST_F(PollerTest, BadChunksAreLoggedAndOnlyValidVellumIsAcknowledged) {
  client_->Script(Agent(),
                  {.messages = {Chunk(Agent(), "", 5, "end alone", {S::kEnd}),
                                Chunk(Agent(), "", 6, VellumBytes("sync-configuration", "")),
                                Chunk(Agent(), "", 7, "no header end")}});
  client_->Script(Agent(), {.messages = {Chunk(Agent(), "", 8, VellumBytes("", "x"))}});
  Start();
  ASSERT_TRUE(world_.WaitFor("poll quorvane.orvixclient =8"));
  // Only message 6 is handled, and message 7 (not Vellum) is never acknowledged.
  EXPECT_EQ(world_.CountLocked("handle quorvane.orvixclient/ sync-configuration "), 1);
  EXPECT_EQ(world_.CountLocked("poll quorvane.orvixclient =7"), 0);
  const auto events = world_.Events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("handle", 0) == 0; }),
            1);
  // A failed parse writes both of these log lines.
  EXPECT_TRUE(logs_.Contains("Failed to convert Sluice message to Vellum"));
  EXPECT_TRUE(logs_.Contains("Failed to convert message to Vellum"));
  // Message 8 is acknowledged before its header is looked at.
  for (int i = 0; i < 1000 && !logs_.Contains("discarded because of missing"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logs_.Contains(
      "Message from mailbox discarded because of missing qv-vellum-content-type header"));
}

// The second delivery of 20 is a duplicate within the same poller. The third reaches a replacement
// poller whose broker starts at 0, and the shared record of handled messages still keeps the
// handler count at one.
TEST_F(PollerTest, MessageSentAgainIsAcknowledgedNotHandledTwiceEvenByANewPluginPoller) {
  const auto p = Plugin("acme.plugin");
  plugins_.Set({{p, {Inst("a")}}});
  const std::string bytes = VellumBytes("custom", "payload");
  client_->Script(p, {.messages = {Chunk(p, "a", 20, bytes)}});
  // The acknowledgement was lost: the mailbox sends the message again.
  client_->Script(p, {.messages = {Chunk(p, "a", 20, bytes)}});
  Start();
  ASSERT_TRUE(world_.WaitFor("poll acme.plugin a=20"));
  // A second instance comes up: a new poller starts every instance at 0 and gets it once more.
  plugins_.Set({{p, {Inst("a"), Inst("b")}}});
  ASSERT_TRUE(world_.WaitFor("poll acme.plugin a=0 b=0"));
  client_->Script(p, {.messages = {Chunk(p, "a", 20, bytes)}});
  ASSERT_TRUE(world_.WaitFor("poll acme.plugin a=20 b=0"));
  EXPECT_EQ(world_.CountLocked("handle acme.plugin/a custom payload"), 1);
  EXPECT_TRUE(logs_.Contains("Plugin poller stop: instances changed (number)"));
}

// The first poll leaves a stray BEGIN for message 40 and ends with Unavailable, code 14, which is
// retried and logged. The resent BEGIN for 40 starts the message afresh, so only the two new
// chunks make up the handled payload.
TEST_F(PollerTest, BeginOfAMessageSentAgainAfterABrokenStreamStartsItAfresh) {
  const std::string bytes = VellumBytes("sync-configuration", "whole");
  client_->Script(Agent(),
                  {.messages = {Chunk(Agent(), "", 40, "stale bytes", {S::kBegin})},
                   .end = base::Error::Rpc(14, "rpc error: code = Unavailable desc = broken")});
  client_->Script(Agent(),
                  {.messages = {Chunk(Agent(), "", 40, bytes.substr(0, 4), {S::kBegin}),
                                Chunk(Agent(), "", 40, bytes.substr(4), {S::kContinue, S::kEnd})}});
  Start();
  ASSERT_TRUE(world_.WaitFor("poll quorvane.orvixclient =40"));
  EXPECT_EQ(world_.CountLocked("handle quorvane.orvixclient/ sync-configuration whole"), 1);
  EXPECT_TRUE(logs_.Contains("Failed to GetMessages"));
}

// Order is checked by position in the shared event list, which records the confirmation and the
// handling under one lock.
TEST_F(PollerTest, RestartOfTheAgentIsConfirmedBeforeItIsHandled) {
  client_->Script(
      Agent(), {.messages = {Chunk(Agent(), "", 30, VellumBytes("restart-plugin-instances", ""))}});
  Start();
  ASSERT_TRUE(world_.WaitFor("handle quorvane.orvixclient/ restart-plugin-instances "));
  const auto events = world_.Events();
  auto confirm = std::find(events.begin(), events.end(), "confirm quorvane.orvixclient/ 30");
  auto handle = std::find(events.begin(), events.end(),
                          "handle quorvane.orvixclient/ restart-plugin-instances ");
  EXPECT_LT(confirm, handle);
}

// Updates are counted by the Plugins changed debug line, since an order-only change leaves no
// other trace. Every set has two instances, so only a value change and a removal can stop the
// poller.
TEST_F(PollerTest, InstanceListChangingOnlyInOrderKeepsThePoller) {
  const auto p = Plugin("acme.plugin");
  plugins_.Set({{p, {Inst("a"), Inst("b")}}});
  Start();
  ASSERT_TRUE(world_.WaitFor("poll acme.plugin a=0 b=0"));
  auto updates = [&] {
    const std::string text = logs_.Text();
    size_t n = 0;
    for (size_t at = 0; (at = text.find("msg=\"Plugins changed\"", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  const size_t before = updates();
  plugins_.Set({{p, {Inst("b"), Inst("a")}}});
  // Waits up to about 10 s for the update to run.
  for (int i = 0; i < 1000 && updates() == before; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(updates(), before);
  EXPECT_FALSE(logs_.Contains("Plugin poller stop"));
  plugins_.Set({{p, {Inst("a"), Inst("c")}}});
  ASSERT_TRUE(world_.WaitFor("poll acme.plugin a=0 c=0"));
  // The agent's poller remains, and only the plugin's poller is stopped as down.
  plugins_.Set({});
  for (int i = 0; i < 1000 && !logs_.Contains("plugin down"); ++i)
    std::this_thread::sleep_for(10ms);
  const std::string text = logs_.Text();
  EXPECT_EQ(text.find("instances changed (number)"), std::string::npos);
  EXPECT_NE(text.find("Plugin poller stop: instances changed (value)"), std::string::npos);
  EXPECT_NE(text.find("Plugin poller stop: plugin down"), std::string::npos);
}

// NotFound, code 5, is not retried, so exactly one poll happens and the polling task ends with
// Poller failure.
TEST_F(PollerTest, NotFoundEndsThePluginsPolling) {
  client_->Script(Agent(), {.end = base::Error::Rpc(5, "rpc error: code = NotFound desc = gone")});
  Start();
  for (int i = 0; i < 1000 && !logs_.Contains("Poller done"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logs_.Contains("Poller failure"));
  EXPECT_FALSE(logs_.Contains("Failed to GetMessages"));
  EXPECT_EQ(world_.CountLocked("poll quorvane.orvixclient =0"), 1);
}

// With the gate closed, the first message blocks in the handler while Stop cancels the context.
// Once the gate opens, the reading task sees the cancellation and never handles the second
// message.
TEST_F(PollerTest, MessageTakenWhileStoppingIsNeitherHandledNorAcknowledged) {
  handler_.Close();
  client_->Script(Agent(), {.messages = {Chunk(Agent(), "", 1, VellumBytes("first", "")),
                                         Chunk(Agent(), "", 2, VellumBytes("second", ""))}});
  Start();
  ASSERT_TRUE(world_.WaitFor("handle quorvane.orvixclient/ first "));
  // Stop runs on its own thread because it blocks until the held handler returns.
  std::jthread stop([this] { poller_.Stop(); });
  // Let the stop cancel the poller while the handler still holds the first message.
  std::this_thread::sleep_for(50ms);
  handler_.Open();
  stop.join();
  EXPECT_EQ(world_.CountLocked("handle quorvane.orvixclient/ second "), 0);
}

TEST(PollerStopTest, StopBeforeStartOnlySaysSo) {
  log::LogCapture logs(log::Level::kDebug);
  World world;
  FakeHandler handler(world);
  FakePlugins plugins;
  Poller poller(std::make_shared<FakeClient>(world), plugins, plugins, handler);
  // Before Start no thread exists to join, so Stop only logs.
  poller.Stop();
  EXPECT_TRUE(logs.Contains("Mailbox poller not yet started, stop is a no-op"));
}

}  // namespace
}  // namespace orvix::mailbox
