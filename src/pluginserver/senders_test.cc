#include "pluginserver/senders.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "log/capture.h"
#include "pluginserver/test_instances.h"
#include "sluice/messages.h"
#include "vellum/headers.h"
#include "vellum/translate.h"

namespace orvix::pluginserver {
namespace {

using namespace std::chrono_literals;
using Key = Senders::Key;
using testing::FakeInstances;

const Key kI1{*base::ComponentID::Parse("acme"), *base::InstanceID::Parse("i1")};

// A stream whose writes complete when the test says so.
class FakeWriter : public StreamWriter {
 public:
  void Write(const quorvane::orvixclient::plugins::GetMessagesResponse* msg) override {
    std::lock_guard lock(mu_);
    writes_.push_back(msg->message().payload());
    cv_.notify_all();
  }
  void Finish() override {
    std::lock_guard lock(mu_);
    ++finished_;
    cv_.notify_all();
  }
  // Until n writes have been started.
  bool WaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return writes_.size() >= n; });
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> writes_;
  int finished_ = 0;
};

std::shared_ptr<const Outgoing> Msg(std::string payload, const char* type = "data") {
  vellum::VellumMessage m;
  sluice::AppendDefaultHeaders(m.Headers, type);
  m.Message = vellum::Payload(std::move(payload));
  return Outgoing::From(m);
}

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

class SendersTest : public ::testing::Test {
 protected:
  explicit SendersTest(Limits limits = Small()) : senders_(instances_, limits) {}
  static Limits Small() {
    Limits l;
    l.max_waiting = 3;
    l.max_waiting_bytes = 2000;
    // The stream takes one message at a time: what waits is what these tests count.
    l.stream_backlog = 0;
    return l;
  }
  // A delivery on the fake clock, on a thread of its own.
  std::future<base::Status> Deliver(std::shared_ptr<const Outgoing> msg, const Key& key = kI1) {
    return std::async(std::launch::async, [this, msg = std::move(msg), key] {
      return senders_.Deliver(ctx_, msg, key);
    });
  }
  bool Waiting(size_t n) {
    return Eventually([&] { return senders_.Waiting(kI1).first == n; });
  }

  base::FakeClock clock_;  // attempts time out only when it is moved on
  base::Context ctx_ = base::Context::Background(clock_);
  FakeInstances instances_;
  Senders senders_;
};

TEST_F(SendersTest, APluginThatDoesNotTakeItsMessagesHoldsABoundedQueue) {
  log::LogCapture logs(log::Level::kInfo);
  FakeWriter w;
  ASSERT_TRUE(senders_.Open(kI1, &w, log::Logger()->WithField("plugin_id", "acme")));
  // The stream takes the first at once and then does not come back.
  ASSERT_TRUE(Deliver(Msg("m0")).get());
  std::vector<std::future<base::Status>> queued;
  for (size_t n = 1; n <= 3; ++n) {
    queued.push_back(Deliver(Msg("m" + std::to_string(n))));
    ASSERT_TRUE(Waiting(n)) << n;
  }
  const std::string full = "too many messages waiting for instance \"i1\" of plugin \"acme\"";
  for (int i = 0; i < 2; ++i) {
    base::Status s = Deliver(Msg("x")).get();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), full);
    EXPECT_EQ(s.error().RpcCode(), 8);  // ResourceExhausted
  }
  // The shutdown request always gets in.
  queued.push_back(Deliver(Msg("", vellum::kPluginShutdownRequest)));
  ASSERT_TRUE(Waiting(4));
  for (size_t n = 1; n <= 4; ++n) {
    senders_.WriteDone(&w, true);
    ASSERT_TRUE(w.WaitWrites(n + 1)) << n;
  }
  for (auto& f : queued) EXPECT_TRUE(f.get());
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"m0", "m1", "m2", "m3", ""}));
  const std::string text = logs.Text();
  const std::string warned = "Plugin instance is not taking its messages";
  ASSERT_NE(text.find(warned), std::string::npos) << text;
  EXPECT_EQ(text.find(warned, text.find(warned) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("waiting=3"), std::string::npos) << text;
  EXPECT_NE(text.find("Plugin instance is taking its messages again"), std::string::npos);
}

TEST_F(SendersTest, BytesAreBoundedTooButABiggerMessageMayWaitAlone) {
  FakeWriter w;
  ASSERT_TRUE(senders_.Open(kI1, &w, log::Logger()->WithField("plugin_id", "acme")));
  ASSERT_TRUE(Deliver(Msg("m0")).get());  // taken, not written yet
  auto alone = Deliver(Msg(std::string(5000, 'b')));
  ASSERT_TRUE(Waiting(1));
  base::Status s = Deliver(Msg("small")).get();
  ASSERT_FALSE(s);
  senders_.WriteDone(&w, true);
  ASSERT_TRUE(alone.get());
  // About 940 bytes each with their headers.
  auto a = Deliver(Msg(std::string(800, 'c')));
  ASSERT_TRUE(Waiting(1));
  auto b = Deliver(Msg(std::string(800, 'd')));
  ASSERT_TRUE(Waiting(2));
  EXPECT_FALSE(Deliver(Msg(std::string(800, 'e'))).get());  // would pass 2000 bytes
  senders_.WriteDone(&w, true);
  senders_.WriteDone(&w, true);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

// A stream with a backlog: deliveries are done as soon as the stream takes them, which it does
// behind its outstanding write up to the backlog; beyond it they wait as before.
class BacklogTest : public SendersTest {
 protected:
  BacklogTest() : SendersTest(WithBacklog()) {}
  static Limits WithBacklog() {
    Limits l = Small();
    l.stream_backlog = 2;
    l.stream_backlog_bytes = 2000;
    return l;
  }
};

TEST_F(BacklogTest, TheStreamTakesMessagesBehindItsWriteInOrder) {
  FakeWriter w;
  ASSERT_TRUE(senders_.Open(kI1, &w, log::Logger()->WithField("plugin_id", "acme")));
  for (const char* m : {"m0", "m1", "m2"}) ASSERT_TRUE(Deliver(Msg(m)).get()) << m;
  EXPECT_EQ(senders_.Waiting(kI1).first, 0u);
  auto m3 = Deliver(Msg("m3"));
  ASSERT_TRUE(Waiting(1));
  EXPECT_EQ(w.writes(), std::vector<std::string>{"m0"});
  // Each completed write starts the next at once and makes room for the one waiting.
  senders_.WriteDone(&w, true);
  EXPECT_TRUE(m3.get());
  EXPECT_EQ(senders_.Waiting(kI1).first, 0u);
  senders_.WriteDone(&w, true);
  senders_.WriteDone(&w, true);
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));

  // A message bigger than the backlog's bytes is taken alone; the next waits behind it.
  ASSERT_TRUE(Deliver(Msg(std::string(5000, 'b'))).get());
  auto small = Deliver(Msg("small"));
  ASSERT_TRUE(Waiting(1));
  senders_.WriteDone(&w, true);  // m3's write: the big one is written, the small one taken
  EXPECT_TRUE(small.get());

  // What the stream has taken is lost with it, as the message being written.
  senders_.WriteDone(&w, false);
  EXPECT_EQ(w.finished(), 1);
  EXPECT_TRUE(senders_.Connected().empty());
  EXPECT_EQ(w.writes().size(), 5u);
  EXPECT_EQ(w.writes().back(), std::string(5000, 'b'));
}

TEST_F(SendersTest, OneStreamServesAnotherWaitsAThirdIsRefused) {
  auto changes = senders_.Changes();
  FakeWriter first, second, third;
  ASSERT_TRUE(senders_.Open(kI1, &first, log::Logger()->WithField("n", 1)));
  ASSERT_TRUE(senders_.Open(kI1, &second, log::Logger()->WithField("n", 2)));
  base::Status refused = senders_.Open(kI1, &third, log::Logger()->WithField("n", 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().RpcCode(), 8);
  EXPECT_EQ(senders_.Connected().size(), 1u);
  EXPECT_TRUE(changes->TryReceive().has_value());

  ASSERT_TRUE(Deliver(Msg("a")).get());
  EXPECT_EQ(first.writes(), std::vector<std::string>{"a"});
  // The first goes away with its write outstanding: the second takes over at once, the first
  // is finished once its write has come back.
  senders_.Cancelled(&first);
  EXPECT_EQ(first.finished(), 0);
  senders_.WriteDone(&first, false);
  EXPECT_EQ(first.finished(), 1);
  ASSERT_TRUE(Deliver(Msg("b")).get());
  EXPECT_EQ(second.writes(), std::vector<std::string>{"b"});
  // Two changes (one gone, one come), one pending signal.
  EXPECT_TRUE(changes->TryReceive().has_value());
  EXPECT_FALSE(changes->TryReceive().has_value());

  // A waiting stream whose call ends is forgotten.
  FakeWriter fourth;
  ASSERT_TRUE(senders_.Open(kI1, &fourth, log::Logger()->WithField("n", 4)));
  senders_.Cancelled(&fourth);
  EXPECT_EQ(fourth.finished(), 1);
  senders_.Terminate(kI1);
  EXPECT_TRUE(senders_.Connected().empty());
}

TEST_F(SendersTest, TerminatingFailsWhatWaitsAndFinishesOnceTheWriteCompletes) {
  FakeWriter w;
  ASSERT_TRUE(senders_.Open(kI1, &w, log::Logger()->WithField("plugin_id", "acme")));
  ASSERT_TRUE(Deliver(Msg("m0")).get());
  auto waiting = Deliver(Msg("m1"));
  ASSERT_TRUE(Waiting(1));
  senders_.Terminate(kI1);
  EXPECT_EQ(w.finished(), 0);  // its write is still outstanding
  senders_.WriteDone(&w, true);
  EXPECT_EQ(w.finished(), 1);
  // The retries find no stream any more.
  while (waiting.wait_for(1ms) != std::future_status::ready) {
    if (clock_.BlockUntilWaiters(1, 100ms)) clock_.Advance(30s);
  }
  base::Status s = waiting.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "cannot send message to instance \"i1\" of the plugin \"acme\" because it is not "
            "connected");
  EXPECT_EQ(w.writes(), std::vector<std::string>{"m0"});
}

TEST_F(SendersTest, AFailedWriteEndsTheStream) {
  FakeWriter w;
  ASSERT_TRUE(senders_.Open(kI1, &w, log::Logger()->WithField("plugin_id", "acme")));
  ASSERT_TRUE(Deliver(Msg("m0")).get());
  senders_.WriteDone(&w, false);
  EXPECT_EQ(w.finished(), 1);
  EXPECT_TRUE(senders_.Connected().empty());
}

TEST_F(SendersTest, AnAttemptThatIsNotTakenInTimeIsWithdrawnAndRetried) {
  FakeWriter w;
  ASSERT_TRUE(senders_.Open(kI1, &w, log::Logger()->WithField("plugin_id", "acme")));
  ASSERT_TRUE(Deliver(Msg("m0")).get());
  auto late = Deliver(Msg("m1"));
  ASSERT_TRUE(Waiting(1));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(10s);  // the attempt gives up and withdraws its message
  ASSERT_TRUE(Eventually([&] { return senders_.Waiting(kI1).first == 0; }));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(1s);  // the pause before the retry
  ASSERT_TRUE(Waiting(1));
  senders_.WriteDone(&w, true);
  EXPECT_TRUE(late.get());
  EXPECT_EQ(w.writes(), (std::vector<std::string>{"m0", "m1"}));
}

TEST_F(SendersTest, StopEndsEveryStreamAndRefusesNewOnes) {
  FakeWriter a, b;
  ASSERT_TRUE(senders_.Open(kI1, &a, log::Logger()->WithField("n", 1)));
  ASSERT_TRUE(senders_.Open(kI1, &b, log::Logger()->WithField("n", 2)));
  senders_.Stop();
  EXPECT_EQ(a.finished(), 1);
  EXPECT_EQ(b.finished(), 1);
  FakeWriter c;
  EXPECT_FALSE(senders_.Open(kI1, &c, log::Logger()->WithField("n", 3)));
  EXPECT_FALSE(senders_.Changes()->TryReceive().has_value());
}

}  // namespace
}  // namespace orvix::pluginserver
