// File uploads cut short survive the sender: the devcloud's collector drops an upload, the
// sender stops, and after a restart the kept upload is sent again under its Sluice number, so
// the collector ends with exactly one complete copy with the right headers. In-process with the
// real client and proxy, and through the real agent program: at its start, and when its
// connectivity returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/client_status.h"
#include "core/filepath.h"
#include "grpcutil/connection.h"
#include "sluice/client.h"
#include "sluice/messages.h"
#include "sluice/proxy.h"
#include "sluice/relay.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/cloud_token.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/payload.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

using testing::AgentProcess;
using testing::Bytes;
using testing::DevCloudProcess;
using testing::Eventually;
using testing::Scratch;
using testing::Sha256Hex;

constexpr char kToken[] = "sluice-spool-access-token";
constexpr size_t kMiB = 1 << 20;

// The agent's upward path (client, proxy, relay, logs sender) over one working directory;
// dropping it is stopping the sender.
struct Sender {
  std::shared_ptr<sluice::Client> client;
  std::unique_ptr<sluice::Proxy> proxy;
  std::unique_ptr<sluice::MessageRelay> relay;
  std::unique_ptr<sluice::LogsSender> logs;
};

class SluiceSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-record", s_.Path("calls.jsonl")}));
    std::filesystem::create_directories(s_.Path("w/outbox"));
  }

  std::unique_ptr<Sender> StartSender(sluice::Config cfg = {}) {
    if (channel_ == nullptr) {
      creds_ = std::make_shared<grpcutil::BearerCredentials>();
      auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
      EXPECT_TRUE(channel.has_value()) << channel.error().Text();
      if (!channel) return nullptr;
      channel_ = *channel;
      creds_->SetToken(testing::RegisterForIdToken(channel_, kToken));
    }
    cfg.WorkDir = s_.Path("w");
    auto client = sluice::Client::NewClient(sluice::NewGRPCSluice(channel_), cfg,
                                            [this] { return &status_; });
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return nullptr;
    auto s = std::make_unique<Sender>();
    s->client = *client;
    s->proxy = sluice::NewSluiceProxyWithCtx(base::Context::Background(),
                                             sluice::AsSluiceClient(s->client));
    s->relay =
        std::make_unique<sluice::MessageRelay>(sluice::RelayTargets{.proxy = s->proxy.get()});
    s->logs = std::make_unique<sluice::LogsSender>(*s->relay);
    return s;
  }

  nlohmann::json Messages() {
    auto res = cloud_.Control().Get("/sluice/messages");
    if (!res || res->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(res->body);
  }

  std::vector<std::string> Kept() {
    auto names = core::ReadDirNames(s_.Path("w/sluice-spool"));
    return names ? *names : std::vector<std::string>{};
  }

  // The one message the collector must hold: the file, complete, with the logs headers.
  void ExpectExactlyOnce(const std::string& content, const std::string& logs_id) {
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    const auto& m = messages[0];
    EXPECT_EQ(m["payload_sha256"], Sha256Hex(content));
    EXPECT_EQ(m["payload_size"], content.size());
    EXPECT_EQ(m["headers"]["qv-orvix-logs-id"], nlohmann::json::array({logs_id}));
    EXPECT_EQ(m["headers"]["qv-vellum-content-type"], nlohmann::json::array({"orvixclient-logs"}));
    EXPECT_EQ(m["headers"]["qv-vellum-message-destination"],
              nlohmann::json::array({"orvix-collect-logs"}));
    EXPECT_EQ(m["headers"]["content-length"],
              nlohmann::json::array({std::to_string(content.size())}));
    EXPECT_FALSE(m["headers"].contains("qv-orvixclient-plugin-id"));
    EXPECT_EQ(m["calls"], 2) << "resumed where the collector stood, not started over";
  }

  // An upload of `content` cut short: the collector drops it after 1 MiB and the sender gives
  // up after that one attempt. The sender is then stopped.
  void CutShortAndStop(const std::string& path, const std::string& logs_id) {
    auto sender = StartSender({.MaxSendAttempt = 1});
    ASSERT_NE(sender, nullptr);
    cloud_.Post("/fault", {{"method", "SendMessage"}, {"drop_after_bytes", kMiB}});
    ASSERT_FALSE(sender->logs->SendLogs(base::Context::Background(), logs_id, path));
    sender->proxy->Stop();
    ASSERT_TRUE(std::filesystem::exists(path));
    ASSERT_EQ(Kept().size(), 1u);
    ASSERT_TRUE(Messages().empty());
  }

  Scratch s_;
  DevCloudProcess cloud_;
  std::shared_ptr<grpcutil::BearerCredentials> creds_;
  std::shared_ptr<grpc::Channel> channel_;
  base::RecordingClientStatusSetter status_;
};

TEST_F(SluiceSpoolTest, UploadCutShortIsSentOnceAfterTheSenderRestarts) {
  const std::string content = Bytes(3 * kMiB + 11, 21);
  s_.Write("w/outbox/logs-1.zip", content);
  const std::string path = s_.Path("w/outbox/logs-1.zip");
  ASSERT_NO_FATAL_FAILURE(CutShortAndStop(path, "logs-1"));

  auto sender = StartSender();
  ASSERT_NE(sender, nullptr);
  sender->proxy->ResendKept();
  ASSERT_TRUE(Eventually([&] { return !Messages().empty() && Kept().empty(); }));
  sender->proxy->Stop();
  ASSERT_NO_FATAL_FAILURE(ExpectExactlyOnce(content, "logs-1"));
  EXPECT_FALSE(std::filesystem::exists(path)) << "delivered: removed from the outbox";
}

TEST_F(SluiceSpoolTest, UploadStoppedInTheMiddleIsKeptAndSentOnceLater) {
  const std::string content = Bytes(3 * kMiB + 5, 22);
  s_.Write("w/outbox/logs-2.zip", content);
  const std::string path = s_.Path("w/outbox/logs-2.zip");
  // The first attempt is dropped after 1 MiB; the second waits at the status query until the
  // sender stops.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"drop_after_bytes", kMiB}});
  cloud_.Post("/fault", {{"method", "GetSendMessageStatus"}, {"delay_ms", 1}});
  cloud_.Post("/fault", {{"method", "GetSendMessageStatus"}, {"delay_ms", 3000}});
  {
    auto sender = StartSender();
    ASSERT_NE(sender, nullptr);
    auto upload = std::async(std::launch::async, [&] {
      return sender->logs->SendLogs(base::Context::Background(), "logs-2", path);
    });
    ASSERT_TRUE(Eventually([&] { return cloud_.Calls("GetSendMessageStatus").size() >= 2; }));
    sender->proxy->Stop();
    ASSERT_FALSE(upload.get());
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(Kept().size(), 1u);

  auto sender = StartSender();
  ASSERT_NE(sender, nullptr);
  sender->proxy->ResendKept();
  ASSERT_TRUE(Eventually([&] { return !Messages().empty() && Kept().empty(); }));
  sender->proxy->ResendKept();  // a second pass finds nothing to send
  sender->proxy->Stop();
  ASSERT_NO_FATAL_FAILURE(ExpectExactlyOnce(content, "logs-2"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The real agent over the same working directory.
class AgentSpoolTest : public SluiceSpoolTest {
 protected:
  void StartAgent(AgentProcess& agent, const std::string& service_settings = "") {
    s_.Write("w/config.yaml",
             cloud_.PlaintextAgentConfig() +
                 (service_settings.empty() ? "" : "orvix-service:\n" + service_settings));
    agent.Start(ORVIXCLIENT_BIN,
                {"start", "-work-dir", s_.Path("w"), "-pid-file", s_.Path("w/orvixclient.pid"),
                 "-log-dir", s_.Path("w/log"), "-log-to-stdout", "-log-level", "debug"},
                s_.dir(), {std::string("ORVIX_ACCESS_TOKEN=") + kToken});
  }
  bool Logged(AgentProcess& agent, const std::string& text) {
    return agent.Output().find(text) != std::string::npos;
  }
  // The collector's Sluice messages other than heartbeats.
  nlohmann::json Files() {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : Messages()) {
      if (m["headers"].contains("qv-vellum-content-path")) out.push_back(m);
    }
    return out;
  }
  // Starts the agent over the kept upload of `path`, waits until the collector holds it, stops
  // the agent: one complete copy, resumed, with its headers, and the file gone from the outbox.
  void StartAndExpectSentOnce(const std::string& path, const std::string& content,
                              const std::string& logs_id) {
    AgentProcess agent;
    StartAgent(agent);
    ASSERT_TRUE(Eventually([&] { return Files().size() == 1 && Kept().empty(); }))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
    auto files = Files();
    ASSERT_EQ(files.size(), 1u) << files.dump();
    EXPECT_EQ(files[0]["payload_sha256"], Sha256Hex(content));
    EXPECT_EQ(files[0]["payload_size"], content.size());
    EXPECT_EQ(files[0]["headers"]["qv-orvix-logs-id"], nlohmann::json::array({logs_id}));
    EXPECT_EQ(files[0]["headers"]["content-length"],
              nlohmann::json::array({std::to_string(content.size())}));
    EXPECT_EQ(files[0]["calls"], 2) << "resumed where the collector stood, not started over";
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(Logged(agent, "Kept upload sent"));
  }
};

TEST_F(AgentSpoolTest, AgentSendsKeptUploadsWhenItStarts) {
  const std::string content = Bytes(2 * kMiB + 3, 23);
  s_.Write("w/outbox/logs-3.zip", content);
  const std::string path = s_.Path("w/outbox/logs-3.zip");
  ASSERT_NO_FATAL_FAILURE(CutShortAndStop(path, "logs-3"));

  ASSERT_NO_FATAL_FAILURE(StartAndExpectSentOnce(path, content, "logs-3"));
}

TEST_F(AgentSpoolTest, AgentStoppedDuringAResendSendsTheUploadOnceAfterItsRestart) {
  const std::string content = Bytes(2 * kMiB + 9, 25);
  s_.Write("w/outbox/logs-5.zip", content);
  const std::string path = s_.Path("w/outbox/logs-5.zip");
  ASSERT_NO_FATAL_FAILURE(CutShortAndStop(path, "logs-5"));
  const size_t queried = cloud_.Calls("GetSendMessageStatus").size();

  // The agent's re-send waits at the collector's status query when the agent is stopped.
  cloud_.Post("/fault", {{"method", "GetSendMessageStatus"}, {"delay_ms", 5000}});
  {
    AgentProcess agent;
    StartAgent(agent);
    ASSERT_TRUE(Eventually([&] { return cloud_.Calls("GetSendMessageStatus").size() > queried; }))
        << agent.Output();
    agent.Signal(SIGTERM);
    EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
    EXPECT_FALSE(Logged(agent, "Kept upload sent")) << agent.Output();
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  ASSERT_EQ(Kept().size(), 1u) << "still kept after the stop";
  ASSERT_TRUE(Files().empty());

  ASSERT_NO_FATAL_FAILURE(StartAndExpectSentOnce(path, content, "logs-5"));
}

TEST_F(AgentSpoolTest, AgentSendsKeptUploadsWhenConnectivityReturns) {
  const std::string content = Bytes(2 * kMiB + 7, 24);
  s_.Write("w/outbox/logs-4.zip", content);
  const std::string path = s_.Path("w/outbox/logs-4.zip");
  ASSERT_NO_FATAL_FAILURE(CutShortAndStop(path, "logs-4"));

  // Uploads fail for a while: the re-send at the start with them, and heartbeats (one attempt
  // a second) until the connectivity monitor has seen the outage.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"code", "Unavailable"}, {"count", 5}});
  AgentProcess agent;
  StartAgent(agent, "  heartbeat-interval: 1s\n  max-send-attempt: 1\n");
  ASSERT_TRUE(Eventually([&] { return Files().size() == 1 && Kept().empty(); })) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
  const std::string out = agent.Output();
  size_t failed = out.find("Kept Sluice uploads are not all sent");
  size_t back = out.find("Orvix Client no longer has Sluice connection related issues");
  size_t sent = out.find("Kept upload sent");
  ASSERT_NE(failed, std::string::npos) << out;
  ASSERT_NE(back, std::string::npos) << out;
  ASSERT_NE(sent, std::string::npos) << out;
  EXPECT_LT(failed, back);
  EXPECT_LT(back, sent);
  auto files = Files();
  ASSERT_EQ(files.size(), 1u) << files.dump();
  EXPECT_EQ(files[0]["payload_sha256"], Sha256Hex(content));
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace orvix
