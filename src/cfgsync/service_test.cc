/*
 * Tests Service and DeltaFromMetadata against FakeClient, a scripted ConfigurationClient that
 * records each SyncConfiguration call and replays queued Answers in order. Once the queue is empty
 * it echoes the requested revision with no records. Each Stream serves one Answer: Header may
 * block on the client's shared condition variable until Release or until the stream's context is
 * cancelled, and Next hands out the records, then the optional error, then the end. Deltas
 * collects what the handler receives. Loop timing runs on base::FakeClock, while the Wait helpers
 * bound their waits with ten seconds of real time, so a hung service fails a test instead of
 * stalling it.
 */
#include "cfgsync/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log/capture.h"

namespace orvix::cfgsync {
namespace {

using ::testing::HasSubstr;

// One scripted answer of the fake configuration stream.
struct Answer {
  std::optional<base::Error> call_error;    // SyncConfiguration fails
  std::optional<base::Error> header_error;  // Header fails
  Metadata md;
  std::vector<config::Record> records;
  std::optional<base::Error> recv_error;  // after the records
  bool block = false;                     // Header waits until released or cancelled
};

// Builds an answer carrying both required headers, the hash being "h" followed by the revision.
// For example, Revision(4) gives revision "4" and hash "h4"; no full header is set.
Answer Revision(int64_t rev, std::vector<config::Record> records = {}) {
  Answer a;
  a.md = {{kRevisionHeader, std::to_string(rev)}, {kRevisionHashHeader, "h" + std::to_string(rev)}};
  a.records = std::move(records);
  return a;
}

// One recorded SyncConfiguration request; calls_ keeps them in arrival order.
struct Call {
  int64_t revision;
  std::string plugin_id;
  std::string instance_id;
};

class FakeClient : public ConfigurationClient {
 public:
  void Script(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits (real time, bounded) until n calls have arrived.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    // Every SyncConfiguration call notifies cv_, so the predicate is rechecked on each arrival;
    // false means the real-time timeout ran out first.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }
  // Waits until n calls are blocked in Header.
  bool WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return blocked_ >= n; });
  }

  base::Result<std::unique_ptr<ConfigurationStream>> SyncConfiguration(
      const base::Context& ctx, int64_t revision, const std::string& plugin_id,
      const std::string& instance_id) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({revision, plugin_id, instance_id});
      if (!script_.empty()) {
        a = std::move(script_.front());
        script_.pop_front();
      } else {
        a = Revision(revision);
      }
      // Notifying while still holding the lock wakes WaitCalls waiters, which see the new call.
      cv_.notify_all();
    }
    // call_error fails before any stream exists, which is the "get configuration" stage of
    // GetConfigFromCluster.
    if (a.call_error) return *a.call_error;
    // The stream keeps a raw pointer to this client, so the client must outlive every stream it
    // handed out.
    return std::unique_ptr<ConfigurationStream>(std::make_unique<Stream>(this, ctx, std::move(a)));
  }

 private:
  class Stream : public ConfigurationStream {
   public:
    Stream(FakeClient* c, base::Context ctx, Answer a)
        : c_(c), ctx_(std::move(ctx)), a_(std::move(a)) {}
    base::Result<Metadata> Header() override {
      // Only blocking answers touch shared state; blocked_ counts callers parked here so
      // WaitBlocked can tell that a fetch is in flight.
      if (a_.block) {
        std::unique_lock lock(c_->mu_);
        c_->blocked_++;
        c_->cv_.notify_all();
        // The wait ends when Release sets released_ or when stop is requested on the context's
        // token. released_ is never reset, so after one Release every later blocking answer passes
        // straight through.
        c_->cv_.wait(lock, ctx_.token(), [&] { return c_->released_; });
        c_->blocked_--;
        // A cancelled context wins over a release and fails with the text of a cancelled RPC.
        if (ctx_.Done()) return base::Error("rpc error: code = Canceled desc = context canceled");
      }
      if (a_.header_error) return *a_.header_error;
      return a_.md;
    }
    base::Result<std::optional<config::Record>> Next() override {
      // Records come out in script order, one per call. After them, a scripted receive error takes
      // the place of the end marker; otherwise an empty optional signals the end.
      if (next_ < a_.records.size()) return std::optional<config::Record>(a_.records[next_++]);
      if (a_.recv_error) return *a_.recv_error;
      return std::optional<config::Record>();
    }

   private:
    FakeClient* c_;
    base::Context ctx_;
    Answer a_;
    size_t next_ = 0;
  };

  // mu_ guards script_, calls_, released_ and blocked_ for the client and all its streams; it is
  // mutable so that the const Calls can lock it.
  mutable std::mutex mu_;
  // condition_variable_any, because Stream::Header waits on it with a stop token.
  std::condition_variable_any cv_;
  std::deque<Answer> script_;
  std::vector<Call> calls_;
  bool released_ = false;
  int blocked_ = 0;
};

// Collects the deltas handed to the handler.
class Deltas {
 public:
  // The handler captures this. Tests therefore declare Deltas before the Service, so it is
  // destroyed after the Service stops calling it.
  DeltaHandler Handler() {
    return [this](const base::Context&, const config::Delta& d) {
      std::lock_guard lock(mu_);
      deltas_.push_back(d);
      cv_.notify_all();
    };
  }
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return deltas_.size() >= n; });
  }
  std::vector<config::Delta> Get() {
    std::lock_guard lock(mu_);
    return deltas_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<config::Delta> deltas_;
};

// Ticks happen only when a test advances the FakeClock by this much.
constexpr auto kInterval = std::chrono::minutes(15);

// Missing headers and unparsable revisions are refused. The full flag is set by the header's
// presence alone, even with the value "false". A revision one past the largest int64 reports the
// range error.
TEST(DeltaFromMetadataTest, HeadersTurnIntoTheDeltaOrAreRefused) {
  struct Case {
    std::string name;
    Metadata md;
    std::string error;  // empty: success
    int64_t revision = 0;
    bool full = false;
  };
  const std::string rev = kRevisionHeader, hash = kRevisionHashHeader, full = kFullHeader;
  std::vector<Case> cases = {
      {"plain", {{rev, "42"}, {hash, "abc"}}, "", 42, false},
      {"negative", {{rev, "-3"}, {hash, "abc"}}, "", -3, false},
      {"full with any value", {{rev, "7"}, {hash, "x"}, {full, "false"}}, "", 7, true},
      {"no revision", {{hash, "x"}}, "missing qv-orvixclient-plugin-config-revision header"},
      {"no hash", {{rev, "1"}}, "missing qv-orvixclient-plugin-config-revision-hash header"},
      {"not a number", {{rev, "12a"}, {hash, "x"}}, "parse configuration revision: "},
      {"empty", {{rev, ""}, {hash, "x"}}, "parse configuration revision: "},
      {"too large", {{rev, "9223372036854775808"}, {hash, "x"}}, "value out of range"},
  };
  for (const auto& c : cases) {
    auto d = DeltaFromMetadata(c.md);
    // Error texts are matched as substrings because the parse cause after the prefix is not fixed
    // here.
    if (c.error.empty()) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().Text();
      EXPECT_EQ(d->Revision, c.revision) << c.name;
      EXPECT_EQ(d->IsFull, c.full) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_THAT(d.error().Text(), HasSubstr(c.error)) << c.name;
    }
  }
}

// GetConfigFromCluster passes revision, plugin id and instance id through unchanged. It returns
// the answer's revision and hash with the records in stream order, and prefixes each failure with
// its stage: call, header, receive, delta.
TEST(GetConfigFromClusterTest, RecordsInOrderAndEachFailureWithItsContext) {
  auto client = std::make_shared<FakeClient>();
  Service svc(client);
  config::Record r1{.Key = "a", .Type = "t", .Payload = "p", .Revision = 3};
  config::Record r2{.Key = "b", .Type = "u", .Payload = "q", .Revision = 4};
  client->Script(Revision(4, {r1, r2}));
  auto ctx = base::Context::Background();
  auto plugin = base::ComponentID::Parse("fathom-mysql-metrics").value();
  auto d = svc.GetConfigFromCluster(ctx, plugin, "mysql-prod", 2);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Revision, 4);
  EXPECT_EQ(d->RevisionHash, "h4");
  EXPECT_EQ(d->Records, (std::vector<config::Record>{r1, r2}));
  ASSERT_EQ(client->Calls().size(), 1u);
  // The request carries the caller's revision 2 while the answer reports 4, so the returned
  // revision comes from the header, not the request.
  EXPECT_EQ(client->Calls()[0].revision, 2);
  EXPECT_EQ(client->Calls()[0].plugin_id, "fathom-mysql-metrics");
  EXPECT_EQ(client->Calls()[0].instance_id, "mysql-prod");

  Answer call_fails;
  call_fails.call_error = base::Error("boom");
  Answer header_fails = Revision(1);
  header_fails.header_error = base::Error("boom");
  Answer recv_fails = Revision(1, {r1});
  recv_fails.recv_error = base::Error("boom");
  Answer no_revision = Revision(1, {r1});
  // Erasing by key removes every revision entry of the multimap, leaving only the hash header.
  no_revision.md.erase(kRevisionHeader);
  struct Case {
    Answer answer;
    std::string error;
  };
  std::vector<Case> cases = {
      {call_fails, "get configuration: boom"},
      {header_fails, "get metadata: boom"},
      {recv_fails, "receive configuration: boom"},
      {no_revision, "create config delta: missing qv-orvixclient-plugin-config-revision header"},
  };
  // Each case scripts one answer and one fetch consumes it, so the queue is empty again before the
  // next case.
  for (auto& c : cases) {
    client->Script(c.answer);
    auto got = svc.GetConfigFromCluster(ctx, plugin, "", 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// The loop's first request uses revision 0 and the agent's own plugin id with an empty instance.
// Each later request carries the revision of the last handled delta, even one that had no records.
TEST(ServiceTest, FetchesAtOnceThenEveryIntervalWithTheLastRevision) {
  base::FakeClock clock;
  auto client = std::make_shared<FakeClient>();
  Deltas deltas;
  client->Script(Revision(5, {{.Key = "config", .Type = "EntityIdConfiguration", .Payload = "e"}}));
  client->Script(Revision(6));  // no records: still advances the revision
  Service svc(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
  svc.Start(ctx, kInterval, deltas.Handler());
  ASSERT_TRUE(deltas.Wait(1));
  // An advance made before the loop waits on the clock would be missed, so the test first blocks
  // until the ticker is a waiter.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kInterval);
  ASSERT_TRUE(deltas.Wait(2));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kInterval);
  // The third answer is unscripted, so only its call is awaited. Its revision, 6, shows that the
  // empty second delta still advanced the revision.
  ASSERT_TRUE(client->WaitCalls(3));
  svc.Stop();
  auto calls = client->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].revision, 0);
  EXPECT_EQ(calls[0].plugin_id, "quorvane.orvixclient");
  EXPECT_EQ(calls[0].instance_id, "");
  EXPECT_EQ(calls[1].revision, 5);
  EXPECT_EQ(calls[2].revision, 6);
  EXPECT_EQ(deltas.Get()[1].Records.size(), 0u);
  cancel();
}

// With a zero or negative interval the ticker never fires. The first fetch and one trigger make
// exactly two calls, advancing the clock adds none, and Stop returns.
TEST(ServiceTest, ANonPositiveIntervalFetchesOnTriggersOnlyAndStops) {
  for (base::Duration interval : {base::Duration::zero(), base::Duration(-kInterval)}) {
    base::FakeClock clock;
    auto client = std::make_shared<FakeClient>();
    Deltas deltas;
    Service svc(client);
    svc.Start(base::Context::Background(clock), interval, deltas.Handler());
    ASSERT_TRUE(deltas.Wait(1)) << "the first fetch happens at once";
    svc.TriggerConfigSynchronization();
    ASSERT_TRUE(deltas.Wait(2));
    clock.Advance(kInterval);
    svc.Stop();  // returned: the loop was not spinning on the interval
    EXPECT_EQ(client->Calls().size(), 2u);
  }
}

// The first answer blocks in Header, and the three triggers sent meanwhile fill the single trigger
// slot once. After release exactly one more fetch follows, asking for revision 1.
TEST(ServiceTest, TriggersDuringAFetchCauseExactlyOneMoreFetch) {
  base::FakeClock clock;
  auto client = std::make_shared<FakeClient>();
  Deltas deltas;
  Answer slow = Revision(1);
  slow.block = true;
  client->Script(slow);
  Service svc(client);
  svc.Start(base::Context::Background(clock), kInterval, deltas.Handler());
  ASSERT_TRUE(client->WaitBlocked(1));
  svc.TriggerConfigSynchronization();
  svc.TriggerConfigSynchronization();
  svc.TriggerConfigSynchronization();
  client->Release();
  ASSERT_TRUE(deltas.Wait(2));
  // Give a wrongly queued third fetch the chance to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  svc.Stop();
  EXPECT_EQ(client->Calls().size(), 2u);
  EXPECT_EQ(client->Calls()[1].revision, 1);
}

// A failing call is logged and leaves the revision at 0. The handler throws on revision 9; the
// throw is caught and logged, and the next request still asks for revision 0. A delta therefore
// counts only after its handler returns normally.
TEST(ServiceTest, FailedFetchAndFailingHandlerKeepTheLoopAndTheRevision) {
  base::FakeClock clock;
  log::LogCapture logs;
  auto client = std::make_shared<FakeClient>();
  Answer fails;
  fails.call_error = base::Error("unreachable");
  client->Script(fails);
  client->Script(Revision(9));
  client->Script(Revision(10));
  std::atomic<int> handled{0};
  Service svc(client);
  svc.Start(base::Context::Background(clock), kInterval,
            [&](const base::Context&, const config::Delta& d) {
              // handled counts every delivery, but only the first, revision 9, throws.
              if (handled++ == 0)
                throw std::runtime_error("handler broke at " + std::to_string(d.Revision));
            });
  ASSERT_TRUE(client->WaitCalls(1));
  svc.TriggerConfigSynchronization();
  ASSERT_TRUE(client->WaitCalls(2));
  svc.TriggerConfigSynchronization();
  ASSERT_TRUE(client->WaitCalls(3));
  svc.Stop();
  auto calls = client->Calls();
  EXPECT_EQ(calls[1].revision, 0) << "a failed fetch keeps the revision";
  EXPECT_EQ(calls[2].revision, 0) << "a failed handler does not advance the revision";
  EXPECT_TRUE(logs.Contains("Failed to get client configuration")) << logs.Text();
  EXPECT_TRUE(logs.Contains("Recovery from panic in config service: handler broke at 9"))
      << logs.Text();
}

// A plugin fetch blocked in Header, whose own context is never cancelled, still ends when Stop
// runs. Stop must therefore reach the context handed to SyncConfiguration. A Start after Stop only
// logs.
TEST(ServiceTest, StopCancelsAPluginFetchAndLaterStartDoesNothing) {
  base::FakeClock clock;
  log::LogCapture logs;
  auto client = std::make_shared<FakeClient>();
  Service svc(client);
  svc.Start(base::Context::Background(clock), kInterval, [](auto&, auto&) {});
  // Waiting for the loop's first call keeps the loop from taking the blocking answer scripted
  // next.
  ASSERT_TRUE(client->WaitCalls(1));
  Answer slow = Revision(1);
  slow.block = true;
  client->Script(slow);
  std::optional<base::Result<config::Delta>> got;
  std::thread plugin([&] {
    got = svc.GetConfigFromCluster(base::Context::Background(clock),
                                   base::ComponentID::Parse("fathom-redis-metrics").value(), "r-1",
                                   0);
  });
  ASSERT_TRUE(client->WaitBlocked(1));
  svc.Stop();
  plugin.join();
  // got is written on the plugin thread and read only after join.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got) << "the plugin's fetch ends with the service";
  EXPECT_TRUE(logs.Contains("Configuration service closed"));

  svc.Start(base::Context::Background(clock), kInterval, [](auto&, auto&) {});
  EXPECT_TRUE(logs.Contains(
      "Not starting the configuration service because the Orvix Client is during stop process"));
  // Two calls in all: the loop's first fetch and the plugin fetch; the refused Start adds none.
  EXPECT_EQ(client->Calls().size(), 2u);
}

}  // namespace
}  // namespace orvix::cfgsync
