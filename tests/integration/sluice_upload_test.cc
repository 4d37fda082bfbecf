// The agent's upward message path against the running orvix-devcloud: messages and files given
// to the relay reach the Sluice collector intact, resume after dropped connections without loss
// or duplication, and outbox files are kept or removed by how their upload ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/client_status.h"
#include "grpcutil/connection.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"
#include "sluice/client.h"
#include "sluice/messages.h"
#include "sluice/proxy.h"
#include "sluice/relay.h"
#include "tests/integration/cloud_token.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/payload.h"
#include "tests/integration/program.h"
#include "vellum/headers.h"

namespace orvix {
namespace {

namespace reg = ::quorvane::orvix::service::contract::internal;
using testing::Bytes;
using testing::DevCloudProcess;
using testing::Scratch;
using testing::Sha256Hex;

// The access token the devcloud is started with; SetUp trades it for the bearer token through
// RegisterForIdToken.
constexpr char kToken[] = "sluice-upload-access-token";
// One MiB is 1048576 bytes; payload sizes and fault offsets below are given in these units.
constexpr size_t kMiB = 1 << 20;

// A constant client ID lets the tests check that it travels as the qv-vellum-message-group header.
class FixedClientID : public sluice::ClientIDSource {
 public:
  std::string ClientID() override { return "client-sluice"; }
};

// Each test gets its own scratch directory, its own devcloud recording every call to calls.jsonl,
// and one authenticated channel shared by every relay it builds.
class SluiceUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-record", s_.Path("calls.jsonl")}));
    // The credentials object is handed to Dial empty and filled after registration, because
    // RegisterForIdToken itself needs the channel; that registration is the RegisterClient call
    // the first test expects first.
    creds_ = std::make_shared<grpcutil::BearerCredentials>();
    auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    channel_ = *channel;
    creds_->SetToken(testing::RegisterForIdToken(channel_, kToken));
    // Default configuration; a test that needs other settings calls MakeRelay again, which
    // replaces the whole chain.
    MakeRelay({});
  }

  // Builds the chain client, proxy, relay, then the two senders, each wrapping the one before;
  // status_ receives the client's status events such as jwt_expired.
  void MakeRelay(sluice::Config cfg) {
    auto client = sluice::Client::NewClient(sluice::NewGRPCSluice(channel_), cfg,
                                            [this] { return &status_; });
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    proxy_ =
        sluice::NewSluiceProxyWithCtx(base::Context::Background(), sluice::AsSluiceClient(client_));
    relay_ = std::make_unique<sluice::MessageRelay>(sluice::RelayTargets{.proxy = proxy_.get()});
    sender_ = std::make_unique<sluice::ClientMessageSender>(*relay_, ids_);
    logs_ = std::make_unique<sluice::LogsSender>(*relay_);
  }

  // Sends the payload as a client message of the notify-deployed-plugins kind, which the collector
  // shows as the qv-vellum-content-type header.
  base::Status SendNotification(const std::string& payload) {
    return sender_->SendClientMessage(base::Context::Background(), payload,
                                      vellum::kNotifyDeployedPlugins);
  }

  // An unreachable control endpoint or a non-200 reply yields an empty array, so the size
  // assertions fail with a dump instead of a parse exception.
  nlohmann::json Messages() {
    auto res = cloud_.Control().Get("/sluice/messages");
    if (!res || res->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(res->body);
  }

  // Returns the full path, which is what SendLogs takes and what the tests check for removal.
  std::string WriteOutbox(const std::string& name, const std::string& content) {
    s_.Write("outbox/" + name, content);
    return s_.Path("outbox/" + name);
  }

  Scratch s_;
  DevCloudProcess cloud_;
  std::shared_ptr<grpcutil::BearerCredentials> creds_;
  std::shared_ptr<grpc::Channel> channel_;
  base::RecordingClientStatusSetter status_;
  FixedClientID ids_;
  std::shared_ptr<sluice::Client> client_;
  std::unique_ptr<sluice::Proxy> proxy_;
  std::unique_ptr<sluice::MessageRelay> relay_;
  std::unique_ptr<sluice::ClientMessageSender> sender_;
  std::unique_ptr<sluice::LogsSender> logs_;
};

// The large payload is 2.5 MiB (2621440 bytes); the expected call order shows a status query
// before its SendMessage and none before the small one.
TEST_F(SluiceUploadTest, LargeMessageAsksFirstSmallOneDoesNot) {
  const std::string large = Bytes(2 * kMiB + kMiB / 2, 11);
  ASSERT_TRUE(SendNotification(large));
  ASSERT_TRUE(SendNotification("small"));
  EXPECT_TRUE(proxy_->HasConnectivity());

  auto messages = Messages();
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["payload_sha256"], Sha256Hex(large));
  EXPECT_EQ(messages[0]["headers"]["qv-vellum-message-group"][0], "client-sluice");
  EXPECT_EQ(messages[0]["headers"]["qv-vellum-content-type"][0], "notify-deployed-plugins");
  EXPECT_EQ(messages[1]["payload_sha256"], Sha256Hex("small"));
  auto calls = cloud_.Calls();
  std::vector<std::string> methods;
  for (const auto& c : calls) {
    std::string m = c["method"];
    // Keeps the text after the last slash, so "/pkg.Service/SendMessage" becomes "SendMessage"; a
    // name without a slash stays whole, since rfind gives npos and npos + 1 is 0.
    methods.push_back(m.substr(m.rfind('/') + 1));
  }
  EXPECT_THAT(methods,
              ::testing::ElementsAre("RegisterClient", "GetSendMessageStatus", "SendMessage",
                                     "sluice.message", "SendMessage", "sluice.message"));
}

TEST_F(SluiceUploadTest, DroppedConnectionResumesFromTheCollectorsOffset) {
  const std::string payload = Bytes(3 * kMiB, 12);
  // The first SendMessage is cut after 1049353 bytes; the second starts from the collector's
  // offset, hence two calls and two status queries.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"drop_after_bytes", kMiB + 777}});
  ASSERT_TRUE(SendNotification(payload));
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["payload_sha256"], Sha256Hex(payload));
  EXPECT_EQ(messages[0]["calls"], 2) << "resumed, not started over";
  auto statuses = cloud_.Calls("GetSendMessageStatus");
  EXPECT_EQ(statuses.size(), 2u);
}

TEST_F(SluiceUploadTest, LogFileUploadResumesAndLeavesTheOutbox) {
  const std::string content = Bytes(3 * kMiB + 5, 13);
  const std::string path = WriteOutbox("logs.zip", content);
  // Dropping after 2 MiB of the 3 MiB + 5 file forces one resume; the stored copy named by "file"
  // must then have the full size.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"drop_after_bytes", 2 * kMiB}});
  ASSERT_TRUE(logs_->SendLogs(base::Context::Background(), "logs-42", path));
  EXPECT_FALSE(std::filesystem::exists(path));
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& m = messages[0];
  EXPECT_EQ(m["headers"]["qv-orvix-logs-id"][0], "logs-42");
  EXPECT_EQ(m["payload_sha256"], Sha256Hex(content));
  EXPECT_EQ(m["calls"], 2);
  ASSERT_TRUE(m.contains("file"));
  EXPECT_EQ(std::filesystem::file_size(m["file"].get<std::string>()), content.size());
}

TEST_F(SluiceUploadTest, OutboxFileKeptOnlyWhenTheUploadWasCutShort) {
  // Two attempts against a fault counted twice means every attempt fails with Unavailable, so
  // SendLogs returns false with the file still in place.
  MakeRelay({.MaxSendAttempt = 2});
  const std::string kept = WriteOutbox("kept.zip", "data");
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"code", "Unavailable"}, {"count", 2}});
  EXPECT_FALSE(logs_->SendLogs(base::Context::Background(), "l1", kept));
  EXPECT_TRUE(std::filesystem::exists(kept)) << "a transient outage keeps the file";
  EXPECT_FALSE(proxy_->HasConnectivity());

  const std::string refused = WriteOutbox("refused.zip", "data");
  // InvalidArgument counts as unrecoverable, which makes the sender delete the file rather than
  // keep it.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"code", "InvalidArgument"}});
  auto s = logs_->SendLogs(base::Context::Background(), "l2", refused);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().IsUnrecoverable());
  EXPECT_FALSE(std::filesystem::exists(refused)) << "a refusal for good removes it";

  // The kept file goes up on a later attempt.
  ASSERT_TRUE(logs_->SendLogs(base::Context::Background(), "l1", kept));
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_TRUE(proxy_->HasConnectivity());
}

TEST_F(SluiceUploadTest, ExpiredTokenIsMarkedUntilAnUploadSucceeds) {
  // One Unauthenticated reply: status_ records jwt_expired being set, then cleared once the
  // retried send succeeds.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"code", "Unauthenticated"}});
  ASSERT_TRUE(SendNotification("after a refresh"));
  EXPECT_THAT(status_.Events(), ::testing::ElementsAre("set jwt_expired", "clear jwt_expired"));
}

TEST_F(SluiceUploadTest, ConcurrentSendersAllArriveOnce) {
  // 6 threads of 5 messages give 30 payloads; sizes 1000 + 70000·t + i and seeds t·10 + i differ
  // for each pair, e.g. t=5, i=4 gives 351004 bytes, so want holds 30 distinct hashes.
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) want.insert(Sha256Hex(Bytes(1000 + 70000 * t + i, t * 10 + i)));
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Rebuilds the same bytes as the loop above, so each hash must land in want.
        if (!SendNotification(Bytes(1000 + 70000 * t + i, t * 10 + i))) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto messages = Messages();
  std::set<std::string> got, ids;
  for (const auto& m : messages) {
    got.insert(m["payload_sha256"].get<std::string>());
    ids.insert(m["sluice_message_id"].get<std::string>());
  }
  // Comparing the count as well as the sets catches duplicates, which a set would collapse.
  EXPECT_EQ(messages.size(), size_t{kThreads * kEach});
  EXPECT_EQ(got, want);
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach}) << "every message has its own Sluice number";
}

}  // namespace
}  // namespace orvix
