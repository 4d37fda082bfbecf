// The plugin runtime of the agent against orvix-devcloud on loopback, measured side by side in
// one run. The agent side (plugin service, local server, relay, Sluice client) runs in this
// process; plugins are a minimal gRPC client in this process holding an instance's certificate,
// and orvix-sample-plugin processes where a real plugin's answer is measured.
//  - down: 1 KiB and 64 KiB messages through the plugin service's SendMessageToPlugin (the
//    mailbox's route) to the client's GetMessages stream, beside a bare gRPC server stream over
//    the same mutual TLS to the same client (goal: ratio >= 0.8);
//  - up: the same sizes through the client's SendMessage calls, 8 in flight, until orvix-devcloud
//    holds them all, beside bare Sluice client streams straight to its collector (goal: ratio
//    >= 0.8);
//  - health poll round trip: a tick of the checker, the sample plugin's answer, the status
//    stored (goal: median < 2 ms);
//  - slow reader: 32 senders of 64 KiB for 30 s to a sample plugin reading one message a second
//    (goal: peak memory growth < 16 MiB);
//  - idle CPU of the real agent running 2 sample plugin instances (goal: < 1 % of one core).
// Arms alternate round by round; the figures are medians of the rounds.
//   plugin_bench [--rounds=5] [--down-count=4000] [--up-count=1000] [--polls=200]
//                [--slow-seconds=30] [--idle-seconds=30] [--only=down,up,health,slow,idle]
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "registered_channel.h"
#include "base/uuid.h"
#include "config/zolturl.h"
#include "core/paths.h"
#include "grpcutil/connection.h"
#include "health/test_ticker.h"
#include "log/logger.h"
#include "orvix-client/grpc/plugins_service.grpc.pb.h"
#include "plugincert/credentials.h"
#include "pluginsvc/service.h"
#include "proc_stats.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "sluice/client.h"
#include "sluice/messages.h"
#include "sluice/proxy.h"
#include "sluice/relay.h"
#include "vellum/headers.h"
#include "vellum/translate.h"

namespace {

namespace fs = std::filesystem;
namespace pb = ::quorvane::orvixclient::plugins;
namespace spb = ::quorvane::sluice::internal;
using Clock = std::chrono::steady_clock;
using orvix::base::ComponentID;
using orvix::base::InstanceID;
using namespace std::chrono_literals;

// The one token every party in the run shares: orvix-devcloud is started with it, both registered
// channels present it, FixedIdentity hands it to the plugin service, and the idle phase puts it in
// the real agent's environment.
constexpr char kToken[] = "plugin-bench-access-token";
constexpr size_t kKiB = 1024;
// The plugin the minimal client stands for, and the sample plugin instances.
constexpr char kBenchPlugin[] = "acme.bench";
constexpr char kBenchInstance[] = "b1";
constexpr char kHealthPlugin[] = "acme.sample";
constexpr char kHealthInstance[] = "h1";
constexpr char kSlowPlugin[] = "acme.slow";
constexpr char kSlowInstance[] = "s1";
// Worker threads Parallel gets in each arm of the up phase, so at most this many uploads are
// outstanding at once.
constexpr int kUpInFlight = 8;
// Threads in the slow-reader phase, each calling SendMessageToPlugin in a loop against the slow
// instance.
constexpr int kSlowSenders = 32;

// Command-line settings; the defaults match the usage line above, and main overwrites a field only
// when its --name=value flag is given.
struct Options {
  int rounds = 5;
  int down_count = 4000;  // 1 KiB messages per round; a sixteenth of them at 64 KiB
  // Messages per up arm at 1 KiB; the 64 KiB arm sends a quarter of them, e.g. 1000 gives 250.
  int up_count = 1000;
  int polls = 200;
  int slow_seconds = 30;
  int idle_seconds = 30;
  // Comma-separated phase names; empty runs every phase.
  std::string only;

  // Wraps both the list and the phase in commas so only whole names match: only="down,up" becomes
  // ",down,up,", which contains ",up," but not ",u,".
  bool Runs(const char* phase) const {
    if (only.empty()) return true;
    return ("," + only + ",").find("," + std::string(phase) + ",") != std::string::npos;
  }
};

// Converts a steady-clock span to fractional seconds for the rate divisions.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the vector by value so sorting leaves the caller's figures alone; on an even count it
// returns the upper middle, e.g. {1,2,3,4} gives 3, and 0 for no figures.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Parse helpers for the plugin and instance constants above; the parse result is dereferenced
// directly.
ComponentID P(const char* id) { return *ComponentID::Parse(id); }
InstanceID I(const char* id) { return *InstanceID::Parse(id); }

// A payload of `size` repeated 'd' bytes under the default Sluice headers with the "bench-data"
// type, so every arm carries the same bytes for a given size.
orvix::vellum::VellumMessage DataMessage(size_t size) {
  orvix::vellum::VellumMessage m;
  orvix::sluice::AppendDefaultHeaders(m.Headers, "bench-data");
  m.Message = orvix::vellum::Payload(std::string(size, 'd'));
  return m;
}

// orvix-devcloud until the end of the run, and a registered channel to it.
struct DevCloud {
  // The orvix-devcloud child process; its first output line announces the two ports read below.
  orvix::bench::Background program;
  // gRPC port the agent and the bare upload arm dial.
  int port = 0;
  // HTTP control port used for the held-message count and the health report.
  int control = 0;
  std::shared_ptr<grpc::Channel> channel;

  // Fails unless the process starts and its first line yields both ports; sscanf must convert
  // exactly two fields.
  bool Start() {
    if (!program.Start(ORVIX_DEVCLOUD_BIN, {"-access-token", kToken},
                       orvix::bench::EnvironmentWithoutOrvixSettings())) {
      return false;
    }
    if (std::sscanf(program.FirstLine().c_str(),
                    "orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d", &port,
                    &control) != 2) {
      return false;
    }
    // Used only by the bare upload arm; World dials a second channel for the agent side so the two
    // arms do not share a connection.
    channel = orvix::bench::RegisteredChannel(port, kToken);
    if (!channel) return false;
    return true;
  }
  // The Sluice messages it holds complete, -1 when it does not answer.
  int64_t Held() const {
    // Asks the control endpoint for the count; a failed request, non-200 status, unparsable body
    // or missing "count" all return -1.
    httplib::Client cli("127.0.0.1", control);
    auto res = cli.Get("/sluice/messages?count");
    if (!res || res->status != 200) return -1;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    return j.is_object() && j.contains("count") ? j["count"].get<int64_t>() : -1;
  }
  // Until it holds `n` messages; false after 60 s.
  bool WaitHeld(int64_t n) const {
    // Polls every millisecond; a -1 from Held is below any non-negative target, so an unanswering
    // cloud keeps the loop going until the 60 s deadline.
    const auto deadline = Clock::now() + 60s;
    while (Held() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Identity answers that never vary or fail; the access token is the same one orvix-devcloud was
// started with.
class FixedIdentity : public orvix::pluginserver::AgentIdentity {
 public:
  orvix::base::Result<std::string> AccessToken() override { return std::string(kToken); }
  orvix::base::Result<std::string> IDToken() override { return std::string("id-token"); }
  std::string ClientID() override { return "bench-client"; }
  std::string ZOLTURL() override { return orvix::config::DefaultZoltURL(); }
  orvix::base::Result<std::string> EntityID(const orvix::base::Context&) override {
    return std::string("E-bench");
  }
};

// The relay's local routes and health route, set once the service exists; health answers are
// timed where the store has recorded them.
class Routes final : public orvix::sluice::LocalPluginSender {
 public:
  // Stored atomically because relay threads read it; World::Start calls Set before the service
  // runs, so routed messages reach an existing service.
  void Set(orvix::pluginsvc::Service* svc) { svc_.store(svc); }
  orvix::base::Status SendMessageToPlugin(const orvix::base::Context& ctx,
                                          const orvix::vellum::VellumMessage& msg,
                                          const ComponentID& plugin,
                                          const std::optional<InstanceID>& instance) override {
    return svc_.load()->SendMessageToPlugin(ctx, msg, plugin, instance);
  }
  orvix::base::Status SendMessageToTopic(const orvix::base::Context& ctx,
                                         const orvix::vellum::VellumMessage& msg) override {
    return svc_.load()->SendMessageToTopic(ctx, msg);
  }
  // Hands the answer to the service first and only then counts and timestamps it, so a measured
  // round trip includes storing the status.
  orvix::base::Status Health(const orvix::vellum::VellumHeaders& headers,
                             const orvix::vellum::Payload& payload) {
    orvix::base::Status s = svc_.load()->HandleHealthCheckResponse(headers, payload);
    std::lock_guard lock(mu_);
    ++answers_;
    last_answer_ = Clock::now();
    cv_.notify_all();
    return s;
  }
  uint64_t answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // When answer number `n` was stored; nullopt after 5 s.
  std::optional<Clock::time_point> WaitAnswer(uint64_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return answers_ >= n; })) return std::nullopt;
    return last_answer_;
  }

 private:
  // Null until Set; the two routing methods and Health dereference it.
  std::atomic<orvix::pluginsvc::Service*> svc_{nullptr};
  std::mutex mu_;
  std::condition_variable cv_;
  // Count of every health answer routed so far, shared by all polls; Health derives its next
  // target from it.
  uint64_t answers_ = 0;
  Clock::time_point last_answer_;
};

// The minimal plugin: the bench instance's certificate, one GetMessages stream that counts what
// it reads, and plain SendMessage calls. The same client reads from the agent and from the bare
// server.
class MinimalPlugin {
 public:
  // Leaves stub_ null if the certificate or the dial fails, which ok() reports; the -1 sizes lift
  // gRPC's message size limits so 64 KiB messages pass either way.
  explicit MinimalPlugin(int port) {
    auto data = orvix::plugincert::GeneratePluginCertificate(kBenchPlugin, kBenchInstance);
    if (!data) return;
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    auto channel = orvix::plugincert::DialAgent(*data, port, args);
    if (!channel) return;
    stub_ = pb::PluginsService::NewStub(*channel);
  }
  ~MinimalPlugin() { StopReading(); }
  bool ok() const { return stub_ != nullptr; }

  // One background thread holding one GetMessages stream; wait_for_ready makes the call wait for
  // the channel to come up rather than fail at once.
  void StartReading() {
    reader_ = std::thread([this] {
      ctx_.set_wait_for_ready(true);
      auto stream = stub_->GetMessages(&ctx_, {});
      pb::GetMessagesResponse resp;
      while (stream->Read(&resp)) {
        std::lock_guard lock(mu_);
        // Counted under the mutex and signalled so WaitReceived can wake as soon as its target is
        // reached.
        ++received_;
        cv_.notify_all();
      }
      (void)stream->Finish();
    });
  }
  // Cancelling the stream's context makes Read return false, ending the thread so join returns;
  // does nothing when reading never started or has already been stopped.
  void StopReading() {
    if (!reader_.joinable()) return;
    ctx_.TryCancel();
    reader_.join();
  }
  uint64_t received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // True once the running total reaches `n`; false after 60 s, which Down reports as undelivered
  // messages.
  bool WaitReceived(uint64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return received_ >= n; });
  }
  // A fresh context per call, so many Parallel threads can call it at once; each call gets a 30 s
  // deadline.
  grpc::Status Send(const pb::SendMessageRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pb::SendMessageResponse resp;
    return stub_->SendMessage(&ctx, req, &resp);
  }

 private:
  std::unique_ptr<pb::PluginsService::Stub> stub_;
  // Owned by the reading stream; StopReading cancels through it.
  grpc::ClientContext ctx_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Cumulative across rounds; callers compute targets as received() plus the round's count.
  uint64_t received_ = 0;
};

// The bare server: GetMessages streams what it is told to, over the agent's server credentials.
class BareServer final : public pb::PluginsService::Service {
 public:
  // Port 0 lets the system pick a free loopback port, written to port_ once the server is built;
  // the credentials come from the same CA singleton the plugin certificates use.
  bool Start() {
    auto creds =
        orvix::plugincert::NewServerCredentials(orvix::plugincert::CaCertificateSingleton());
    if (!creds) return false;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", *creds, &port_);
    builder.SetMaxReceiveMessageSize(-1);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    return server_ != nullptr && port_ > 0;
  }
  // Setting stopping_ under the lock wakes any GetMessages handler so it returns before the 1 s
  // shutdown deadline runs out.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  int port() const { return port_; }
  // Writes the message `n` times on the open stream.
  void Stream(const pb::GetMessagesResponse* msg, int n) {
    std::lock_guard lock(mu_);
    job_ = msg;
    left_ = n;
    cv_.notify_all();
  }

  // Wakes at least every 100 ms to notice cancellation, then drains left_ one write at a time.
  grpc::Status GetMessages(grpc::ServerContext* ctx, const pb::GetMessagesRequest*,
                           grpc::ServerWriter<pb::GetMessagesResponse>* writer) override {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait_for(lock, 100ms, [&] { return stopping_ || left_ > 0; });
      if (stopping_ || ctx->IsCancelled()) return grpc::Status::OK;
      while (left_ > 0) {
        const pb::GetMessagesResponse* msg = job_;
        --left_;
        // The lock is released around the blocking Write so Stream and Stop can still take it
        // while flow control holds the writer.
        lock.unlock();
        const bool ok = writer->Write(*msg);
        lock.lock();
        // A failed write means the client stream has gone; the handler ends instead of waiting for
        // more jobs.
        if (!ok) return grpc::Status::OK;
      }
    }
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  const pb::GetMessagesResponse* job_ = nullptr;
  int left_ = 0;
};

// Source of Sluice message IDs for bare uploads; each up arm reserves a fresh block of `n`, so IDs
// never repeat within a run.
int64_t next_raw_id = 1'000'000;

// One bare Sluice upload: a client stream, the whole message in one request.
bool RawUpload(spb::SluiceService::Stub& stub, const std::string& bytes, int64_t id) {
  // The message ID and a zero offset travel as metadata; the whole payload goes in one request,
  // and success is the status Finish returns.
  grpc::ClientContext ctx;
  ctx.AddMetadata(orvix::sluice::kSluiceMessageIDMetadata, std::to_string(id));
  ctx.AddMetadata(orvix::sluice::kSluiceMessageOffsetMetadata, "0");
  spb::SendMessageResponse resp;
  auto writer = stub.SendMessage(&ctx, &resp);
  spb::SendMessageRequest req;
  req.set_data(bytes);
  writer->Write(req);
  writer->WritesDone();
  return writer->Finish().ok();
}

// Runs `fn(i)` for i in [0, n) on `threads` threads, each taking the next i.
template <typename Fn>
void Parallel(int threads, int n, Fn fn) {
  // A shared atomic counter hands out indices, so each i runs exactly once: with threads=8 and
  // n=3, three threads take 0, 1 and 2 and the other five see 3 and exit; fn is shared by every
  // thread.
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // The post-increment claims an index and advances the counter in one atomic step.
      for (int i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

// The agent side in this process.
struct World {
  // Temporary work directory; manifests, the Sluice client's state and the service's work dir all
  // live under dir/w.
  std::string dir;
  DevCloud cloud;
  std::shared_ptr<orvix::sluice::Client> sluice_client;
  std::unique_ptr<orvix::sluice::Proxy> proxy;
  Routes routes;
  std::unique_ptr<orvix::sluice::MessageRelay> relay;
  FixedIdentity identity;
  // Manual tickers: the service's periodic jobs, health polls included, run only when Health calls
  // Tick.
  orvix::health::testing::ManualTickers tickers;
  std::unique_ptr<orvix::pluginsvc::Service> svc;

  // Writes an installed manifest for version 1.0.0; `args` is pasted verbatim into a YAML flow
  // list, so callers quote each item, and `starter_extra` adds indented lines to the starter.
  void Install(const std::string& id, const std::string& exe, const std::string& args,
               const std::string& starter_extra) {
    const fs::path d = fs::path(orvix::core::InstalledManifestsDir(dir + "/w")) / id / "1.0.0";
    fs::create_directories(d);
    std::ofstream(d / "manifest.yaml")
        << "schema-version: \"1\"\nid: " << id
        << "\nversion: 1.0.0\nprofiles:\n  - name: all\n    starters:\n      - executable:\n"
           "          exe: \""
        << exe << "\"\n          args: [" << args << "]\n"
        << starter_extra;
  }

  bool Start() {
    // mkdtemp fills in the XXXXXX in place, giving a new directory each run.
    char tmpl[] = "/tmp/orvix-plugin-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/w");
    if (!cloud.Start()) {
      std::fprintf(stderr, "plugin_bench: orvix-devcloud did not start\n");
      return false;
    }
    // The agent's own connection to the cloud, apart from the bare arm's.
    auto channel = orvix::bench::RegisteredChannel(cloud.port, kToken);
    if (!channel) return false;
    // The agent's Sluice client keeps its state in the shared work dir and uploads through its own
    // channel.
    auto client = orvix::sluice::Client::NewClient(orvix::sluice::NewGRPCSluice(channel),
                                                   {.WorkDir = dir + "/w"}, nullptr);
    if (!client) return false;
    sluice_client = *client;
    proxy = orvix::sluice::NewSluiceProxyWithCtx(orvix::base::Context::Background(),
                                                 orvix::sluice::AsSluiceClient(sluice_client));
    // Upward messages go to the proxy, health answers through Routes::Health so they can be timed,
    // and local deliveries through Routes to the plugin service.
    relay = std::make_unique<orvix::sluice::MessageRelay>(orvix::sluice::RelayTargets{
        .proxy = proxy.get(),
        .health = [this](const orvix::vellum::VellumHeaders& h,
                         const orvix::vellum::Payload& p) { return routes.Health(h, p); },
        .plugins = &routes});

    // The bench instance runs a process that never connects: the minimal client in this
    // process holds its certificate instead.
    Install(kBenchPlugin, "/bin/sleep", "\"100000\"", "          watchdogs: [process]\n");
    // $PLUGIN_SVC_PORT is written literally; the health watchdog is what gives this instance a
    // poll ticker.
    Install(kHealthPlugin, ORVIX_SAMPLE_PLUGIN_BIN, "\"--port=$PLUGIN_SVC_PORT\"",
            "          certificates: stdio\n          watchdogs: [process, health]\n");
    // The extra flag makes the sample plugin read one message a second, the slow reader that
    // SlowReader pushes against.
    Install(kSlowPlugin, ORVIX_SAMPLE_PLUGIN_BIN,
            "\"--port=$PLUGIN_SVC_PORT\", \"--read-delay=1s\"",
            "          certificates: stdio\n          watchdogs: [process]\n");

    orvix::pluginsvc::Config c;
    c.messages = relay.get();
    c.identity = &identity;
    // Every instance gets an empty configuration delta, whatever the plugin, instance or number
    // asked for.
    c.config = [](const orvix::base::Context&, const ComponentID&, const InstanceID&,
                  int64_t) -> orvix::base::Result<orvix::config::Delta> {
      return orvix::config::Delta{};
    };
    // All three instances are desired and started.
    c.desired = [] {
      return orvix::config::PluginInstances{{P(kBenchPlugin), {{I(kBenchInstance), true}}},
                                            {P(kHealthPlugin), {{I(kHealthInstance), true}}},
                                            {P(kSlowPlugin), {{I(kSlowInstance), true}}}};
    };
    c.work_dir = dir + "/w";
    // Null process groups and the manual ticker runner keep plugin processes and periodic work
    // under the bench's control.
    c.groups = std::make_unique<orvix::plugin::NullProcessGroups>();
    c.tickers = tickers.Runner();
    c.attributes = orvix::manifest::GetSystemAttributes("dpkg", "none");
    // A one-second grace for plugin processes.
    c.plugin_options.grace = 1s;
    auto made = orvix::pluginsvc::Service::New(std::move(c));
    if (!made) {
      std::fprintf(stderr, "plugin_bench: %s\n", made.error().Text().c_str());
      return false;
    }
    svc = std::move(*made);
    // Routes must point at the service before Run, since the relay may route messages as soon as
    // the service runs.
    routes.Set(svc.get());
    if (auto run = svc->Run(); !run) {
      std::fprintf(stderr, "plugin_bench: %s\n", run.error().Text().c_str());
      return false;
    }
    if (auto s = svc->ReloadAndStartPlugins(); !s) {
      std::fprintf(stderr, "plugin_bench: %s\n", s.error().Text().c_str());
      return false;
    }
    // Both sample plugins connected.
    const auto deadline = Clock::now() + 30s;
    // Only the two sample instances are awaited here; the bench instance's process never connects
    // and shows up only once Down opens its client.
    while (!Connected(kHealthPlugin, kHealthInstance) || !Connected(kSlowPlugin, kSlowInstance)) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "plugin_bench: the sample plugins did not connect\n");
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Connected means the instance is listed under its plugin in the service's healthy set.
  bool Connected(const char* plugin, const char* instance) const {
    auto all = svc->HealthyInstances();
    auto it = all.find(P(plugin));
    return it != all.end() &&
           std::find(it->second.begin(), it->second.end(), I(instance)) != it->second.end();
  }
  // Safe after a partial Start: the service is stopped before the proxy it sends through, then the
  // cloud, and a failure to remove the directory is ignored.
  void Stop() {
    if (svc) svc->Stop();
    svc.reset();
    if (proxy) proxy->Stop();
    cloud.program.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Messages down to the minimal client: the plugin service's route beside the bare stream.
bool Down(World& w, const Options& o) {
  // One client dials the plugin service, the other the bare server; both present the same bench
  // certificate.
  MinimalPlugin agent_side(w.svc->Port());
  BareServer bare;
  if (!agent_side.ok() || !bare.Start()) return false;
  MinimalPlugin bare_side(bare.port());
  if (!bare_side.ok()) return false;
  agent_side.StartReading();
  bare_side.StartReading();
  const auto deadline = Clock::now() + 30s;
  // The bench instance counts as connected only after agent_side has opened its GetMessages
  // stream.
  while (!w.Connected(kBenchPlugin, kBenchInstance)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "plugin_bench: the minimal client did not connect\n");
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  bool ok = true;
  const auto ctx = orvix::base::Context::Background();
  for (size_t size : {kKiB, 64 * kKiB}) {
    // The 64 KiB arm sends a sixteenth of the count, at least one: 4000 gives 250, 10 gives 1.
    const int n = size == kKiB ? o.down_count : std::max(1, o.down_count / 16);
    const auto msg = DataMessage(size);
    // The bare server sends what the agent sends: the same converted message.
    const auto prepared = orvix::pluginserver::Server::Prepare(msg);
    std::vector<double> agent_rate, bare_rate;
    for (int r = 0; r < o.rounds; ++r) {
      for (int arm = 0; arm < 2; ++arm) {
        // Alternate which arm goes first.
        const bool agent = (arm + r) % 2 == 0;
        MinimalPlugin& client = agent ? agent_side : bare_side;
        // The client's count never resets, so the round's target is its current total plus n.
        const uint64_t target = client.received() + static_cast<uint64_t>(n);
        const auto t0 = Clock::now();
        // Sends are synchronous, one after another; the clock stops only when the client has read
        // the last message, not when sending ends.
        if (agent) {
          for (int i = 0; i < n; ++i) {
            if (auto s = w.svc->SendMessageToPlugin(ctx, msg, P(kBenchPlugin), I(kBenchInstance));
                !s) {
              std::fprintf(stderr, "plugin_bench: delivery: %s\n", s.error().Text().c_str());
              return false;
            }
          }
        } else {
          bare.Stream(&prepared->response, n);
        }
        if (!client.WaitReceived(target)) {
          std::fprintf(stderr, "plugin_bench: the client did not receive every message\n");
          return false;
        }
        // Messages per second for the round, e.g. 4000 received in 0.5 s gives 8000.
        const double rate = n / Seconds(Clock::now() - t0);
        (agent ? agent_rate : bare_rate).push_back(rate);
      }
    }
    const double a = Median(agent_rate), b = Median(bare_rate);
    const double ratio = a / b;
    // MiB/s is msg/s times size over 2^20: 8000 msg/s of 1 KiB is about 7.8 MiB/s.
    std::printf(
        "down %2zu KiB x %5d: agent %8.0f msg/s (%6.1f MiB/s), bare stream %8.0f msg/s, ratio "
        "%.2f (goal >= 0.8)%s\n",
        size / kKiB, n, a, a * static_cast<double>(size) / (1 << 20), b, ratio,
        ratio >= 0.8 ? "" : "  (below goal)");
    if (ratio < 0.8) ok = false;
  }
  // Client streams are cancelled before the bare server shuts down.
  agent_side.StopReading();
  bare_side.StopReading();
  bare.Stop();
  return ok;
}

// Messages up: the minimal client's SendMessage through the relay to orvix-devcloud, beside bare
// client streams to its collector.
bool Up(World& w, const Options& o) {
  MinimalPlugin plugin(w.svc->Port());
  if (!plugin.ok()) return false;
  // Built on DevCloud's own channel, apart from the one the agent's Sluice client uses.
  auto stub = spb::SluiceService::NewStub(w.cloud.channel);
  bool ok = true;
  for (size_t size : {kKiB, 64 * kKiB}) {
    // The 64 KiB count is a quarter of the 1 KiB count, at least one.
    const int n = size == kKiB ? o.up_count : std::max(1, o.up_count / 4);
    const auto msg = DataMessage(size);
    pb::SendMessageRequest req;
    *req.mutable_message() = orvix::vellum::TranslateVellumToMsg(msg.Headers, msg.Message.view());
    // The bare arm's bytes: the message as the agent stamps it for the collector.
    orvix::vellum::VellumHeaders h = msg.Headers;
    // These header values are fixed once per size, so every bare upload carries identical bytes;
    // RawUpload's metadata ID is what tells them apart.
    h.AppendValue(orvix::vellum::kPluginID, kBenchPlugin);
    h.AppendValue(orvix::vellum::kPluginInstanceID, kBenchInstance);
    h.AppendValue(orvix::vellum::kMessageID,
                  orvix::base::UUIDString(*orvix::base::NewRandomUUID()));
    h.AppendValue(orvix::vellum::kSluiceMessageID, std::to_string(int64_t{1} << 60));
    const std::string bytes = orvix::sluice::ConvertToSluiceMessage(h, msg.Message);

    // The relay called in this process: the agent's upload without the plugin's call, to tell
    // the two apart.
    orvix::vellum::VellumMessage stamped = msg;
    stamped.Headers.AppendValue(orvix::vellum::kPluginID, kBenchPlugin);
    stamped.Headers.AppendValue(orvix::vellum::kPluginInstanceID, kBenchInstance);
    std::vector<double> agent_rate, bare_rate, relay_rate;
    // CPU of this process and of orvix-devcloud per arm, in clock ticks.
    int64_t cpu[3][2] = {};
    const int cloud_pid = w.cloud.program.proc->pid();
    for (int r = 0; r < o.rounds; ++r) {
      for (int arm = 0; arm < 3; ++arm) {
        // Arms 0 and 1 alternate agent and bare as in Down; arm 2 always runs the relay last,
        // since arm < 2 keeps it from counting as the agent.
        const bool agent = (arm + r) % 2 == 0 && arm < 2;
        const bool relay = arm == 2;
        // Completion is measured relative to what the cloud held before the arm, as its count
        // keeps growing over the run.
        const int64_t held = w.cloud.Held();
        std::atomic<int> failed{0};
        // Every arm reserves a block of IDs, though only the bare arm uses them.
        const int64_t first_id = next_raw_id;
        next_raw_id += n;
        const int64_t self0 = orvix::bench::CpuTicks("self");
        const int64_t cloud0 = orvix::bench::CpuTicks(cloud_pid);
        const auto t0 = Clock::now();
        if (relay) {
          Parallel(kUpInFlight, n, [&](int) {
            if (!w.relay->Send(orvix::base::Context::Background(), stamped)) ++failed;
          });
        } else if (agent) {
          Parallel(kUpInFlight, n, [&](int) {
            if (!plugin.Send(req).ok()) ++failed;
          });
        } else {
          Parallel(kUpInFlight, n, [&](int i) {
            if (!RawUpload(*stub, bytes, first_id + i)) ++failed;
          });
        }
        // The relay's and the plugin's calls can return before the upload completes, so every arm
        // also waits until the cloud holds all n new messages.
        if (failed > 0 || !w.cloud.WaitHeld(held + n)) {
          std::fprintf(stderr, "plugin_bench: up (%s): %d failed, devcloud holds %lld of %lld\n",
                       relay   ? "relay"
                       : agent ? "agent"
                               : "bare",
                       failed.load(), static_cast<long long>(w.cloud.Held() - held),
                       static_cast<long long>(n));
          return false;
        }
        const double rate = n / Seconds(Clock::now() - t0);
        (relay ? relay_rate : agent ? agent_rate : bare_rate).push_back(rate);
        // Same arm order as the cpu table's first index.
        const int k = relay ? 2 : agent ? 0 : 1;
        cpu[k][0] += orvix::bench::CpuTicks("self") - self0;
        cpu[k][1] += orvix::bench::CpuTicks(cloud_pid) - cloud0;
      }
    }
    const double a = Median(agent_rate), b = Median(bare_rate);
    const double ratio = a / b;
    std::printf(
        "up   %2zu KiB x %5d, %d in flight: agent %7.0f msg/s, bare collector streams %7.0f "
        "msg/s, ratio %.2f (goal >= 0.8)%s; the relay called in-process %.0f msg/s\n",
        size / kKiB, n, kUpInFlight, a, b, ratio, ratio >= 0.8 ? "" : "  (below goal)",
        Median(relay_rate));
    // Microseconds per message over all rounds: 1e6/(1000*5) = 200, so one CPU second spread over
    // 5000 messages reads as 200 us.
    const double per = 1e6 / (static_cast<double>(n) * o.rounds);  // µs per message
    std::printf(
        "     CPU per message (this process / orvix-devcloud): agent %.0f / %.0f us, bare %.0f / "
        "%.0f us, relay in-process %.0f / %.0f us\n",
        orvix::bench::TicksToSeconds(cpu[0][0]) * per,
        orvix::bench::TicksToSeconds(cpu[0][1]) * per,
        orvix::bench::TicksToSeconds(cpu[1][0]) * per,
        orvix::bench::TicksToSeconds(cpu[1][1]) * per,
        orvix::bench::TicksToSeconds(cpu[2][0]) * per,
        orvix::bench::TicksToSeconds(cpu[2][1]) * per);
    if (ratio < 0.8) ok = false;
  }
  return ok;
}

// The checker's poll of the sample plugin, tick to stored answer.
bool Health(World& w, const Options& o) {
  // The sample instance's poll is the only ticker with the checker's minute interval.
  std::optional<size_t> index;
  // The ticker list fills in as the service starts instances, so it is polled for up to 10 s; a
  // later match overwrites an earlier one.
  const auto deadline = Clock::now() + 10s;
  while (!index && Clock::now() < deadline) {
    auto made = w.tickers.made();
    for (size_t i = 0; i < made.size(); ++i) {
      if (made[i].interval == std::chrono::minutes(1)) index = i;
    }
    if (!index) std::this_thread::sleep_for(10ms);
  }
  if (!index) {
    std::fprintf(stderr, "plugin_bench: no health poll of the sample plugin\n");
    return false;
  }
  std::vector<double> ms;
  for (int i = 0; i < o.polls; ++i) {
    // The answer number this poll must produce, taken before the tick so the wait cannot be met by
    // an older answer.
    const uint64_t n = w.routes.answers() + 1;
    const auto t0 = Clock::now();
    // Tick returning false ends the phase as failed.
    if (!w.tickers.Tick(*index)) return false;
    auto stored = w.routes.WaitAnswer(n);
    if (!stored) {
      std::fprintf(stderr, "plugin_bench: the sample plugin did not answer poll %d\n", i);
      return false;
    }
    // Elapsed milliseconds from just before the tick to the moment the answer was stored.
    ms.push_back(std::chrono::duration<double, std::milli>(*stored - t0).count());
    // A short pause so polls do not run back to back.
    std::this_thread::sleep_for(2ms);
  }
  const double median = Median(ms);
  std::printf(
      "health poll round trip (tick -> sample plugin's answer -> stored), %d polls: median "
      "%.2f ms (goal < 2), p99 %.2f ms; stored status %s\n",
      o.polls, median, Percentile(ms, 0.99),
      w.svc->health_store().GetInstanceHealthInfo(P(kHealthPlugin), I(kHealthInstance)).c_str());
  return median < 2;
}

// 32 senders of 64 KiB to a sample plugin that reads one message a second.
bool SlowReader(World& w, const Options& o) {
  const auto msg = DataMessage(64 * kKiB);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Status fields are in kB, hence the division by 1024 below: a growth of 20480 kB prints as 20.0
  // MiB.
  const int64_t rss_before = orvix::bench::ProcValue("self", "VmRSS");
  auto [ctx, cancel] = orvix::base::WithTimeout(orvix::base::Context::Background(),
                                                std::chrono::seconds(o.slow_seconds));
  std::atomic<int> delivered{0}, refused{0}, failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSlowSenders; ++t) {
    // Each sender holds its own copy of the timed context and stops when it expires.
    senders.emplace_back([&, ctx = ctx] {
      while (!ctx.Done()) {
        auto s = w.svc->SendMessageToPlugin(ctx, msg, P(kSlowPlugin), I(kSlowInstance));
        if (s) {
          ++delivered;
        } else if (ctx.Done()) {
          break;
        } else if (s.error().Text().find("too many messages waiting") != std::string::npos) {
          ++refused;
          std::this_thread::sleep_for(100ms);
        } else {
          ++failed;
          std::this_thread::sleep_for(100ms);
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  cancel();
  // Peak resident size since the reset, covering all the senders' time.
  const int64_t peak = orvix::bench::ProcValue("self", "VmHWM");
  const double growth = static_cast<double>(peak - rss_before) / 1024;
  std::printf(
      "slow reader, %d senders of 64 KiB for %d s, one read a second: %d delivered, %d refused "
      "as too many waiting, %d failed otherwise; peak memory growth %.1f MiB (goal < 16)\n",
      kSlowSenders, o.slow_seconds, delivered.load(), refused.load(), failed.load(), growth);
  return growth < 16;
}

// The scenario of the idle agent: the sample plugin deployed with two instances.
std::string IdleScenario() {
  return R"(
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
      payload-json: {plugin_instances: [{instance_id: i1, start: true}, {instance_id: i2, start: true}]}
    - {component: quorvane.orvixclient, key: config, type: EntityIdConfiguration, payload-text: e-1}
)";
}

// The instances orvix-devcloud has been told are STATUS_CODE_OK.
int HealthyReported(int control) {
  // Counts instances whose status_code is "STATUS_CODE_OK"; any request or parse failure counts as
  // none.
  httplib::Client cli("127.0.0.1", control);
  auto res = cli.Get("/plugins/health");
  if (!res || res->status != 200) return 0;
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (!j.is_object() || !j.contains("instances")) return 0;
  int ok = 0;
  for (const auto& i : j["instances"]) {
    if (i.value("status_code", "") == "STATUS_CODE_OK") ++ok;
  }
  return ok;
}

// The children of a process, from every one of its threads.
std::vector<int> Children(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string text = orvix::bench::ReadProcFile(
        std::to_string(pid), ("task/" + task.path().filename().string() + "/children").c_str());
    size_t at = 0;
    while (at < text.size()) {
      char* end = nullptr;
      // Parses the space-separated PIDs; strtol skips leading spaces, and when no digits remain it
      // leaves end at the start, which ends the loop, e.g. "123 456 " yields 123 and 456.
      const long child = std::strtol(text.c_str() + at, &end, 10);
      if (end == text.c_str() + at) break;
      out.push_back(static_cast<int>(child));
      at = static_cast<size_t>(end - text.c_str());
    }
  }
  return out;
}

// Context switches of every thread of a process: its wake-ups.
int64_t ContextSwitches(int pid) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string t = std::to_string(pid) + "/task/" + task.path().filename().string();
    total += std::max<int64_t>(0, orvix::bench::ProcValue(t, "voluntary_ctxt_switches")) +
             std::max<int64_t>(0, orvix::bench::ProcValue(t, "nonvoluntary_ctxt_switches"));
  }
  return total;
}

// The real agent running two sample plugin instances, left idle.
bool Idle(const Options& o) {
  char tmpl[] = "/tmp/orvix-plugin-bench-idle-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string w = dir + "/w";
  // The manifest path is written out by hand here, in the work dir the agent is given.
  fs::create_directories(w + "/manifests/installed/acme.sample/1.0.0");
  std::ofstream(w + "/manifests/installed/acme.sample/1.0.0/manifest.yaml")
      << "schema-version: \"1\"\nid: acme.sample\nversion: 1.0.0\nprofiles:\n"
         "  - name: all\n    starters:\n      - executable:\n          exe: \""
      << ORVIX_SAMPLE_PLUGIN_BIN
      << "\"\n          args: [\"--port=$PLUGIN_SVC_PORT\"]\n"
         "          certificates: stdio\n          watchdogs: [process, health]\n";
  std::ofstream(dir + "/scenario.yaml") << IdleScenario();
  std::vector<std::string> env = orvix::bench::EnvironmentWithoutOrvixSettings();
  bool ok = false;
  {
    orvix::bench::Background cloud, agent;
    int grpc = 0, control = 0;
    if (!cloud.Start(ORVIX_DEVCLOUD_BIN,
                     {"-access-token", kToken, "-scenario", dir + "/scenario.yaml"}, env) ||
        std::sscanf(cloud.FirstLine().c_str(),
                    "orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d", &grpc,
                    &control) != 2) {
      std::fprintf(stderr, "plugin_bench: orvix-devcloud did not start\n");
      return false;
    }
    // The agent configuration needs the cloud's gRPC port, so it is written only after
    // orvix-devcloud has announced it.
    std::ofstream(w + "/config.yaml")
        << "insecure:\n  host: 127.0.0.1\n  port: " << grpc
        << "\n  disable-tls: true\ncloud-metadata:\n  address: 127.0.0.1:9\n"
           "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: 9\n";
    env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    if (!agent.Start(ORVIXCLIENT_BIN,
                     {"start", "-work-dir", w, "-pid-file", w + "/pid", "-log-dir", w + "/log"},
                     env)) {
      return false;
    }
    // Both instances reported healthy (the notifier's period is 10 s).
    const auto deadline = Clock::now() + 60s;
    // Polls the cloud's health report every 200 ms for up to 60 s until both instances are
    // reported OK.
    while (HealthyReported(control) < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    // On failure ok stays false but the code falls through, so both children are still stopped and
    // the directory removed.
    if (HealthyReported(control) < 2) {
      std::fprintf(stderr, "plugin_bench: the agent's sample instances were not reported OK\n");
    } else {
      const int pid = agent.proc->pid();
      // Plugin processes are listed once, at the start of the idle window.
      const std::vector<int> plugins = Children(pid);
      auto plugin_ticks = [&] {
        int64_t t = 0;
        for (int p : plugins) t += std::max<int64_t>(0, orvix::bench::CpuTicks(p));
        return t;
      };
      // CPU ticks and context switches are sampled before and after the idle window; the
      // differences give the figures.
      const int64_t ticks0 = orvix::bench::CpuTicks(pid), plugin0 = plugin_ticks();
      const int64_t switches0 = ContextSwitches(pid);
      std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
      const double cpu =
          orvix::bench::CpuPercent(orvix::bench::CpuTicks(pid) - ticks0, o.idle_seconds);
      const double plugin_cpu = orvix::bench::CpuPercent(plugin_ticks() - plugin0, o.idle_seconds);
      // Context switches per second over the window.
      const double wakeups = static_cast<double>(ContextSwitches(pid) - switches0) / o.idle_seconds;
      std::printf(
          "idle agent with 2 sample plugin instances, %d s: CPU %.2f %% of one core (goal < 1), "
          "%.0f thread wake-ups/s, %lld threads; its %zu plugin processes %.2f %%\n",
          o.idle_seconds, cpu, wakeups,
          static_cast<long long>(orvix::bench::ProcValue(pid, "Threads")), plugins.size(),
          plugin_cpu);
      ok = cpu < 1;
    }
    // The agent stops before the cloud it reports to.
    agent.Stop();
    cloud.Stop();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok;
}

}  // namespace

// Only --name=value flags are recognised; anything else is ignored, and stoi throws on a
// non-numeric value.
int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> std::optional<std::string> {
      const std::string prefix = std::string(flag) + "=";
      // rfind from position 0 succeeds only when `a` begins with the prefix.
      if (a.rfind(prefix, 0) != 0) return std::nullopt;
      return a.substr(prefix.size());
    };
    if (auto v = value("--rounds")) o.rounds = std::stoi(*v);
    if (auto v = value("--down-count")) o.down_count = std::stoi(*v);
    if (auto v = value("--up-count")) o.up_count = std::stoi(*v);
    if (auto v = value("--polls")) o.polls = std::stoi(*v);
    if (auto v = value("--slow-seconds")) o.slow_seconds = std::stoi(*v);
    if (auto v = value("--idle-seconds")) o.idle_seconds = std::stoi(*v);
    if (auto v = value("--only")) o.only = *v;
  }
  // Quiet: deliveries and uploads log at debug level.
  orvix::log::Logger()->SetLevel(orvix::log::Level::kError);
  int status = 0;
  // The in-process agent is built only when a phase that uses it runs; the idle phase starts its
  // own processes.
  if (o.Runs("down") || o.Runs("up") || o.Runs("health") || o.Runs("slow")) {
    World w;
    // Stop cleans up whatever part of World had started; exit status 1 marks a failed setup, 2 a
    // phase that failed or missed its goal.
    if (!w.Start()) {
      w.Stop();
      return 1;
    }
    // The memory figure first, before the other phases leave freed memory behind.
    if (o.Runs("slow") && !SlowReader(w, o)) status = 2;
    // A failing phase sets status 2 but the remaining selected phases still run.
    if (o.Runs("health") && !Health(w, o)) status = 2;
    if (o.Runs("down") && !Down(w, o)) status = 2;
    if (o.Runs("up") && !Up(w, o)) status = 2;
    w.Stop();
  }
  // The idle phase runs after World is stopped, so the in-process agent's threads do not share the
  // machine with it.
  if (o.Runs("idle") && !Idle(o)) status = 2;
  return status;
}
