// Runs the built orvix-devcloud and uploads to its Sluice collector with raw gRPC stubs:
// messages in one and several chunks, a dropped stream resumed from the offset the collector
// reports, file uploads saved to disk, and the calls the collector refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "core/test_support.h"
#include "grpcutil/connection.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "tests/integration/cloud_token.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/payload.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

namespace reg = ::quorvane::orvix::service::contract::internal;
namespace sluice = ::quorvane::sluice::internal;
using StatusResp = sluice::SluiceServerGetSendMessageStatusResp;
using testing::Bytes;
using testing::DevCloudProcess;
using ::testing::HasSubstr;
using testing::Scratch;
using testing::Sha256;
using testing::Sha256Hex;

// Passed both as the devcloud's -access-token and to RegisterForIdToken in IdToken, so the
// registration in SetUp succeeds only because both sides use this same value.
constexpr char kToken[] = "devcloud-sluice-access-token";
// 1 << 20 = 1,048,576 bytes. Chunk sizes and payload sizes are built from it, so an offset such as
// kMiB + 12345 lands 12345 bytes into the second 1 MiB chunk.
constexpr int64_t kMiB = int64_t{1} << 20;

// A serialized message as the agent uploads it: "name:value\n" lines, an empty line, the payload.
std::string Message(const std::string& payload,
                    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  // Three fixed header lines come first, then any extra pairs, then content-length and the blank
  // line that ends the header block. For payload "abc" the result ends in "content-length:3\n\n"
  // followed by "abc", so the header size is msg.size() - 3.
  std::string out =
      "qv-vellum-version:0.1\n"
      "qv-vellum-content-type:notify-deployed-plugins\n"
      "qv-vellum-message-id:6b1f2e1c-3f55-4c1e-9a55-0d6f2a1c0b11\n";
  // Extra pairs are written in the order given, each as "key:value\n", and always before
  // content-length.
  for (const auto& [k, v] : extra) out += k + ":" + v + "\n";
  out += "content-length:" + std::to_string(payload.size()) + "\n\n";
  return out + payload;
}

// Cuts are absolute positions into bytes, in rising order; each piece runs from the previous cut
// to this one, and the last piece is the remainder. For 10 bytes and cuts {3, 7} the pieces are
// [0,3), [3,7) and [7,10). Two equal cuts give an empty piece.
std::vector<std::string> Split(const std::string& bytes, std::vector<size_t> cuts) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    out.push_back(bytes.substr(from, cut - from));
    from = cut;
  }
  out.push_back(bytes.substr(from));
  return out;
}

// Fixed-size pieces; only the last may be shorter, and empty input gives no pieces, so Send would
// then write nothing. A 2.5 MiB payload plus its header, cut at kMiB, gives three chunks.
std::vector<std::string> Chunks(const std::string& bytes, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += size) out.push_back(bytes.substr(i, size));
  return out;
}

// Each test gets its own devcloud, with a call record in a scratch directory, one channel whose
// bearer credentials carry an ID token from registration, and a Sluice stub on that channel.
class DevCloudSluiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start's ASSERTs return only from Start itself. Wrapping the call stops SetUp there, instead
    // of dialing port 0.
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-record", s_.Path("calls.jsonl")}));
    // The credentials object stays shared with the channel. A later SetToken changes the bearer
    // header of every following call on the same stub, and WithoutTokenIsUnauthenticated depends
    // on this.
    creds_ = std::make_shared<grpcutil::BearerCredentials>();
    auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    channel_ = *channel;
    stub_ = sluice::SluiceService::NewStub(*channel);
    // RegisterForIdToken works through channel_, so channel_ must be assigned before this line.
    // Until this line the credentials hold no token.
    creds_->SetToken(IdToken());
  }

  void TearDown() override {
    // Stop returns the exit status of the devcloud. Any test whose devcloud does not exit cleanly
    // on SIGTERM fails here.
    stub_.reset();
    core::ExitStatus status = cloud_.Stop();
    EXPECT_TRUE(status.Success()) << status.Text();
  }

  std::string IdToken() { return testing::RegisterForIdToken(channel_, kToken, "host-s"); }

  // One SendMessage call; `metadata` replaces the Sluice number and offset when given.
  grpc::Status Send(int64_t id, int64_t offset, const std::vector<std::string>& chunks,
                    std::optional<std::map<std::string, std::string>> metadata = std::nullopt) {
    // A ClientContext serves one call only, so each Send builds a new one.
    grpc::ClientContext ctx;
    // The 60-second deadline also has to cover LargeMessage, which streams about 70 MiB through
    // this helper.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    // Given metadata replaces both Sluice headers entirely. This lets
    // BadMetadataIsAnInvalidArgument leave out the id or offset, or send malformed values; the id
    // and offset arguments are then ignored.
    if (metadata) {
      for (const auto& [k, v] : *metadata) ctx.AddMetadata(k, v);
    } else {
      ctx.AddMetadata("qv-sluice-message-id", std::to_string(id));
      ctx.AddMetadata("qv-sluice-message-offset", std::to_string(offset));
    }
    sluice::SendMessageResponse resp;
    auto writer = stub_->SendMessage(&ctx, &resp);
    // Write returns false once the stream has broken, for example after an injected drop. The loop
    // stops there, and Finish reports the status the server ended the call with.
    for (const auto& chunk : chunks) {
      sluice::SendMessageRequest req;
      req.set_data(chunk);
      if (!writer->Write(req)) break;
    }
    // WritesDone tells the collector that no more data follows. Finish then waits for the
    // collector's final status.
    writer->WritesDone();
    return writer->Finish();
  }

  // The defaults apply only until Status fills them in. Status overwrites them even when the call
  // fails, and then reads them from the empty response, so offset becomes 0.
  struct Progress {
    grpc::Status status;
    // STATUS_UNSPECIFIED is a placeholder that Status always overwrites.
    StatusResp::Status result = StatusResp::STATUS_UNSPECIFIED;
    int64_t offset = -1;
  };
  // One GetSendMessageStatus call for the message id. The gRPC status is kept beside the reported
  // result and offset, so tests can tell a refused call apart from a RETRY answer.
  Progress Status(int64_t id) {
    sluice::GetSendMessageStatusRequest req;
    req.set_message_id(id);
    sluice::GetSendMessageStatusResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    Progress out;
    out.status = stub_->GetSendMessageStatus(&ctx, req, &resp);
    out.result = resp.result().status();
    out.offset = resp.result().offset();
    return out;
  }

  // The sluice listing of completed messages, fetched from the control API. A failed request
  // records an expectation failure and yields an empty array, so the caller's own size check
  // reports it too.
  nlohmann::json Messages() {
    auto res = cloud_.Control().Get("/sluice/messages");
    EXPECT_TRUE(res);
    if (!res) return nlohmann::json::array();
    EXPECT_EQ(res->status, 200);
    return nlohmann::json::parse(res->body);
  }

  // Declared before cloud_, so it is destroyed after it: the devcloud is stopped before its
  // scratch directory goes away.
  Scratch s_;
  DevCloudProcess cloud_;
  std::shared_ptr<grpcutil::BearerCredentials> creds_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<sluice::SluiceService::Stub> stub_;
};

// Before any upload, an unknown id already answers RETRY with offset 0.
TEST_F(DevCloudSluiceTest, MessageInOneChunk) {
  const std::string payload = "deployed plugins payload";
  const std::string msg = Message(payload);
  EXPECT_EQ(Status(101).result, StatusResp::STATUS_RETRY);
  EXPECT_EQ(Status(101).offset, 0);

  // A single chunk carrying both the header block and the payload completes the message in one
  // call.
  grpc::Status sent = Send(101, 0, {msg});
  ASSERT_TRUE(sent.ok()) << sent.error_message();

  Progress done = Status(101);
  ASSERT_TRUE(done.status.ok()) << done.status.error_message();
  EXPECT_EQ(done.result, StatusResp::STATUS_OK);
  // For a plain message the offset counts every byte of the message, header included.
  EXPECT_EQ(done.offset, static_cast<int64_t>(msg.size()));

  // Each header maps to an array of values. header_size plus payload_size equals total_size.
  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  const nlohmann::json& m = messages[0];
  EXPECT_EQ(m["sluice_message_id"], "101");
  EXPECT_EQ(m["headers"]["qv-vellum-content-type"],
            nlohmann::json::array({"notify-deployed-plugins"}));
  EXPECT_EQ(m["headers"]["content-length"],
            nlohmann::json::array({std::to_string(payload.size())}));
  EXPECT_EQ(m["payload_size"], payload.size());
  EXPECT_EQ(m["header_size"], msg.size() - payload.size());
  EXPECT_EQ(m["total_size"], msg.size());
  EXPECT_EQ(m["payload_sha256"], Sha256Hex(payload));
  EXPECT_EQ(base::Base64Decode(m["payload_base64"].get<std::string>()), payload);
  // calls is 1 because one SendMessage call carried the whole message.
  EXPECT_EQ(m["calls"], 1);
  // Without a content path the message is kept in the listing, not written to a file.
  EXPECT_FALSE(m.contains("file"));

  // The completed message is recorded right after the call that completed it.
  nlohmann::json calls = cloud_.Calls();
  // The collector adds a record with method "sluice.message" when a message completes. The record
  // just before it must be the SendMessage call that completed it.
  auto at = std::find_if(calls.begin(), calls.end(),
                         [](const nlohmann::json& c) { return c["method"] == "sluice.message"; });
  ASSERT_NE(at, calls.end()) << calls.dump();
  ASSERT_NE(at, calls.begin());
  EXPECT_EQ((*(at - 1))["method"], "/quorvane.sluice.internal.SluiceService/SendMessage");
  EXPECT_EQ((*at)["sluice_message_id"], "101");
  EXPECT_EQ((*at)["payload_sha256"], Sha256Hex(payload));
  // Calls filters by method. The short name "SendMessage" also selects the full method path, as
  // the metadata check below shows.
  EXPECT_EQ(cloud_.Calls("sluice.message").size(), 1u);
  nlohmann::json sends = cloud_.Calls("SendMessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["metadata"]["qv-sluice-message-id"], "101");
}

TEST_F(DevCloudSluiceTest, MessageInThreeChunks) {
  // The payload is 100 KiB = 102,400 bytes.
  const std::string payload = Bytes(100 * 1024);
  const std::string msg = Message(payload);
  // The header block's closing pair of line feeds is split between the first two chunks.
  size_t header_end = msg.find("\n\n");
  // header_end is the index of the first of the two line feeds. The cut at header_end + 1 leaves
  // one line feed in each of the first two chunks, and the cut at header_end + 50000 splits the
  // payload.
  ASSERT_NE(header_end, std::string::npos);
  grpc::Status sent = Send(102, 0, Split(msg, {header_end + 1, header_end + 50000}));
  ASSERT_TRUE(sent.ok()) << sent.error_message();

  EXPECT_EQ(Status(102).result, StatusResp::STATUS_OK);
  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["payload_size"], payload.size());
  // If the pair starts at index 150, the header runs over bytes 0 through 151, which is 152 =
  // header_end + 2 bytes.
  EXPECT_EQ(messages[0]["header_size"], header_end + 2);
  EXPECT_EQ(messages[0]["payload_sha256"], Sha256Hex(payload));
  // Above 64 KiB the payload is not repeated in the listing.
  EXPECT_FALSE(messages[0].contains("payload_base64"));
}

TEST_F(DevCloudSluiceTest, MessageOverSeveralCallsAndRestart) {
  // h is the header size. The payload is 10 bytes, so the whole message is h + 10 bytes.
  const std::string msg = Message("abcdefghij");
  const int64_t h = static_cast<int64_t>(msg.find("\n\n") + 2);  // end of the header block
  // Part of a header block counts as nothing: the sender starts over.
  ASSERT_TRUE(Send(103, 0, {msg.substr(0, static_cast<size_t>(h - 1))}).ok());
  EXPECT_EQ(Status(103).offset, 0);
  // h + 2 bytes: the whole header block and 2 payload bytes, so the held offset becomes h + 2.
  ASSERT_TRUE(Send(103, 0, {msg.substr(0, static_cast<size_t>(h + 2))}).ok());
  EXPECT_EQ(Status(103).offset, h + 2);
  // Three more bytes at the held offset give h + 5. This is 5 of the 10 payload bytes, so the
  // answer stays RETRY.
  ASSERT_TRUE(Send(103, h + 2, {msg.substr(static_cast<size_t>(h + 2), 3)}).ok());
  EXPECT_EQ(Status(103).result, StatusResp::STATUS_RETRY);
  EXPECT_EQ(Status(103).offset, h + 5);
  // Offset 0 starts the message again.
  ASSERT_TRUE(Send(103, 0, {msg.substr(0, static_cast<size_t>(h + 1))}).ok());
  // The restart with h + 1 bytes drops the h + 5 bytes held before.
  EXPECT_EQ(Status(103).offset, h + 1);
  ASSERT_TRUE(Send(103, h + 1, {msg.substr(static_cast<size_t>(h + 1))}).ok());
  EXPECT_EQ(Status(103).result, StatusResp::STATUS_OK);
  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Five calls were made, yet calls is 2. Only the restart at offset 0 and the call that finished
  // the message count toward it.
  EXPECT_EQ(messages[0]["calls"], 2);
  EXPECT_EQ(messages[0]["payload_sha256"], Sha256Hex("abcdefghij"));
}

TEST_F(DevCloudSluiceTest, DroppedStreamResumesFromTheHeldOffset) {
  // The payload is 2.5 MiB = 2,621,440 bytes, built with seed 7.
  const std::string payload = Bytes(static_cast<size_t>(2 * kMiB + kMiB / 2), 7);
  const std::string msg = Message(payload);
  // 1,048,576 + 12,345 = 1,060,921: the drop comes partway into the second 1 MiB chunk.
  const int64_t drop_at = kMiB + 12345;
  // The injected fault cuts the next SendMessage stream after drop_after_bytes bytes have arrived.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"drop_after_bytes", drop_at}});

  grpc::Status dropped = Send(104, 0, Chunks(msg, static_cast<size_t>(kMiB)));
  EXPECT_EQ(dropped.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(dropped.error_message(), "injected stream drop");

  Progress held = Status(104);
  ASSERT_TRUE(held.status.ok()) << held.status.error_message();
  EXPECT_EQ(held.result, StatusResp::STATUS_RETRY);
  // The collector keeps every byte up to the drop, and no more.
  EXPECT_EQ(held.offset, drop_at);
  // An unfinished message does not appear in the listing.
  EXPECT_TRUE(Messages().empty());

  // The rest of the message from the held offset is cut into 1 MiB chunks again. This is the
  // agent's resume path.
  grpc::Status resumed =
      Send(104, held.offset, Chunks(msg.substr(static_cast<size_t>(held.offset)), kMiB));
  ASSERT_TRUE(resumed.ok()) << resumed.error_message();
  Progress done = Status(104);
  EXPECT_EQ(done.result, StatusResp::STATUS_OK);
  EXPECT_EQ(done.offset, static_cast<int64_t>(msg.size()));
  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["payload_sha256"], Sha256Hex(payload));
  // calls is 2: the dropped call and the resume.
  EXPECT_EQ(messages[0]["calls"], 2);

  // The dropped call is recorded with the fault it met.
  nlohmann::json sends = cloud_.Calls("SendMessage");
  ASSERT_EQ(sends.size(), 2u);
  // The drop was used up by the first call, so the resume carries no drop field.
  EXPECT_EQ(sends[0]["drop_after_bytes"], drop_at);
  EXPECT_FALSE(sends[1].contains("drop_after_bytes"));
}

TEST_F(DevCloudSluiceTest, FileUploadIsSavedWithItsExactBytes) {
  // The file is 300 KiB = 307,200 bytes, built with seed 3.
  const std::string file = Bytes(300 * 1024, 3);
  std::string header =
      "qv-vellum-message-destination:orvix-collect-logs\n"
      "qv-vellum-content-type:orvixclient-logs\n"
      "qv-orvix-logs-id:logs-1\n"
      "qv-vellum-content-path:/var/lib/orvixclient/outbox/logs 1.zip\n"
      "content-length:" +
      std::to_string(file.size()) + "\n\n";
  // The header block travels with the first part of the file. A file upload resumes by its
  // position in the file: the status counts file bytes, and a resume below what is held sends
  // the rest of the file again.
  ASSERT_TRUE(Send(105, 0, {header + file.substr(0, 200000)}).ok());
  // 200000 counts file bytes only. The header block sent in the same call is not part of it.
  EXPECT_EQ(Status(105).offset, 200000);
  // Resuming at 150000, below the 200000 held, is accepted. The bytes from 150000 on are sent
  // again in 64 KiB chunks.
  grpc::Status sent = Send(105, 150000, Chunks(file.substr(150000), 64 * 1024));
  ASSERT_TRUE(sent.ok()) << sent.error_message();

  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  const nlohmann::json& m = messages[0];
  EXPECT_EQ(m["headers"]["qv-vellum-content-path"],
            nlohmann::json::array({"/var/lib/orvixclient/outbox/logs 1.zip"}));
  EXPECT_EQ(m["payload_size"], file.size());
  EXPECT_EQ(m["payload_sha256"], Sha256Hex(file));
  ASSERT_TRUE(m.contains("file")) << m.dump();
  std::string saved = m["file"].get<std::string>();
  EXPECT_EQ(std::filesystem::path(saved).parent_path(),
            std::filesystem::path(s_.Path("sluice-files")));
  // The saved name is the message id, a dash, and the last part of the content path with its space
  // turned into an underscore: "logs 1.zip" becomes "105-logs_1.zip".
  EXPECT_EQ(std::filesystem::path(saved).filename(), "105-logs_1.zip");
  // EXPECT_TRUE on == keeps a mismatch from printing both 300 KiB strings.
  EXPECT_TRUE(core::testing::ReadFile(saved) == file) << "saved file differs from the upload";
  // Nothing of the upload is left beside it.
  std::vector<std::string> names;
  // The directory listing must hold only the finished file. Any leftover part file from the upload
  // would show up here.
  for (const auto& e : std::filesystem::directory_iterator(s_.Path("sluice-files"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("105-logs_1.zip"));
}

TEST_F(DevCloudSluiceTest, EmptyFileUpload) {
  std::string header =
      "qv-vellum-content-type:orvixclient-logs\n"
      "qv-vellum-content-path:/tmp/empty.zip\n"
      "content-length:0\n\n";
  // With content-length 0, the header block alone completes the upload.
  ASSERT_TRUE(Send(106, 0, {header}).ok());
  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["payload_size"], 0);
  ASSERT_TRUE(messages[0].contains("file"));
  // Even an empty upload produces a file on disk.
  EXPECT_EQ(core::testing::ReadFile(messages[0]["file"].get<std::string>()), "");
}

TEST_F(DevCloudSluiceTest, OffsetBeyondHeldIsAFailedPrecondition) {
  const std::string msg = Message("payload");
  // The first 10 bytes of the message, still inside the header block.
  ASSERT_TRUE(Send(107, 0, {msg.substr(0, 10)}).ok());
  // Offset 20 lies past the 10 bytes held, so this call is refused.
  grpc::Status beyond = Send(107, 20, {msg.substr(20)});
  EXPECT_EQ(beyond.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(beyond.error_message(), HasSubstr("offset 20 is beyond the 10 bytes held"));
  // The error message counts 10 bytes held, yet the status reports 0, because the header block is
  // not finished.
  EXPECT_EQ(Status(107).offset, 0) << "an unfinished header block counts as nothing";

  // Nothing held at all.
  EXPECT_EQ(Send(108, 5, {"x"}).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(Status(108).offset, 0);
}

TEST_F(DevCloudSluiceTest, BadMetadataIsAnInvalidArgument) {
  // An empty map sends neither Sluice header, so the message id is missing. The id argument 0 is
  // not sent.
  grpc::Status missing = Send(0, 0, {Message("x")}, std::map<std::string, std::string>{});
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(missing.error_message(), HasSubstr("qv-sluice-message-id"));
  // A message id that is not a number.
  EXPECT_EQ(Send(0, 0, {Message("x")},
                 std::map<std::string, std::string>{{"qv-sluice-message-id", "12ab"}})
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // A negative offset.
  EXPECT_EQ(Send(0, 0, {Message("x")},
                 std::map<std::string, std::string>{{"qv-sluice-message-id", "5"},
                                                    {"qv-sluice-message-offset", "-1"}})
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // Without an offset the upload starts at 0.
  EXPECT_TRUE(
      Send(0, 0, {Message("x")}, std::map<std::string, std::string>{{"qv-sluice-message-id", "5"}})
          .ok());
  EXPECT_EQ(Status(5).result, StatusResp::STATUS_OK);
}

TEST_F(DevCloudSluiceTest, MalformedMessagesAreInvalidArguments) {
  // Bytes after the end of the message: the message itself is complete.
  std::string msg = Message("1234");
  // One byte past the 4-byte payload. The call is refused, but the message up to its end is kept
  // and complete.
  grpc::Status extra = Send(109, 0, {msg + "5"});
  EXPECT_EQ(extra.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(extra.error_message(), HasSubstr("beyond the end of message 109"));
  EXPECT_EQ(Status(109).result, StatusResp::STATUS_OK);
  // After completion, more data at the end offset is refused as well.
  EXPECT_EQ(Send(109, static_cast<int64_t>(msg.size()), {"more"}).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  // No content-length: the message cannot end, and nothing of it is kept.
  grpc::Status no_length = Send(110, 0, {"qv-vellum-content-type:heartbeat\n\n"});
  EXPECT_EQ(no_length.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(no_length.error_message(), HasSubstr("content-length"));
  EXPECT_EQ(Status(110).offset, 0);
  // A content-length that is not a number.
  EXPECT_EQ(Send(111, 0, {"content-length:x1\n\n"}).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  // Only message 109 reached the listing.
  EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(DevCloudSluiceTest, CodeFaultsApplyToBothMethods) {
  // A single code with the short method name fails the next SendMessage only; the successful Send
  // below shows it is used up.
  cloud_.Post("/fault", {{"method", "SendMessage"}, {"code", "Unavailable"}});
  // A list of codes under the full method path answers the next calls one code each, in list
  // order.
  cloud_.Post("/fault", {{"method", "/quorvane.sluice.internal.SluiceService/GetSendMessageStatus"},
                         {"codes", {"Unauthenticated", "InvalidArgument"}}});
  const std::string msg = Message("faults");
  EXPECT_EQ(Send(112, 0, {msg}).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Status(112).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Status(112).status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The codes list is exhausted here. The failed send held nothing, so the offset is 0.
  Progress none = Status(112);
  ASSERT_TRUE(none.status.ok());
  EXPECT_EQ(none.offset, 0);
  ASSERT_TRUE(Send(112, 0, {msg}).ok());
  EXPECT_EQ(Status(112).result, StatusResp::STATUS_OK);

  // A drop is for SendMessage alone and stands for the failure itself.
  auto res = cloud_.Control().Post(
      "/fault", nlohmann::json{{"method", "GetSendMessageStatus"}, {"drop_after_bytes", 1}}.dump(),
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // A drop and a code together are refused.
  res = cloud_.Control().Post(
      "/fault",
      nlohmann::json{{"method", "SendMessage"}, {"drop_after_bytes", 1}, {"code", "Internal"}}
          .dump(),
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST_F(DevCloudSluiceTest, WithoutTokenIsUnauthenticated) {
  // The empty token is tried first, then a token that is not a valid ID token.
  creds_->SetToken("");
  EXPECT_EQ(Send(113, 0, {Message("x")}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Status(113).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  creds_->SetToken("not-a-token");
  EXPECT_EQ(Send(113, 0, {Message("x")}).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // Unauthenticated uploads store nothing.
  EXPECT_TRUE(Messages().empty());
}

// A payload above the in-memory limit goes through a file and leaves none behind.
TEST_F(DevCloudSluiceTest, LargeMessage) {
  // The 70 MiB payload plus its header is cut into 71 chunks at kMiB; the last chunk holds only
  // the header's extra bytes.
  const std::string payload = Bytes(static_cast<size_t>(70 * kMiB), 11);
  const std::string msg = Message(payload);
  grpc::Status sent = Send(114, 0, Chunks(msg, static_cast<size_t>(kMiB)));
  ASSERT_TRUE(sent.ok()) << sent.error_message();
  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["payload_sha256"], Sha256Hex(payload));
  // Without a content path, no file is reported even at this size.
  EXPECT_FALSE(messages[0].contains("file"));
  // std::filesystem::is_empty throws if the path is missing, so this also requires sluice-files to
  // exist, and to be empty after the message completed.
  EXPECT_TRUE(std::filesystem::is_empty(s_.Path("sluice-files")));
}

// A large file upload passes through the collector to disk intact. (Its memory use is measured by
// the benchmark, not asserted here.)
TEST_F(DevCloudSluiceTest, LargeFileUploadArrivesWhole) {
  // 80 MiB = 83,886,080 bytes, sent as 80 blocks of 1 MiB.
  constexpr int64_t kFileSize = 80 * kMiB;
  std::string header =
      "qv-vellum-content-type:orvixclient-logs\n"
      "qv-vellum-content-path:/tmp/big.zip\n"
      "content-length:" +
      std::to_string(kFileSize) + "\n\n";
  // The upload is streamed by hand, so the 80 MiB file is never held in memory at once.
  grpc::ClientContext ctx;
  // The deadline is 100 seconds, longer than the 60 that Send uses.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(100));
  ctx.AddMetadata("qv-sluice-message-id", "115");
  ctx.AddMetadata("qv-sluice-message-offset", "0");
  sluice::SendMessageResponse resp;
  auto writer = stub_->SendMessage(&ctx, &resp);
  Sha256 sha;
  for (int64_t sent = 0; sent < kFileSize; sent += kMiB) {
    // The block index is the seed, so each block differs and a reordered or repeated block would
    // change the hash.
    std::string block = Bytes(static_cast<size_t>(kMiB), static_cast<uint32_t>(sent / kMiB));
    // Only the file bytes go into the hash, to match payload_sha256, which excludes the header.
    sha.Update(block);
    sluice::SendMessageRequest req;
    // The header block is prepended to the first block only.
    req.set_data(sent == 0 ? header + block : block);
    if (!writer->Write(req)) break;
  }
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  ASSERT_TRUE(status.ok()) << status.error_message();

  nlohmann::json messages = Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["payload_sha256"], sha.Hex());
  // The saved file's size must equal the declared content-length.
  EXPECT_EQ(std::filesystem::file_size(messages[0]["file"].get<std::string>()),
            static_cast<uintmax_t>(kFileSize));
}

}  // namespace
}  // namespace orvix
