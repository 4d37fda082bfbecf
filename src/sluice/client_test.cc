#include "sluice/client.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "core/test_support.h"
#include "log/capture.h"
#include "sluice/messages.h"
#include "sluice/proxy.h"
#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kMiB = 1048576;
constexpr char kUUID[] = "0b7bd1a6-8c31-4a51-9d4c-2f5d0c0c1e11";

base::Error Rpc(grpc::StatusCode code) {
  return base::Error::Rpc(static_cast<int>(code), "rpc error: code " + std::to_string(code));
}

// One SendMessage call as the collector saw it.
struct Upload {
  std::string sluice_id;
  int64_t offset;
  std::vector<std::string> chunks;
  std::string Bytes() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// How the fake collector ends one SendMessage call.
struct Outcome {
  std::optional<base::Error> finish;  // the call's status
  int fail_write_at = -1;             // this chunk's Write reports a broken stream
};

class FakeSluice : public SluiceRPC {
 public:
  std::deque<base::Result<SendStatus>> statuses;
  std::deque<Outcome> outcomes;
  std::vector<Upload> uploads;
  std::vector<int64_t> status_queries;

  base::Result<SendStatus> GetSendMessageStatus(const base::Context&, int64_t id) override {
    status_queries.push_back(id);
    if (statuses.empty()) return SendStatus{SendStatus::Kind::kRetry, 0};
    auto s = statuses.front();
    statuses.pop_front();
    return s;
  }

  base::Result<std::unique_ptr<UploadStream>> SendMessage(const base::Context&,
                                                          const std::string& id,
                                                          int64_t offset) override {
    uploads.push_back({id, offset, {}});
    Outcome o;
    if (!outcomes.empty()) {
      o = outcomes.front();
      outcomes.pop_front();
    }
    return std::unique_ptr<UploadStream>(std::make_unique<Stream>(&uploads.back(), o));
  }

 private:
  class Stream : public UploadStream {
   public:
    Stream(Upload* u, Outcome o) : u_(u), o_(std::move(o)) {}
    bool Write(std::string chunk) override {
      if (static_cast<int>(u_->chunks.size()) == o_.fail_write_at) return false;
      u_->chunks.push_back(std::move(chunk));
      return true;
    }
    base::Status Finish() override {
      if (o_.finish) return *o_.finish;
      return {};
    }

   private:
    Upload* u_;
    Outcome o_;
  };
};

vellum::VellumMessage Message(std::string payload, const std::string& sluice_id = "42") {
  vellum::VellumMessage m;
  m.Message = vellum::Payload(std::move(payload));
  AppendDefaultHeaders(m.Headers, "deployment-statuses");
  m.Headers.AppendValue(vellum::kMessageID, kUUID);
  if (!sluice_id.empty()) m.Headers.AppendValue(vellum::kSluiceMessageID, sluice_id);
  return m;
}

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewClient(Config cfg = {}) {
    auto c = Client::NewClient(
        rpc_, cfg, [this] { return &status_; }, clock_);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  base::Context Ctx() { return base::Context::Background(clock_); }
  // The serialized form the collector must end up with.
  static std::string Serialized(const vellum::VellumMessage& m) {
    vellum::VellumHeaders h = m.Headers;
    return ConvertToSluiceMessage(h, m.Message);
  }

  log::LogCapture logs_;
  base::InstantClock clock_;
  std::shared_ptr<FakeSluice> rpc_ = std::make_shared<FakeSluice>();
  base::RecordingClientStatusSetter status_;
  core::testing::ScratchDir dir_;
};

TEST_F(ClientTest, LargeMessageAsksForTheOffsetThenGoesInChunks) {
  auto client = NewClient();
  auto msg = Message(std::string(2 * kMiB + kMiB / 2, 'x'));
  ASSERT_TRUE(client->SendMessage(Ctx(), msg));
  EXPECT_THAT(rpc_->status_queries, ElementsAre(42));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  const Upload& u = rpc_->uploads[0];
  EXPECT_EQ(u.sluice_id, "42");
  EXPECT_EQ(u.offset, 0);
  ASSERT_EQ(u.chunks.size(), 3u);
  EXPECT_EQ(u.chunks[0].size(), size_t{kMiB});
  EXPECT_EQ(u.chunks[1].size(), size_t{kMiB});
  EXPECT_EQ(u.Bytes(), Serialized(msg));
  EXPECT_TRUE(logs_.Contains("Sent 40% of the message to the cluster")) << logs_.Text();
}

TEST_F(ClientTest, SmallMessageGoesInOneChunkWithoutAsking) {
  auto client = NewClient();
  auto msg = Message(std::string(100, 'y'));
  ASSERT_TRUE(client->SendMessage(Ctx(), msg));
  EXPECT_TRUE(rpc_->status_queries.empty());
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_THAT(rpc_->uploads[0].chunks, ElementsAre(Serialized(msg)));
}

TEST_F(ClientTest, CollectorOffsetDecidesWhereTheUploadResumes) {
  auto msg = Message(std::string(kMiB + 10, 'z'));
  const std::string all = Serialized(msg);
  const int64_t size = static_cast<int64_t>(all.size());
  struct Case {
    std::string name;
    base::Result<SendStatus> answer;
    int64_t want_offset;  // -1: nothing uploaded
  };
  std::vector<Case> cases = {
      {"retry from the middle", SendStatus{SendStatus::Kind::kRetry, 1000}, 1000},
      {"retry at the size: all there", SendStatus{SendStatus::Kind::kRetry, size}, -1},
      {"offset beyond the size", SendStatus{SendStatus::Kind::kRetry, size + 1}, 0},
      {"negative offset", SendStatus{SendStatus::Kind::kRetry, -5}, 0},
      {"status ok restarts", SendStatus{SendStatus::Kind::kOK, 500}, 0},
      {"query refused", base::Result<SendStatus>(Rpc(grpc::StatusCode::PERMISSION_DENIED)), 0},
  };
  for (auto& c : cases) {
    rpc_ = std::make_shared<FakeSluice>();
    rpc_->statuses.push_back(c.answer);
    auto client = NewClient();
    ASSERT_TRUE(client->SendMessage(Ctx(), msg)) << c.name;
    if (c.want_offset < 0) {
      EXPECT_TRUE(rpc_->uploads.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(rpc_->uploads.size(), 1u) << c.name;
    EXPECT_EQ(rpc_->uploads[0].offset, c.want_offset) << c.name;
    EXPECT_EQ(rpc_->uploads[0].Bytes(), all.substr(static_cast<size_t>(c.want_offset))) << c.name;
  }
  EXPECT_TRUE(logs_.Contains("Invalid offset returned from SendMessageStatus"));
  EXPECT_TRUE(logs_.Contains("The whole message appears to be sent already"));
  EXPECT_TRUE(logs_.Contains("All attempts to get SendMessageStatus failed"));
}

TEST_F(ClientTest, TransientFailuresAreRetriedPermanentOnesAreNot) {
  auto client = NewClient();
  rpc_->outcomes = {
      {Rpc(grpc::StatusCode::UNAVAILABLE)}, {Rpc(grpc::StatusCode::UNAUTHENTICATED)}, {}};
  ASSERT_TRUE(client->SendMessage(Ctx(), Message("p")));
  EXPECT_EQ(rpc_->uploads.size(), 3u);
  EXPECT_THAT(status_.Events(), ElementsAre("set jwt_expired", "clear jwt_expired"));

  for (auto code : {grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::NOT_FOUND,
                    grpc::StatusCode::PERMISSION_DENIED}) {
    rpc_->uploads.clear();
    rpc_->outcomes = {{Rpc(code)}, {}};
    auto s = client->SendMessage(Ctx(), Message("p"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().RpcCode(), static_cast<int>(code));
    EXPECT_EQ(rpc_->uploads.size(), 1u) << code;
  }
  EXPECT_TRUE(logs_.Contains("Failed to send message"));
}

TEST_F(ClientTest, AttemptsAreBoundedByTheSetting) {
  auto client = NewClient({.MaxSendAttempt = 3});
  for (int i = 0; i < 5; ++i) rpc_->outcomes.push_back({Rpc(grpc::StatusCode::UNAVAILABLE)});
  ASSERT_FALSE(client->SendMessage(Ctx(), Message("p")));
  EXPECT_EQ(rpc_->uploads.size(), 3u);
}

TEST_F(ClientTest, BrokenStreamStopsSendingAndTheCallsStatusCounts) {
  auto client = NewClient({.MaxSendAttempt = 1, .MaxPayloadSize = 16});
  rpc_->outcomes = {{Rpc(grpc::StatusCode::UNAVAILABLE), 1}};
  ASSERT_FALSE(client->SendMessage(Ctx(), Message(std::string(100, 'q'))));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_EQ(rpc_->uploads[0].chunks.size(), 1u);
  EXPECT_TRUE(logs_.Contains("Error while sending Sluice message chunk"));
}

TEST_F(ClientTest, BadIdentifiersAreRefusedBeforeUploading) {
  auto client = NewClient();
  auto no_id = Message("p");
  no_id.Headers.Delete(vellum::kMessageID);
  auto not_uuid = Message("p");
  not_uuid.Headers.Set(vellum::VellumHeader(vellum::kMessageID, {"nope"}));
  auto bad_sluice = Message("p", "12x");
  struct Case {
    vellum::VellumMessage msg;
    std::string error;
  };
  std::vector<Case> cases = {
      {no_id, "\"qv-vellum-message-id\" header error: "},
      {not_uuid, "\"qv-vellum-message-id\" (value: \"nope\") is not GUID type: "},
      {bad_sluice, "\"qv-sluice-message-id\" header error: "},
  };
  for (auto& c : cases) {
    auto s = client->SendMessage(Ctx(), c.msg);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
  }
  EXPECT_TRUE(rpc_->uploads.empty());

  // Without a Sluice number the client makes one.
  ASSERT_TRUE(client->SendMessage(Ctx(), Message("p", "")));
  EXPECT_TRUE(logs_.Contains("Sluice msg ID was not set"));
  EXPECT_GT(std::stoll(rpc_->uploads.at(0).sluice_id), 0);
}

TEST_F(ClientTest, InvalidSettingsFallBackToDefaults) {
  Config c = NormalizeConfig({.MaxSendAttempt = -1, .MaxPayloadSize = 0});
  EXPECT_EQ(c.MaxSendAttempt, 0);
  EXPECT_EQ(c.MaxPayloadSize, kMiB);
  EXPECT_TRUE(logs_.Contains("Invalid setting for max-send-attempt, must be > 0, default is set"));
  EXPECT_TRUE(logs_.Contains("Invalid setting for max-payload-size, must be > 0, default is set"));
  EXPECT_FALSE(Client::NewClient(nullptr, {}, nullptr));
}

class FileUploadTest : public ClientTest {
 protected:
  vellum::VellumMessage FileMessage(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    core::testing::WriteFile(path, content);
    vellum::VellumMessage m;
    AppendCollectLogHeaders(m.Headers, "logs-1");
    m.Headers.AppendValue(vellum::kContentPath, path);
    m.Headers.AppendValue(vellum::kMessageID, kUUID);
    m.Headers.AppendValue(vellum::kSluiceMessageID, "77");
    return m;
  }
  static std::string Path(const vellum::VellumMessage& m) {
    return m.Headers.GetValue(vellum::kContentPath).value();
  }
};

TEST_F(FileUploadTest, HeaderBlockThenFileBytesAndResumeWithFileBytesOnly) {
  auto client = NewClient({.MaxPayloadSize = 64});
  std::string content;
  for (int i = 0; i < 200; ++i) content += static_cast<char>('a' + i % 26);
  auto msg = FileMessage("logs.zip", content);
  ASSERT_TRUE(client->SendFile(Ctx(), msg));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  std::string sent = rpc_->uploads[0].Bytes();
  auto parsed = ConvertFromSluiceMessage(sent);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Message.str(), content);
  EXPECT_EQ(parsed->Headers.GetValue("content-length").value(), "200");
  EXPECT_EQ(rpc_->uploads[0].chunks.size(), 4u) << "header block rides with the first chunk";
  EXPECT_FALSE(std::filesystem::exists(Path(msg))) << "delivered: removed from the outbox";

  auto again = FileMessage("logs2.zip", content);
  rpc_->uploads.clear();
  rpc_->statuses.push_back(SendStatus{SendStatus::Kind::kRetry, 150});
  ASSERT_TRUE(client->SendFile(Ctx(), again));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_EQ(rpc_->uploads[0].offset, 150);
  EXPECT_EQ(rpc_->uploads[0].Bytes(), content.substr(150));
}

TEST_F(FileUploadTest, EmptyFileSendsNothing) {
  auto client = NewClient();
  auto msg = FileMessage("empty.zip", "");
  ASSERT_TRUE(client->SendFile(Ctx(), msg));
  EXPECT_TRUE(rpc_->uploads.empty());
  EXPECT_FALSE(std::filesystem::exists(Path(msg)));
}

TEST_F(FileUploadTest, FileIsKeptUnlessDeliveredOrRefusedForGood) {
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    bool cancel_first;
    bool want_kept;
  };
  std::vector<Case> cases = {
      {"refused", {{Rpc(grpc::StatusCode::INVALID_ARGUMENT)}}, false, false},
      {"denied", {{Rpc(grpc::StatusCode::PERMISSION_DENIED)}}, false, false},
      {"retries run out",
       {{Rpc(grpc::StatusCode::UNAVAILABLE)}, {Rpc(grpc::StatusCode::UNAVAILABLE)}},
       false,
       true},
      {"shutting down", {{Rpc(grpc::StatusCode::UNAVAILABLE)}}, true, true},
  };
  for (auto& c : cases) {
    rpc_ = std::make_shared<FakeSluice>();
    rpc_->outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    auto client = NewClient({.MaxSendAttempt = 2});
    auto msg = FileMessage("f.zip", "data");
    auto [ctx, cancel] = base::WithCancel(Ctx());
    if (c.cancel_first) cancel();
    EXPECT_FALSE(client->SendFile(ctx, msg)) << c.name;
    EXPECT_EQ(std::filesystem::exists(Path(msg)), c.want_kept) << c.name;
  }
  EXPECT_TRUE(logs_.Contains("Keeping file in outbox: its upload was cut short"));
}

// The proxy over the real client and the fake collector.
TEST_F(ClientTest, ProxyStampsIdentifiersAndTracksConnectivity) {
  auto client = NewClient({.MaxSendAttempt = 1});
  auto proxy = NewSluiceProxyWithCtx(Ctx(), AsSluiceClient(client), clock_);
  EXPECT_FALSE(proxy->HasConnectivity());

  vellum::VellumMessage m;
  AppendDefaultHeaders(m.Headers, "heartbeat");
  m.Headers.AppendValue(vellum::kSluiceMessageID, "1");
  ASSERT_TRUE(proxy->Send(Ctx(), m));
  EXPECT_TRUE(proxy->HasConnectivity());
  EXPECT_TRUE(client->DataEntries()[0].Value.get<bool>());
  EXPECT_TRUE(logs_.Contains(
      "Header \\\"qv-sluice-message-id\\\" (value: [1]) shall not be set by the caller."))
      << logs_.Text();
  auto sent = ConvertFromSluiceMessage(rpc_->uploads.at(0).Bytes());
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Headers.GetValue(vellum::kMessageID)->size(), 36u);
  EXPECT_NE(sent->Headers.GetValue(vellum::kSluiceMessageID).value(), "1");
  EXPECT_EQ(sent->Headers.GetValue(vellum::kSluiceMessageID).value(), rpc_->uploads[0].sluice_id);

  rpc_->outcomes = {{Rpc(grpc::StatusCode::UNAVAILABLE)}};
  EXPECT_FALSE(proxy->Send(Ctx(), m));
  EXPECT_FALSE(proxy->HasConnectivity());

  proxy->Stop();
  EXPECT_TRUE(logs_.Contains("Sluice Proxy closed"));
  EXPECT_FALSE(proxy->Send(Ctx(), m)) << "a stopped proxy uploads nothing";
}

}  // namespace
}  // namespace orvix::sluice
