/*
 * Tests the /proc/net/dev parser, the directory sizer, the /proc-based process provider and the
 * Service's agent and per-instance reports. FakeProc writes a scratch /proc tree whose figures
 * each test sets. RecordingSender decodes every sent message as a metrics export request and lets
 * a test block until a given count has arrived. FakeProvider returns fixed memory and disk
 * figures, plus CPU and network values that the test changes under a mutex while sender threads
 * read them. The Service tests run on a FakeClock, so the senders tick only when the test advances
 * it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/test_support.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "telemetry/process_metrics.h"
#include "telemetry/service.h"

namespace orvix::telemetry {
namespace {

namespace fs = std::filesystem;
using ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The interface name comes first. `in` is the first receive figure and `out` is the ninth figure
// overall, the first transmit one. Packet counts are fixed at 10 and 20 so that the parser has to
// pick by position.
std::string NetDevLine(const std::string& name, uint64_t in, uint64_t out) {
  // The interface name, then 8 receive and 8 transmit figures.
  return "  " + name + ": " + std::to_string(in) + " 10 0 0 0 0 0 0 " + std::to_string(out) +
         " 20 0 0 0 0 0 0\n";
}

// Expected sums: received 10 + 1 = 11 and sent 20 + 2 = 22. Loopback's 1000 is left out. Header
// lines and too-short lines give zeros rather than an error, while a non-numeric or negative
// figure fails and the message names which side was bad.
TEST(ParseNetDevTest, SumsEveryInterfaceButLoopback) {
  const std::string header =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes ...\n";
  // An empty `error` means the parse must succeed and equal `want`. Otherwise it must fail with
  // text containing `error`.
  struct Case {
    const char* name;
    std::string text;
    NetworkStats want;
    const char* error;
  } cases[] = {
      {"two interfaces and loopback",
       header + NetDevLine("lo", 1000, 1000) + NetDevLine("eth0", 10, 20) +
           NetDevLine("wlan0", 1, 2),
       {11, 22},
       ""},
      {"no colon-space after the name", "eth0:5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n", {5, 7}, ""},
      {"short lines are skipped", header + "eth0: 1 2 3\n", {0, 0}, ""},
      {"bad received",
       "eth0: x 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n",
       {},
       "error parsing bytes received"},
      {"bad sent", "eth0: 5 1 0 0 0 0 0 0 -7 1 0 0 0 0 0 0\n", {}, "error parsing bytes sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseNetDev(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    }
  }
}

// Only d/a (100 bytes) and d/sub/b (23 bytes) are regular files under d. The expected 123 shows
// that neither the directory link, nor the link to the 5000-byte file, nor the loop back to d is
// counted or followed, and the walk still ends. A missing directory is an error, not 0.
TEST(DirectorySizeTest, CountsRegularFilesAndFollowsNoLinks) {
  core::testing::ScratchDir tmp;
  fs::create_directories(tmp.path() + "/d/sub");
  fs::create_directories(tmp.path() + "/elsewhere");
  core::testing::WriteFile(tmp.path() + "/d/a", std::string(100, 'a'));
  core::testing::WriteFile(tmp.path() + "/d/sub/b", std::string(23, 'b'));
  core::testing::WriteFile(tmp.path() + "/elsewhere/big", std::string(5000, 'x'));
  fs::create_symlink(tmp.path() + "/elsewhere", tmp.path() + "/d/dirlink");
  fs::create_symlink(tmp.path() + "/elsewhere/big", tmp.path() + "/d/filelink");
  fs::create_symlink(tmp.path() + "/d", tmp.path() + "/d/sub/loop");
  auto size = DirectorySize(tmp.path() + "/d");
  ASSERT_TRUE(size.has_value()) << size.error().Text();
  EXPECT_EQ(*size, 123u);
  EXPECT_FALSE(DirectorySize(tmp.path() + "/missing").has_value());
}

// A /proc of one process whose figures the test sets.
class FakeProc {
 public:
  // MemTotal is 1000 kB and VmRSS is 250 kB, which gives the 25 % memory figure checked at the end
  // of the provider test.
  FakeProc() {
    fs::create_directories(tmp_.path() + "/42");
    core::testing::WriteFile(tmp_.path() + "/meminfo", "MemTotal:  1000 kB\nMemFree: 1 kB\n");
    core::testing::WriteFile(tmp_.path() + "/42/status", "Name:\tx\nVmRSS:\t  250 kB\n");
  }
  // CPU ticks used, the start (in ticks since boot) and the seconds since boot.
  void Set(uint64_t cpu_ticks, uint64_t start_ticks, double uptime) {
    // Fields 3.. after the name; utime (14) and stime (15) split the ticks, starttime is 22.
    std::string stat = "42 (a (b) c) S";
    // The name contains spaces and nested parentheses, so the parser has to take the fields after
    // the last ')'. Splitting the ticks as half and remainder makes utime + stime equal
    // `cpu_ticks` exactly, even for odd counts.
    for (int field = 4; field <= 25; ++field) {
      uint64_t v = 0;
      if (field == 14) v = cpu_ticks / 2;
      if (field == 15) v = cpu_ticks - cpu_ticks / 2;
      if (field == 22) v = start_ticks;
      stat += " " + std::to_string(v);
    }
    core::testing::WriteFile(tmp_.path() + "/42/stat", stat + "\n");
    core::testing::WriteFile(tmp_.path() + "/uptime", std::to_string(uptime) + " 1.00\n");
  }
  std::string root() const { return tmp_.path(); }

 private:
  core::testing::ScratchDir tmp_;
};

TEST(ProcProviderTest, CPUIsOfOneCoreSinceTheLastReadingAndMemoryIsRSSOverMemTotal) {
  FakeProc proc;
  // The ticks are written in the system's own clock-tick rate, so that the provider's conversion
  // back to seconds gives whole numbers.
  const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  auto provider = NewProcProvider({.proc_root = proc.root()});
  auto ctx = base::Context::Background();
  // Started 10 s after boot, now 20 s after boot, 5 s of CPU: 50 % since the start.
  proc.Set(5 * hz, 10 * hz, 20);
  auto handle = provider->Initialize(42);
  ASSERT_TRUE(handle.has_value()) << handle.error().Text();
  // Neither pid 0 nor pid 43 has a directory under the fake root, and both are refused.
  EXPECT_FALSE(provider->Initialize(0).has_value());
  EXPECT_FALSE(provider->Initialize(43).has_value());

  EXPECT_DOUBLE_EQ(*provider->CPUPercent(ctx, **handle), 50.0);
  // 10 s later, 1 s more: 10 %.
  proc.Set(6 * hz, 10 * hz, 30);
  // The CPU share is taken against the previous reading: (6 − 5) s of CPU over (30 − 20) s = 10 %.
  // The first reading has no previous one and uses the process start instead: 5 s over (20 − 10) s
  // = 50 %.
  EXPECT_DOUBLE_EQ(*provider->CPUPercent(ctx, **handle), 10.0);
  // Two busy threads: more than one core.
  proc.Set(26 * hz, 10 * hz, 40);
  // 20 s of CPU in 10 s gives 200 %, so the figure is not capped at one core.
  EXPECT_DOUBLE_EQ(*provider->CPUPercent(ctx, **handle), 200.0);
  EXPECT_FLOAT_EQ(*provider->MemoryPercent(ctx, **handle), 25.0f);
}

class RecordingSender final : public sluice::MessageSender {
 public:
  base::Status Send(const base::Context&, vellum::VellumMessage msg) override {
    ExportMetricsServiceRequest req;
    EXPECT_TRUE(req.ParseFromString(msg.Message.str()));
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(req));
    cv_.notify_all();
    return {};
  }
  // Returns a copy of everything recorded, which may be fewer than `n` if 10 seconds pass first,
  // so callers check the size. Wait(0) returns at once with the current list.
  std::vector<ExportMetricsServiceRequest> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= n; });
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ExportMetricsServiceRequest> sent_;
};

class FakeHandle final : public ProcessHandle {
 public:
  explicit FakeHandle(int32_t pid) : pid_(pid) {}
  int32_t pid() const override { return pid_; }

 private:
  int32_t pid_;
};

class FakeProvider final : public ProcessMetricProvider {
 public:
  // Every pid succeeds here. These tests exercise the Service, not the handle lookup.
  base::Result<std::unique_ptr<ProcessHandle>> Initialize(int32_t pid) override {
    return std::unique_ptr<ProcessHandle>(new FakeHandle(pid));
  }
  base::Result<double> CPUPercent(const base::Context&, ProcessHandle&) override {
    std::lock_guard lock(mu);
    return cpu;
  }
  base::Result<float> MemoryPercent(const base::Context&, ProcessHandle&) override { return 3.0f; }
  base::Result<double> DiskUsage(const std::string&, const std::string&) override { return 1.0; }
  base::Result<NetworkStats> GetNetworkStats(int32_t) override {
    std::lock_guard lock(mu);
    return net;
  }
  std::mutex mu;
  double cpu = 0;
  NetworkStats net;
};

// Gathers names across every resource and scope into a set, so the order and any duplicates do not
// affect the comparisons.
std::set<std::string> MetricNames(const ExportMetricsServiceRequest& req) {
  std::set<std::string> names;
  for (const auto& rm : req.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) names.insert(m.name());
    }
  }
  return names;
}

TEST(ServiceTest, AgentReportsOmitZerosAndNetworkIsADifferenceThatNeverWraps) {
  RecordingSender sender;
  auto provider = std::make_shared<FakeProvider>();
  Service svc(sender, provider, {.client_id = [] { return std::string("c"); }, .hostname = "h"});
  base::FakeClock clock;
  auto ctx = base::Context::Background(clock);
  // The expected uptime of 90 is the fake clock's time minus this start time.
  svc.StartForClient(ctx, 42, 1'700'000'000 - 90, "/work", "/logs");
  provider->net = {1000, 2000};

  auto first = svc.AgentReport(ctx);
  ASSERT_TRUE(first.has_value());
  ExportMetricsServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(first->Serialize()));
  // CPU 0 is left out; the first reading has no network difference.
  EXPECT_EQ(MetricNames(req),
            (std::set<std::string>{"zolt.orvix.agent.uptime", "zolt.orvix.agent.memory",
                                   "zolt.orvix.agent.diskUsage"}));
  // This checks that uptime is emitted first, with whole seconds as an integer point.
  const auto& uptime = req.resource_metrics(0).scope_metrics(0).metrics(0);
  EXPECT_EQ(uptime.name(), "zolt.orvix.agent.uptime");
  EXPECT_EQ(uptime.gauge().data_points(0).as_int(), 90);

  // Trace from the first report's totals {1000, 2000}: {1500, 2100} gives {500, 100}. {100, 2200}
  // gives received 0, because 100 < 1500, and sent 100, and it re-bases. {150, 2200} then gives
  // {50, 0}.
  struct Step {
    NetworkStats totals, want;
  } steps[] = {
      {{1500, 2100}, {500, 100}},
      {{100, 2200}, {0, 100}},  // received went down (counters reset): 0, re-based
      {{150, 2200}, {50, 0}},
  };
  for (const auto& s : steps) EXPECT_EQ(svc.NetworkDelta(s.totals), s.want);

  {
    std::lock_guard lock(provider->mu);
    provider->cpu = 2.5;
    provider->net = {400, 2300};
  }
  // Both CPU 2.5 and a network difference of {250, 100} against {150, 2200} are non-zero, so both
  // now appear.
  auto next = svc.AgentReport(ctx);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(req.ParseFromString(next->Serialize()));
  EXPECT_TRUE(MetricNames(req).contains("zolt.orvix.agent.cpu"));
  EXPECT_TRUE(MetricNames(req).contains("zolt.orvix.agent.networkIn"));
  svc.StopForClient();
}

TEST(ServiceTest, OneSenderPerInstanceAndStopForClientEndsThemAll) {
  RecordingSender sender;
  auto provider = std::make_shared<FakeProvider>();
  Service svc(sender, provider, {.client_id = [] { return std::string("c"); }, .hostname = "h"},
              {.initial_delay = std::chrono::seconds(5), .interval = std::chrono::minutes(1)});
  base::FakeClock clock;
  auto ctx = base::Context::Background(clock);
  // Before any StartForPlugin there is no record for p/i, so a report cannot be built.
  EXPECT_FALSE(svc.PluginReport(ctx, "p", "i").has_value());
  svc.StartForPlugin(ctx, 100, 0, "p", "i");
  svc.StartForPlugin(ctx, 101, 0, "p", "i");  // replaces the first sender
  svc.StartForPlugin(ctx, 200, 0, "q", "j");
  // Waiting for two clock waiters, one per surviving sender, before advancing means the 5-second
  // advance cannot be missed by a sender that has not started waiting yet.
  ASSERT_TRUE(clock.BlockUntilWaiters(2));
  clock.Advance(std::chrono::seconds(5));
  // The initial delay fires one tick per sender. A third message would mean the replaced pid-100
  // sender was still running.
  auto sent = sender.Wait(2);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> instances;
  for (const auto& r : sent) {
    EXPECT_EQ(MetricNames(r),
              (std::set<std::string>{"zolt.orvix.plugin.cpu", "zolt.orvix.plugin.uptime",
                                     "zolt.orvix.plugin.memory"}));
    for (const auto& kv :
         r.resource_metrics(0).scope_metrics(0).metrics(0).gauge().data_points(0).attributes()) {
      if (kv.key() == "qv.orvix.plugin.instance-name")
        instances.push_back(kv.value().string_value());
    }
  }
  EXPECT_THAT(instances, UnorderedElementsAre("i", "j"));
  // Nobody stops the instance senders: StopForClient must, and return.
  svc.StopForClient();
  // Five minutes would hold several one-minute ticks for any sender still alive. Seeing still only
  // 2 messages shows that StopForClient ended them all.
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(sender.Wait(0).size(), 2u);
  // Stopping also drops the instance records, so p/i is unknown again.
  EXPECT_FALSE(svc.PluginReport(ctx, "p", "i").has_value());
}

}  // namespace
}  // namespace orvix::telemetry
