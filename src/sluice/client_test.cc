/*
 * Exercises the Sluice upload client against FakeSluice, an in-memory collector. FakeSluice
 * answers status queries from a queue, records every SendMessage stream's number, offset and
 * chunks, and ends each stream as a queued Outcome says. ClientTest builds a client over the
 * fixture's fake, clock, recording status setter and scratch directory; a case that needs another
 * collector state replaces rpc_ before calling NewClient, because the client keeps the connection
 * it was built with. FileUploadTest uploads files named by qv-vellum-content-path, and SpoolTest
 * gives the client a working directory so cut-short file uploads land in w/sluice-spool and
 * ResendKept can be driven, also from a new client over the same directory. The last two tests run
 * the proxy over the real client.
 */
#include "sluice/client.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>

#include "core/filepath.h"
#include "core/test_support.h"
#include "log/capture.h"
#include "sluice/messages.h"
#include "sluice/proxy.h"
#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Equal to kDefaultMaxPayloadSize, so with a default config every full chunk is exactly kMiB
// bytes.
constexpr int kMiB = 1048576;
// Every message built here carries this GUID-form value as qv-vellum-message-id; the client
// refuses an ID that is missing or not a GUID.
constexpr char kUUID[] = "0b7bd1a6-8c31-4a51-9d4c-2f5d0c0c1e11";

// Wraps a gRPC status code as an RPC error whose RpcCode() gives the code back; tests compare
// against it, and the client decides between retrying and failing by it.
base::Error Rpc(grpc::StatusCode code) {
  return base::Error::Rpc(static_cast<int>(code), "rpc error: code " + std::to_string(code));
}

// One SendMessage call as the collector saw it.
struct Upload {
  std::string sluice_id;
  int64_t offset;
  std::vector<std::string> chunks;
  // Set by Finish and by Cancel respectively; a stream cut by a failed file read must end
  // cancelled and never finished.
  bool finished = false;
  bool cancelled = false;
  // Concatenates the chunks in order, which is what the collector holds from this call; tests
  // compare it with the serialized message or a suffix of it.
  std::string Bytes() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

// How the fake collector ends one SendMessage call.
struct Outcome {
  // nullopt makes Finish succeed.
  std::optional<base::Error> finish;  // the call's status
  // -1 never equals a chunk count, so every Write succeeds; with 1 the first chunk is stored and
  // the second Write fails.
  int fail_write_at = -1;             // this chunk's Write reports a broken stream
};

class FakeSluice : public SluiceRPC {
 public:
  // One answer per status query; once empty, every query answers kRetry at offset 0, which tells
  // the client to start from the beginning.
  std::deque<base::Result<SendStatus>> statuses;
  // Consumed one per SendMessage call; when empty a call gets a default Outcome and succeeds.
  std::deque<Outcome> outcomes;
  std::deque<Upload> uploads;  // a deque: streams keep pointers to their entries
  // The Sluice numbers asked about, in order.
  std::vector<int64_t> status_queries;
  // Called after each chunk a stream takes (its index from 0), and when a stream ends.
  std::function<void(size_t)> on_write;
  std::function<void()> on_end;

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
    // Recorded before the outcome is picked, so a call that later fails still counts in uploads.
    uploads.push_back({id, offset, {}});
    Outcome o;
    if (!outcomes.empty()) {
      o = outcomes.front();
      outcomes.pop_front();
    }
    // &uploads.back() stays valid while later calls push more entries, because deque::push_back
    // never invalidates references to existing elements.
    return std::unique_ptr<UploadStream>(std::make_unique<Stream>(this, &uploads.back(), o));
  }

 private:
  class Stream : public UploadStream {
   public:
    Stream(FakeSluice* f, Upload* u, Outcome o) : f_(f), u_(u), o_(std::move(o)) {}
    bool Write(std::string chunk) override {
      // Compares the number of chunks already stored with fail_write_at before storing, so the
      // refused chunk never reaches the upload's record.
      if (static_cast<int>(u_->chunks.size()) == o_.fail_write_at) return false;
      u_->chunks.push_back(std::move(chunk));
      // Runs after the chunk is stored, passing its index; tests use it to change a file between
      // chunks.
      if (f_->on_write) f_->on_write(u_->chunks.size() - 1);
      return true;
    }
    base::Status Finish() override {
      u_->finished = true;
      if (f_->on_end) f_->on_end();
      if (o_.finish) return *o_.finish;
      return {};
    }
    void Cancel() override {
      u_->cancelled = true;
      if (f_->on_end) f_->on_end();
    }

   private:
    FakeSluice* f_;
    Upload* u_;
    Outcome o_;
  };
};

// Builds a message with default headers for "deployment-statuses", the fixed message ID and,
// unless sluice_id is empty, that Sluice number; an empty one leaves the header out so the client
// picks its own.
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
  // The status getter hands the client the fixture's recording setter, so status changes such as
  // jwt_expired show up in status_.Events().
  std::shared_ptr<Client> NewClient(Config cfg = {}) {
    auto c = Client::NewClient(
        rpc_, cfg, [this] { return &status_; }, clock_);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  base::Context Ctx() { return base::Context::Background(clock_); }
  // The serialized form the collector must end up with.
  static std::string Serialized(const vellum::VellumMessage& m) {
    // Serializes a copy of the headers, leaving m as the test will send it.
    vellum::VellumHeaders h = m.Headers;
    return ConvertToSluiceMessage(h, m.Message);
  }
  static std::string Path(const vellum::VellumMessage& m) {
    return m.Headers.GetValue(vellum::kContentPath).value();
  }

  // Never reset inside a test, so log checks after a loop over cases cover all cases together.
  log::LogCapture logs_;
  base::InstantClock clock_;
  // Replaced by a fresh fake per case in loops; a client built earlier keeps the fake it was
  // given.
  std::shared_ptr<FakeSluice> rpc_ = std::make_shared<FakeSluice>();
  base::RecordingClientStatusSetter status_;
  core::testing::ScratchDir dir_;
};

TEST_F(ClientTest, LargeMessageAsksForTheOffsetThenGoesInChunks) {
  auto client = NewClient();
  // A 2.5 MiB payload: its serialized form is a little over 2.5 MiB, so 1 MiB chunks give two full
  // ones and a remainder, three in all.
  auto msg = Message(std::string(2 * kMiB + kMiB / 2, 'x'));
  ASSERT_TRUE(client->SendMessage(Ctx(), msg));
  // A message this large makes the client ask where the collector stands first; the fake's empty
  // queue answers kRetry at 0, so the stream starts at offset 0.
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
  // A 100-byte message goes without a status query, in a single chunk holding the whole serialized
  // form.
  EXPECT_TRUE(rpc_->status_queries.empty());
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_THAT(rpc_->uploads[0].chunks, ElementsAre(Serialized(msg)));
}

TEST_F(ClientTest, CollectorOffsetDecidesWhereTheUploadResumes) {
  // kMiB + 10 bytes is large enough that the client consults the queued answer in every case
  // below.
  auto msg = Message(std::string(kMiB + 10, 'z'));
  const std::string all = Serialized(msg);
  const int64_t size = static_cast<int64_t>(all.size());
  struct Case {
    std::string name;
    base::Result<SendStatus> answer;
    int64_t want_offset;  // -1: nothing uploaded
  };
  // A kRetry offset inside the message is where the stream resumes (1000 here); exactly size means
  // nothing is left to send; size + 1 and -5 are invalid and restart at 0, as do a kOK answer and
  // a refused query.
  std::vector<Case> cases = {
      {"retry from the middle", SendStatus{SendStatus::Kind::kRetry, 1000}, 1000},
      {"retry at the size: all there", SendStatus{SendStatus::Kind::kRetry, size}, -1},
      {"offset beyond the size", SendStatus{SendStatus::Kind::kRetry, size + 1}, 0},
      {"negative offset", SendStatus{SendStatus::Kind::kRetry, -5}, 0},
      {"status ok restarts", SendStatus{SendStatus::Kind::kOK, 500}, 0},
      {"query refused", base::Result<SendStatus>(Rpc(grpc::StatusCode::PERMISSION_DENIED)), 0},
  };
  for (auto& c : cases) {
    // A fresh fake and client per case, so exactly one answer is queued and the upload list starts
    // empty.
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
    // The stream carries exactly the serialized bytes from the resume offset on, e.g. all but the
    // first 1000.
    EXPECT_EQ(rpc_->uploads[0].Bytes(), all.substr(static_cast<size_t>(c.want_offset))) << c.name;
  }
  // These three log lines come from different cases of the loop; logs_ spans all of them.
  EXPECT_TRUE(logs_.Contains("Invalid offset returned from SendMessageStatus"));
  EXPECT_TRUE(logs_.Contains("The whole message appears to be sent already"));
  EXPECT_TRUE(logs_.Contains("All attempts to get SendMessageStatus failed"));
}

TEST_F(ClientTest, TransientFailuresAreRetriedPermanentOnesAreNot) {
  auto client = NewClient();
  // UNAVAILABLE and UNAUTHENTICATED are retried and the third call succeeds: three uploads.
  // UNAUTHENTICATED sets jwt_expired on the status setter, and the later success clears it.
  rpc_->outcomes = {
      {Rpc(grpc::StatusCode::UNAVAILABLE)}, {Rpc(grpc::StatusCode::UNAUTHENTICATED)}, {}};
  ASSERT_TRUE(client->SendMessage(Ctx(), Message("p")));
  EXPECT_EQ(rpc_->uploads.size(), 3u);
  EXPECT_THAT(status_.Events(), ElementsAre("set jwt_expired", "clear jwt_expired"));

  for (auto code : {grpc::StatusCode::INVALID_ARGUMENT, grpc::StatusCode::NOT_FOUND,
                    grpc::StatusCode::PERMISSION_DENIED}) {
    rpc_->uploads.clear();
    // The trailing success would let a retry pass, so exactly one upload and the call's code in
    // the error show these codes end the send at once.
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
  // Five failures are queued, but MaxSendAttempt 3 stops after the third call; two outcomes stay
  // unused.
  for (int i = 0; i < 5; ++i) rpc_->outcomes.push_back({Rpc(grpc::StatusCode::UNAVAILABLE)});
  ASSERT_FALSE(client->SendMessage(Ctx(), Message("p")));
  EXPECT_EQ(rpc_->uploads.size(), 3u);
}

TEST_F(ClientTest, BrokenStreamStopsSendingAndTheCallsStatusCounts) {
  auto client = NewClient({.MaxSendAttempt = 1, .MaxPayloadSize = 16});
  // With 16-byte chunks the 100-byte payload needs many Writes; the first is stored, the second
  // fails, the client stops writing and returns the call's UNAVAILABLE status, and MaxSendAttempt
  // 1 rules out a retry.
  rpc_->outcomes = {{Rpc(grpc::StatusCode::UNAVAILABLE), 1}};
  ASSERT_FALSE(client->SendMessage(Ctx(), Message(std::string(100, 'q'))));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_EQ(rpc_->uploads[0].chunks.size(), 1u);
  EXPECT_TRUE(logs_.Contains("Error while sending Sluice message chunk"));
}

TEST_F(ClientTest, BadIdentifiersAreRefusedBeforeUploading) {
  auto client = NewClient();
  auto no_id = Message("p");
  // Three identifier faults: no message ID, a message ID that is not a GUID, and a Sluice number
  // "12x" that does not parse.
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
  // None of them reached the collector: identifiers are checked before any SendMessage call.
  EXPECT_TRUE(rpc_->uploads.empty());

  // Without a Sluice number the client makes one.
  ASSERT_TRUE(client->SendMessage(Ctx(), Message("p", "")));
  EXPECT_TRUE(logs_.Contains("Sluice msg ID was not set"));
  // The generated number is sent as a decimal string greater than zero.
  EXPECT_GT(std::stoll(rpc_->uploads.at(0).sluice_id), 0);
}

TEST_F(ClientTest, InvalidSettingsFallBackToDefaults) {
  // Each invalid value is replaced and logged: -1 attempts becomes 0 (unlimited), a 0 payload size
  // becomes 1 MiB, a zero age and a -1 size become the spool defaults.
  Config c = NormalizeConfig({.MaxSendAttempt = -1,
                              .MaxPayloadSize = 0,
                              .Spool = {.max_age = base::Duration::zero(), .max_size = -1}});
  EXPECT_EQ(c.MaxSendAttempt, 0);
  EXPECT_EQ(c.MaxPayloadSize, kMiB);
  EXPECT_EQ(c.Spool.max_age, kDefaultSpoolMaxAge);
  EXPECT_EQ(c.Spool.max_size, kDefaultSpoolMaxSize);
  EXPECT_TRUE(logs_.Contains("Invalid setting for spool-max-age, must be > 0, default is set"));
  EXPECT_TRUE(logs_.Contains("Invalid setting for spool-max-size, must be > 0, default is set"));
  EXPECT_TRUE(logs_.Contains("Invalid setting for max-send-attempt, must be > 0, default is set"));
  EXPECT_TRUE(logs_.Contains("Invalid setting for max-payload-size, must be > 0, default is set"));
  // A null connection makes NewClient fail.
  EXPECT_FALSE(Client::NewClient(nullptr, {}, nullptr));
}

class FileUploadTest : public ClientTest {
 protected:
  // Writes the file in the scratch directory; without a WorkDir the client accepts files from
  // anywhere.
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
};

TEST_F(FileUploadTest, HeaderBlockThenFileBytesAndResumeWithFileBytesOnly) {
  // 64-byte payloads make the chunking of the 200-byte file visible.
  auto client = NewClient({.MaxPayloadSize = 64});
  std::string content;
  for (int i = 0; i < 200; ++i) content += static_cast<char>('a' + i % 26);
  auto msg = FileMessage("logs.zip", content);
  ASSERT_TRUE(client->SendFile(Ctx(), msg));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  std::string sent = rpc_->uploads[0].Bytes();
  // The stream parses back as a Sluice message whose body is the file and whose content-length is
  // 200.
  auto parsed = ConvertFromSluiceMessage(sent);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Message.str(), content);
  EXPECT_EQ(parsed->Headers.GetValue("content-length").value(), "200");
  // The 200 file bytes in 64-byte pieces are 64, 64, 64 and 8, four writes; the header block is
  // joined to the first rather than taking a fifth.
  EXPECT_EQ(rpc_->uploads[0].chunks.size(), 4u) << "header block rides with the first chunk";
  EXPECT_FALSE(std::filesystem::exists(Path(msg))) << "delivered: removed from the outbox";

  auto again = FileMessage("logs2.zip", content);
  rpc_->uploads.clear();
  // The collector claims 150 bytes; the resumed stream at offset 150 carries content[150..200), 50
  // bytes, with no header block, so resume offsets count the file's own bytes.
  rpc_->statuses.push_back(SendStatus{SendStatus::Kind::kRetry, 150});
  ASSERT_TRUE(client->SendFile(Ctx(), again));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_EQ(rpc_->uploads[0].offset, 150);
  EXPECT_EQ(rpc_->uploads[0].Bytes(), content.substr(150));
}

TEST_F(FileUploadTest, EmptyFileSendsNothing) {
  auto client = NewClient();
  // A zero-length file opens no stream, yet it is removed as delivered.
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
  // Permanent refusals (INVALID_ARGUMENT, PERMISSION_DENIED) delete the file; using up both
  // attempts on UNAVAILABLE, or a context cancelled before sending, leaves it in place.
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
    // Cancelled before SendFile, so the client sees a done context from the start.
    if (c.cancel_first) cancel();
    EXPECT_FALSE(client->SendFile(ctx, msg)) << c.name;
    EXPECT_EQ(std::filesystem::exists(Path(msg)), c.want_kept) << c.name;
  }
  EXPECT_TRUE(logs_.Contains("Keeping file in outbox: its upload was cut short"));
}

TEST_F(FileUploadTest, OnlyARegularFileIsReadAndExactlyItsSizeIsSent) {
  struct Case {
    std::string name;
    // Makes what the message names; returns false to skip (a device cannot be made here).
    std::function<bool(const std::string& path)> make;
    std::function<void(const std::string& path, size_t chunk)> during;  // runs after each chunk
    std::string error;                                                  // empty: delivered
    bool kept;            // the name still exists afterwards
    std::string content;  // what the collector must have received after the header block
  };
  const std::string data(200, 'd');
  // A file outside any outbox with known content; the symlink case points at it, and every case
  // checks it stays unchanged.
  const std::string secret = dir_.Sub("secret");
  core::testing::WriteFile(secret, "secret outside the outbox");
  std::vector<Case> cases = {
      {"symbolic link",
       [&](const std::string& p) { return ::symlink(secret.c_str(), p.c_str()) == 0; }, nullptr,
       "it is a symbolic link", true, ""},
      {"FIFO, zero size", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       nullptr, "is not a regular file", true, ""},
      {"character device, zero size",
       [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       nullptr, "is not a regular file", true, ""},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }, nullptr,
       "is not a regular file", true, ""},
      {"file growing during the upload",
       [&](const std::string& p) {
         core::testing::WriteFile(p, data);
         return true;
       },
       [](const std::string& p, size_t) {
         // Appends 100 bytes after every chunk, so the file keeps growing while it is read; the
         // client still sends only the 200 bytes it found at the start, and content-length says
         // 200.
         std::ofstream(p, std::ios::app) << std::string(100, 'g');
       },
       "", false, data},
      {"file shrinking during the upload: a failed read",
       [&](const std::string& p) {
         core::testing::WriteFile(p, data);
         return true;
       },
       [](const std::string& p, size_t) { ASSERT_EQ(::truncate(p.c_str(), 70), 0); },
       "the file shrank below 200 bytes", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc_ = std::make_shared<FakeSluice>();
    auto client = NewClient({.MaxPayloadSize = 64});
    // Every case reuses the name "case", removed first because the previous case may have left a
    // link, FIFO, device or directory there.
    const std::string path = dir_.Sub("case");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    // Making a character device usually needs privileges; a case whose make fails is reported and
    // skipped rather than failed.
    if (!c.make(path)) {
      std::cout << "skipped: " << c.name << ": " << std::strerror(errno) << "\n";
      continue;
    }
    // The hook is installed only for cases that change the file during the upload.
    if (c.during) rpc_->on_write = [&](size_t chunk) { c.during(path, chunk); };
    vellum::VellumMessage m;
    AppendCollectLogHeaders(m.Headers, "logs-1");
    m.Headers.AppendValue(vellum::kContentPath, path);
    m.Headers.AppendValue(vellum::kMessageID, kUUID);
    m.Headers.AppendValue(vellum::kSluiceMessageID, "78");
    auto s = client->SendFile(Ctx(), m);
    // symlink_status looks at the name itself, so a link counts as still there whatever it points
    // to.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(path)), c.kept);
    EXPECT_EQ(core::testing::ReadFile(secret), "secret outside the outbox");
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
      // Cases refused before streaming open no upload; a read failing mid-stream leaves exactly
      // one, cancelled and never finished.
      if (!rpc_->uploads.empty()) {
        ASSERT_EQ(rpc_->uploads.size(), 1u) << "a failed read is not retried";
        EXPECT_TRUE(rpc_->uploads[0].cancelled);
        EXPECT_FALSE(rpc_->uploads[0].finished) << "a cut stream must not look complete";
      }
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_EQ(rpc_->uploads.size(), 1u);
    auto sent = ConvertFromSluiceMessage(rpc_->uploads[0].Bytes());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Message.str(), c.content);
    EXPECT_EQ(*sent->Headers.GetValue(vellum::kContentLength), std::to_string(c.content.size()));
  }
}

// With a working directory: files only from w/outbox, and uploads cut short kept in the spool.
class SpoolTest : public ClientTest {
 protected:
  void SetUp() override {
    // The working directory and its outbox must exist before a client is built over them.
    ASSERT_EQ(::mkdir(w_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((w_ + "/outbox").c_str(), 0700), 0);
  }
  std::shared_ptr<Client> NewSpoolingClient(Config cfg = {}) {
    cfg.WorkDir = w_;
    // With one attempt a cut-short upload fails at once and is kept; callers may ask for more.
    if (cfg.MaxSendAttempt == 0) cfg.MaxSendAttempt = 1;
    cfg.MaxPayloadSize = 64;
    return NewClient(cfg);
  }
  // A file in an outbox (w/outbox, or w/outbox/<plugin>) and the message naming it.
  // `name` may name a subdirectory; `in_outbox_of` puts the file in another plugin's outbox.
  vellum::VellumMessage OutboxMessage(const std::string& name, const std::string& content,
                                      const std::string& plugin = "", int64_t number = 99,
                                      std::optional<std::string> in_outbox_of = std::nullopt) {
    const std::string owner = in_outbox_of.value_or(plugin);
    // An empty plugin gives w/outbox/<name>; "acme.plugin" gives w/outbox/acme.plugin/<name>;
    // in_outbox_of moves only the directory, not the stamped identity.
    const std::string path = w_ + "/outbox" + (owner.empty() ? "" : "/" + owner) + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    core::testing::WriteFile(path, content);
    vellum::VellumMessage m;
    AppendCollectLogHeaders(m.Headers, "logs-7");
    m.Headers.AppendValue(vellum::kContentPath, path);
    m.Headers.AppendValue(vellum::kMessageID, kUUID);
    m.Headers.AppendValue(vellum::kSluiceMessageID, std::to_string(number));
    if (!plugin.empty()) {
      // As the plugin server stamps it: the plugin's own value behind the identity.
      m.Headers.AppendValue(vellum::kPluginID, "forged-by-the-plugin");
      // The header now holds two values; a resend is expected to carry only the plugin recorded in
      // the spool.
      m.Headers.AppendValue(vellum::kPluginID, plugin);
      m.Headers.AppendValue(vellum::kPluginInstanceID, "i1");
    }
    return m;
  }
  // Sends it with the collector dropping the stream after its first chunk.
  void CutShort(std::shared_ptr<Client>& client, const vellum::VellumMessage& m) {
    // The first 64-byte chunk goes through, the second Write fails, and the call ends UNAVAILABLE.
    rpc_->outcomes = {{Rpc(grpc::StatusCode::UNAVAILABLE), 1}};
    ASSERT_FALSE(client->SendFile(Ctx(), m));
    // Forgets that first call so checks after a resend see only the resend.
    rpc_->uploads.clear();
    rpc_->status_queries.clear();
  }
  std::vector<std::string> Records() {
    auto names = core::ReadDirNames(w_ + "/sluice-spool");
    // A spool directory that is missing or unreadable reads as no records.
    return names ? *names : std::vector<std::string>{};
  }

  // dir_ belongs to the base class, so it is already built when this initializer runs.
  std::string w_ = dir_.Sub("w");
};

TEST_F(SpoolTest, CutShortUploadIsKeptAndResumedUnderItsNumberAfterARestart) {
  const std::string content(300, 'c');
  auto m = OutboxMessage("logs.zip", content);
  {
    auto first = NewSpoolingClient();
    CutShort(first, m);
  }
  EXPECT_EQ(core::testing::PermissionsOf(w_ + "/sluice-spool"), 0700u);
  // The record is named by the Sluice number, 99, and, like the spool directory, is accessible
  // only to its owner.
  ASSERT_THAT(Records(), ElementsAre("99.json"));
  EXPECT_EQ(core::testing::PermissionsOf(w_ + "/sluice-spool/99.json"), 0600u);
  EXPECT_TRUE(logs_.Contains("Kept the upload to send it again later"));
  EXPECT_TRUE(std::filesystem::exists(Path(m)));

  // The "restarted" agent: a new client over the same working directory.
  auto client = NewSpoolingClient();
  rpc_->statuses.push_back(SendStatus{SendStatus::Kind::kRetry, 100});
  ASSERT_TRUE(client->ResendKept(Ctx()));
  // The resend asks about number 99 even for a 300-byte file.
  EXPECT_THAT(rpc_->status_queries, ElementsAre(99)) << "asked although the file is small";
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_EQ(rpc_->uploads[0].sluice_id, "99");
  EXPECT_EQ(rpc_->uploads[0].offset, 100);
  // Resumes at 100: the remaining 200 bytes, content[100..300).
  EXPECT_EQ(rpc_->uploads[0].Bytes(), content.substr(100));
  EXPECT_FALSE(std::filesystem::exists(Path(m)));
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(logs_.Contains("Kept upload sent"));
  ASSERT_TRUE(client->ResendKept(Ctx()));
  // Record and file are gone, so a second pass sends nothing.
  EXPECT_EQ(rpc_->uploads.size(), 1u) << "sent once";
}

TEST_F(SpoolTest, ResendFollowsWhatTheCollectorHoldsAndWhetherTheFileChanged) {
  struct Case {
    std::string name;
    SendStatus answer;
    bool change_file;
    int64_t want_offset;  // -1: nothing sent
  };
  // kOK means the collector holds it all and nothing goes; kRetry at 0 sends from the start; a
  // changed file ignores the collector's 100 and sends from 0.
  std::vector<Case> cases = {
      {"collector holds it all", {SendStatus::Kind::kOK, 12345}, false, -1},
      {"collector holds nothing", {SendStatus::Kind::kRetry, 0}, false, 0},
      {"file changed since: from the start", {SendStatus::Kind::kRetry, 100}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc_ = std::make_shared<FakeSluice>();
    auto m = OutboxMessage("f.zip", std::string(300, 'f'));
    auto first = NewSpoolingClient();
    CutShort(first, m);
    // Rewriting the file with 310 bytes makes the kept state stale, so the whole 310-byte file
    // goes again from offset 0.
    if (c.change_file) core::testing::WriteFile(Path(m), std::string(310, 'F'));
    rpc_->statuses.push_back(c.answer);
    auto client = NewSpoolingClient();
    ASSERT_TRUE(client->ResendKept(Ctx()));
    if (c.want_offset < 0) {
      EXPECT_TRUE(rpc_->uploads.empty());
    } else {
      ASSERT_EQ(rpc_->uploads.size(), 1u);
      EXPECT_EQ(rpc_->uploads[0].offset, c.want_offset);
      auto sent = ConvertFromSluiceMessage(rpc_->uploads[0].Bytes());
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->Message.size(), c.change_file ? 310u : 300u);
    }
    // Whether sent or already held, every case ends with the file removed and the record gone.
    EXPECT_FALSE(std::filesystem::exists(Path(m)));
    EXPECT_TRUE(Records().empty());
  }
}

TEST_F(SpoolTest, ResendStampsTheSenderAgainAndChecksItsOutbox) {
  auto m = OutboxMessage("data.bin", std::string(100, 'p'), "acme.plugin");
  auto first = NewSpoolingClient();
  CutShort(first, m);
  ASSERT_EQ(Records().size(), 1u);
  rpc_->statuses.push_back(SendStatus{SendStatus::Kind::kRetry, 0});
  // The same client resends, without a restart.
  ASSERT_TRUE(first->ResendKept(Ctx()));
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  auto sent = ConvertFromSluiceMessage(rpc_->uploads[0].Bytes());
  ASSERT_TRUE(sent);
  // Only the recorded identity remains; the extra first value is gone.
  EXPECT_EQ((*sent->Headers.Get(vellum::kPluginID))->GetHeaderValues(),
            std::vector<std::string>{"acme.plugin"});
  EXPECT_EQ(*sent->Headers.GetValue(vellum::kPluginInstanceID), "i1");
  EXPECT_EQ(*sent->Headers.GetValue(vellum::kLogsID), "logs-7");

  // Meanwhile the plugin swapped its outbox file or a directory in its outbox for a link, or the
  // file lies in another plugin's outbox: the kept upload is dropped, and nothing outside the
  // sender's outbox is read or removed.
  const std::string outside = dir_.Sub("outside");
  core::testing::WriteFile(outside, "not the plugin's");
  struct Case {
    std::string name;
    std::optional<std::string> in_outbox_of;
    std::function<void(const std::string& path)> tamper;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"file replaced by a link", std::nullopt,
       [&](const std::string& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(outside, p);
       },
       "it is a symbolic link"},
      {"directory in the outbox replaced by a link", std::nullopt,
       [&](const std::string& p) {
         std::filesystem::path dir = std::filesystem::path(p).parent_path();
         std::filesystem::rename(dir, dir.string() + ".old");
         // The sub directory is swapped for a link to the scratch root, where a data.bin is
         // planted, so the recorded path now reaches a file outside the outbox.
         std::filesystem::create_directory_symlink(dir_.path(), dir);
         std::filesystem::copy_file(outside, dir_.Sub("data.bin"));
       },
       "lives outside of the allowed outbox"},
      {"file in another plugin's outbox", "other.plugin", [](const std::string&) {},
       "lives outside of the allowed outbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rpc_ = std::make_shared<FakeSluice>();
    // A fresh outbox each case, and the file planted by the directory case removed.
    std::filesystem::remove_all(w_ + "/outbox");
    std::filesystem::remove(dir_.Sub("data.bin"));
    auto kept =
        OutboxMessage("sub/data.bin", std::string(100, 'p'), "acme.plugin", 100, c.in_outbox_of);
    auto client = NewSpoolingClient();
    CutShort(client, kept);
    ASSERT_EQ(Records().size(), 1u);
    c.tamper(Path(kept));
    const bool planted = std::filesystem::exists(dir_.Sub("data.bin"));
    // Dropping a kept upload does not fail the pass: ResendKept still succeeds.
    ASSERT_TRUE(client->ResendKept(Ctx()));
    if (planted) {
      EXPECT_TRUE(std::filesystem::exists(dir_.Sub("data.bin"))) << "never removed";
    }
    EXPECT_TRUE(rpc_->uploads.empty());
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(logs_.Contains(c.reason)) << logs_.Text();
    EXPECT_EQ(core::testing::ReadFile(outside), "not the plugin's");
    if (c.in_outbox_of) {
      // In another plugin's outbox the file is left alone, since it is not the sender's.
      EXPECT_TRUE(std::filesystem::exists(Path(kept))) << "not the sender's";
    }
  }
  EXPECT_TRUE(logs_.Contains("Dropping a kept upload: it will not be sent"));
}

TEST_F(SpoolTest, FailingResendStaysKeptAndEndsThePass) {
  auto a = OutboxMessage("a.zip", std::string(100, 'a'), "", 1);
  auto b = OutboxMessage("b.zip", std::string(100, 'b'), "", 2);
  auto client = NewSpoolingClient({.MaxSendAttempt = 5});
  // Every attempt of the first send breaks after one chunk, all five of them, so both uploads are
  // kept, under numbers 1 and 2.
  rpc_->outcomes.assign(5, {Rpc(grpc::StatusCode::UNAVAILABLE), 1});
  ASSERT_FALSE(client->SendFile(Ctx(), a));
  rpc_->outcomes.assign(5, {Rpc(grpc::StatusCode::UNAVAILABLE), 1});
  ASSERT_FALSE(client->SendFile(Ctx(), b));
  rpc_->uploads.clear();
  ASSERT_THAT(Records(), ElementsAre("1.json", "2.json"));

  // Ten failures queued: the resend of 1 stops after three calls and the pass ends without trying
  // 2, leaving both records.
  rpc_->outcomes.assign(10, {Rpc(grpc::StatusCode::UNAVAILABLE)});
  EXPECT_FALSE(client->ResendKept(Ctx()));
  EXPECT_EQ(rpc_->uploads.size(), 3u) << "three quick attempts at the oldest, then the pass ends";
  EXPECT_EQ(rpc_->uploads[0].sluice_id, "1");
  EXPECT_THAT(Records(), ElementsAre("1.json", "2.json"));

  rpc_->outcomes.clear();
  rpc_->uploads.clear();
  // With no failures queued both go, 1 before 2, and the spool empties.
  ASSERT_TRUE(client->ResendKept(Ctx()));
  ASSERT_EQ(rpc_->uploads.size(), 2u);
  EXPECT_EQ(rpc_->uploads[0].sluice_id, "1") << "oldest first";
  EXPECT_EQ(rpc_->uploads[1].sluice_id, "2");
  EXPECT_TRUE(Records().empty());
}

TEST_F(SpoolTest, ProxyResendsOnItsOwnTaskAndStopsWithIt) {
  auto m = OutboxMessage("p.zip", std::string(100, 'x'));
  auto client = NewSpoolingClient();
  CutShort(client, m);
  auto proxy = NewSluiceProxyWithCtx(Ctx(), AsSluiceClient(client), clock_);
  std::promise<void> ended;
  // Set only after CutShort, so the cut-short stream's end does not fulfil the promise; the next
  // stream to end is the resend's.
  rpc_->on_end = [&] { ended.set_value(); };
  proxy->ResendKept();
  // The resend runs on the proxy's own task; this waits up to 30 seconds for its stream to end.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  proxy->Stop();
  ASSERT_EQ(rpc_->uploads.size(), 1u);
  EXPECT_TRUE(rpc_->uploads[0].finished);
  EXPECT_FALSE(std::filesystem::exists(Path(m)));
  proxy->ResendKept();  // a stopped proxy starts nothing
}

// The proxy over the real client and the fake collector.
TEST_F(ClientTest, ProxyStampsIdentifiersAndTracksConnectivity) {
  auto client = NewClient({.MaxSendAttempt = 1});
  auto proxy = NewSluiceProxyWithCtx(Ctx(), AsSluiceClient(client), clock_);
  // No connectivity before any successful send.
  EXPECT_FALSE(proxy->HasConnectivity());

  vellum::VellumMessage m;
  AppendDefaultHeaders(m.Headers, "heartbeat");
  m.Headers.AppendValue(vellum::kSluiceMessageID, "1");
  // The caller's Sluice number "1" is logged as not allowed and replaced, and the message ID
  // missing from m is filled in.
  ASSERT_TRUE(proxy->Send(Ctx(), m));
  EXPECT_TRUE(proxy->HasConnectivity());
  EXPECT_TRUE(client->DataEntries()[0].Value.get<bool>());
  EXPECT_TRUE(logs_.Contains(
      "Header \\\"qv-sluice-message-id\\\" (value: [1]) shall not be set by the caller."))
      << logs_.Text();
  auto sent = ConvertFromSluiceMessage(rpc_->uploads.at(0).Bytes());
  ASSERT_TRUE(sent);
  // 36 characters, the length of a GUID in text form.
  EXPECT_EQ(sent->Headers.GetValue(vellum::kMessageID)->size(), 36u);
  EXPECT_NE(sent->Headers.GetValue(vellum::kSluiceMessageID).value(), "1");
  // The header inside the stream matches the number the stream was opened under.
  EXPECT_EQ(sent->Headers.GetValue(vellum::kSluiceMessageID).value(), rpc_->uploads[0].sluice_id);

  // One failed attempt (MaxSendAttempt 1) turns connectivity off again.
  rpc_->outcomes = {{Rpc(grpc::StatusCode::UNAVAILABLE)}};
  EXPECT_FALSE(proxy->Send(Ctx(), m));
  EXPECT_FALSE(proxy->HasConnectivity());

  proxy->Stop();
  EXPECT_TRUE(logs_.Contains("Sluice Proxy closed"));
  EXPECT_FALSE(proxy->Send(Ctx(), m)) << "a stopped proxy uploads nothing";
}

}  // namespace
}  // namespace orvix::sluice
