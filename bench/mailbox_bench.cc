// Mailbox latency, from a message queued at orvix-devcloud to its effect: a "sync-configuration"
// command to the agent program's next SyncConfiguration call, and plugin messages (1 KiB in one
// chunk; 1 MiB in 64 KiB chunks) to the mailbox's delivery call towards the plugin instance.
// Each message is queued once the previous one has had its effect and the poller has gone
// back to a waiting poll, as messages from the cloud come one by one. Prints p50 and p99.
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "background.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "mailbox/handler.h"
#include "mailbox/poller.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"


namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr char kToken[] = "mailbox-bench-token";
constexpr int kRounds = 200;
// Longer than the poller's pause between polls, so that every message meets a waiting poll.
constexpr auto kGap = 150ms;

struct Summary {
  double p50, p99;
};
Summary Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  return {at(0.50), at(0.99)};
}
void Print(const char* what, const std::vector<double>& ms) {
  Summary s = Percentiles(ms);
  std::printf("%-44s p50 %6.2f ms (goal < 20)  p99 %6.2f ms (goal < 150)  n=%zu\n", what, s.p50,
              s.p99, ms.size());
}

int64_t NowUnixUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The plugin instance's side: when each message arrived.
class Plugin final : public orvix::mailbox::InternalMessageSender,
                     public orvix::mailbox::HealthyInstancesGetter,
                     public orvix::mailbox::ConnectedPluginsNotifier {
 public:
  orvix::base::Status SendMessageToPlugin(const orvix::base::Context&,
                                          const orvix::vellum::VellumMessage&,
                                          const orvix::base::ComponentID&,
                                          const orvix::base::InstanceID&) override {
    std::lock_guard lock(mu_);
    arrivals_.push_back(NowUnixUs());
    cv_.notify_all();
    return {};
  }
  orvix::mailbox::HealthyInstancesMap HealthyInstances() override {
    return {{*orvix::base::ComponentID::Parse("bench.plugin"),
             {*orvix::base::InstanceID::Parse("i1")}}};
  }
  std::shared_ptr<orvix::base::Channel<bool>> Notify() override { return changes_; }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return arrivals_.size() >= n; });
  }
  int64_t Arrival(size_t i) {
    std::lock_guard lock(mu_);
    return arrivals_[i];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> arrivals_;
  std::shared_ptr<orvix::base::Channel<bool>> changes_ =
      std::make_shared<orvix::base::Channel<bool>>(1);
};

bool Post(httplib::Client& control, const nlohmann::json& body) {
  auto res = control.Post("/mailbox", body.dump(), "application/json");
  return res && res->status == 200;
}

size_t CountCalls(httplib::Client& control, const char* method) {
  auto res = control.Get(std::string("/calls?method=") + method);
  return res ? nlohmann::json::parse(res->body).size() : 0;
}

}  // namespace

int main() {
  orvix::log::Logger()->SetLevel(orvix::log::Level::kError);
  char tmpl[] = "/tmp/orvix-mailbox-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/w");
  const std::vector<std::string> env = orvix::bench::EnvironmentWithoutOrvixSettings();
  int status = 0;
  {
    orvix::bench::Background cloud;
    if (!cloud.Start(ORVIX_DEVCLOUD_BIN, {"-access-token", kToken}, env)) return 1;
    int port = 0, control_port = 0;
    if (std::sscanf(cloud.FirstLine().c_str(),
                    "orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d", &port,
                    &control_port) != 2) {
      std::fprintf(stderr, "mailbox_bench: orvix-devcloud did not start\n");
      return 1;
    }
    httplib::Client control("127.0.0.1", control_port);

    // The agent program: sync-configuration to its next configuration fetch.
    std::ofstream(dir + "/w/config.yaml")
        << "insecure:\n  host: 127.0.0.1\n  port: " << port
        << "\n  disable-tls: true\ncloud-metadata:\n  address: 127.0.0.1:9\n"
           "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: 9\n";
    std::vector<std::string> agent_env = env;
    agent_env.push_back(std::string("ORVIX_ACCESS_TOKEN=") + kToken);
    agent_env.push_back("ORVIX_INITIAL_REGISTRATION_DELAY=100ms");
    {
      orvix::bench::Background agent;
      if (!agent.Start(ORVIXCLIENT_BIN,
                       {"start", "-work-dir", dir + "/w", "-pid-file", dir + "/w/pid", "-log-dir",
                        dir + "/w/log"},
                       agent_env)) {
        return 1;
      }
      const auto t0 = Clock::now();
      while ((CountCalls(control, "GetMessagesForPlugin") == 0 ||
              CountCalls(control, "SyncConfiguration") == 0) &&
             Clock::now() - t0 < 20s) {
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(kGap);
      std::vector<double> ms;
      for (int i = 0; i < kRounds; ++i) {
        const size_t before = CountCalls(control, "SyncConfiguration");
        const auto start = Clock::now();
        if (!Post(control,
                  {{"plugin", "quorvane.orvixclient"}, {"content_type", "sync-configuration"}})) {
          status = 1;
          break;
        }
        while (CountCalls(control, "SyncConfiguration") == before && Clock::now() - start < 10s) {
          std::this_thread::sleep_for(200us);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        std::this_thread::sleep_for(kGap);
      }
      Print("sync-configuration to SyncConfiguration call", ms);
    }

    // The mailbox in this process, delivering to a plugin instance.
    auto creds = std::make_shared<orvix::grpcutil::BearerCredentials>();
    auto channel = orvix::grpcutil::Dial("127.0.0.1", port, true, creds);
    if (!channel) return 1;
    {
      namespace reg = ::quorvane::orvix::service::contract::internal;
      reg::RegisterClientRequest req;
      req.mutable_register_client_req()->set_access_token(kToken);
      reg::RegisterClientResponse resp;
      grpc::ClientContext ctx;
      orvix::grpcutil::SkipSettingTokenHeader(ctx);
      if (!reg::OrvixClientService::NewStub(*channel)->RegisterClient(&ctx, req, &resp).ok()) {
        return 1;
      }
      creds->SetToken(resp.result());
    }
    Plugin plugin;
    orvix::mailbox::MessageHandler handler(
        {.internalMessageSender = &plugin, .workDir = dir + "/w", .logDir = dir + "/w/log"});
    orvix::mailbox::Poller poller(orvix::mailbox::NewGRPCClient(*channel), plugin, plugin, handler);
    poller.Start(orvix::base::Context::Background());
    std::this_thread::sleep_for(500ms);
    size_t delivered = 0;
    for (auto [what, size, chunk] :
         {std::tuple{"plugin message 1 KiB to delivery call", 1024, 0},
          std::tuple{"plugin message 1 MiB (64 KiB chunks) to delivery", 1 << 20, 64 << 10}}) {
      std::vector<double> ms;
      nlohmann::json body = {{"plugin", "bench.plugin"},
                             {"instance", "i1"},
                             {"content_type", "bench"},
                             {"payload-text", std::string(size, 'p')}};
      if (chunk > 0) body["chunk_size"] = chunk;
      for (int i = 0; i < kRounds; ++i) {
        if (!Post(control, body) || !plugin.WaitFor(++delivered)) {
          status = 1;
          break;
        }
        // From the moment the devcloud queued it (same host clock).
        auto box = nlohmann::json::parse(control.Get("/mailbox")->body);
        int64_t queued = box["deliveries"].back().value("queued_unix_us", int64_t{0});
        ms.push_back(static_cast<double>(plugin.Arrival(delivered - 1) - queued) / 1000.0);
        std::this_thread::sleep_for(kGap);
      }
      Print(what, ms);
    }
    poller.Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
