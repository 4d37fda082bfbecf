/*
 * Sends messages and files to the Sluice collector over a gRPC client stream, resuming from the
 * offset the collector reports and retrying with exponential back-off. prepare first builds a
 * Prepared record holding the header block, the payload or the opened outbox file, and the numeric
 * message id. transfer then retries doSendMessage or doSendFile: each asks ResumeOffset where to
 * start, opens a stream at that offset, writes chunks of at most MaxPayloadSize bytes and finishes
 * it. For files, settleFile then removes the outbox file, or records the upload in the spool so
 * ResendKept can rebuild and send it later. The client status setter is fetched once and flagged
 * when the collector answers UNAUTHENTICATED.
 */
#include "sluice/client.h"

#include <fcntl.h>
#include <grpcpp/client_context.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "base/uuid.h"
#include "core/fd.h"
#include "core/paths.h"
#include "grpcutil/call.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "sched/retry.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "sluice/messages.h"
#include "sluice/outbox.h"
#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

namespace pb = quorvane::sluice::internal;

constexpr auto kFirstRetryDelay = std::chrono::milliseconds(100);
constexpr auto kMaxRetryDelay = std::chrono::minutes(10);
// Attempts of one kept upload in a re-send pass.
constexpr uint32_t kResendAttempts = 3;

bool IsCode(const base::Error& err, grpc::StatusCode code) {
  return err.RpcCode() == static_cast<int>(code);
}

// Refusals that retrying cannot change.
bool IsPermanent(const base::Error& err) {
  // Used both to stop retries and, in settleFile, to remove a file rather than keep it. Every
  // other code, UNAUTHENTICATED included, counts as retryable.
  return IsCode(err, grpc::StatusCode::INVALID_ARGUMENT) ||
         IsCode(err, grpc::StatusCode::NOT_FOUND) ||
         IsCode(err, grpc::StatusCode::PERMISSION_DENIED);
}

// One client-streaming SendMessage call. The message id and the start offset travel as call
// metadata, and each Write sends one chunk as one request.
class GRPCUpload final : public UploadStream {
 public:
  // Member order matters. call_ is built first, binding_'s initializer adds the metadata to it
  // through Prepare, and only then does writer_ start the call, because gRPC metadata must be set
  // before the call begins.
  GRPCUpload(pb::SluiceService::Stub& stub, const base::Context& ctx, const std::string& id,
             int64_t offset)
      : binding_(Prepare(call_, id, offset), ctx), writer_(stub.SendMessage(&call_, &resp_)) {}

  // A stream dropped unfinished is cancelled and then finished so the call ends; its status is
  // discarded.
  ~GRPCUpload() override {
    if (!finished_) {
      call_.TryCancel();
      writer_->Finish().ok();
    }
  }

  bool Write(std::string chunk) override {
    pb::SendMessageRequest req;
    req.set_data(std::move(chunk));
    return writer_->Write(req);
  }

  // finished_ is set first so that neither Cancel nor the destructor touches the call again.
  // WritesDone half-closes the stream, then Finish waits for the server's final status.
  base::Status Finish() override {
    finished_ = true;
    writer_->WritesDone();
    grpc::Status status = writer_->Finish();
    if (!status.ok()) return grpcutil::StatusError(status);
    return {};
  }

  // Calling this more than once, or after Finish, does nothing.
  void Cancel() override {
    if (finished_) return;
    finished_ = true;
    call_.TryCancel();
    writer_->Finish().ok();
  }

 private:
  static grpc::ClientContext& Prepare(grpc::ClientContext& call, const std::string& id,
                                      int64_t offset) {
    call.AddMetadata(kSluiceMessageIDMetadata, id);
    call.AddMetadata(kSluiceMessageOffsetMetadata, std::to_string(offset));
    return call;
  }

  grpc::ClientContext call_;
  grpcutil::CallBinding binding_;
  pb::SendMessageResponse resp_;
  std::unique_ptr<grpc::ClientWriter<pb::SendMessageRequest>> writer_;
  bool finished_ = false;
};

class GRPCSluice final : public SluiceRPC {
 public:
  explicit GRPCSluice(std::shared_ptr<grpc::Channel> channel)
      : stub_(pb::SluiceService::NewStub(std::move(channel))) {}

  base::Result<SendStatus> GetSendMessageStatus(const base::Context& ctx,
                                                int64_t sluice_id) override {
    grpc::ClientContext call;
    grpcutil::CallBinding binding(call, ctx);
    pb::GetSendMessageStatusRequest req;
    req.set_message_id(sluice_id);
    pb::GetSendMessageStatusResponse resp;
    grpc::Status status = stub_->GetSendMessageStatus(&call, req, &resp);
    if (!status.ok()) return grpcutil::StatusError(status);
    SendStatus out;
    // Any other status value leaves out.status at SendStatus's default. The offset is copied
    // whatever the status.
    switch (resp.result().status()) {
      case pb::SluiceServerGetSendMessageStatusResp::STATUS_OK:
        out.status = SendStatus::Kind::kOK;
        break;
      case pb::SluiceServerGetSendMessageStatusResp::STATUS_RETRY:
        out.status = SendStatus::Kind::kRetry;
        break;
      default:
        break;
    }
    out.offset = resp.result().offset();
    return out;
  }

  base::Result<std::unique_ptr<UploadStream>> SendMessage(const base::Context& ctx,
                                                          const std::string& sluice_id,
                                                          int64_t offset) override {
    // This implementation always returns a stream. A failed call shows up later, as a false Write
    // or as the status from Finish.
    return std::unique_ptr<UploadStream>(
        std::make_unique<GRPCUpload>(*stub_, ctx, sluice_id, offset));
  }

 private:
  std::unique_ptr<pb::SluiceService::Stub> stub_;
};

}  // namespace

std::shared_ptr<SluiceRPC> NewGRPCSluice(std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<GRPCSluice>(std::move(channel));
}

// Replaces out-of-range settings and warns about each one: a negative MaxSendAttempt becomes 0,
// and a non-positive payload size, spool age or spool size becomes its default.
Config NormalizeConfig(Config cfg) {
  if (cfg.MaxSendAttempt < 0) {
    log::Logger()
        ->WithField("max-send-attempt", 0)
        .Warn("Invalid setting for max-send-attempt, must be > 0, default is set");
    cfg.MaxSendAttempt = 0;
  }
  if (cfg.MaxPayloadSize <= 0) {
    log::Logger()
        ->WithField("max-payload-size", kDefaultMaxPayloadSize)
        .Warn("Invalid setting for max-payload-size, must be > 0, default is set");
    cfg.MaxPayloadSize = kDefaultMaxPayloadSize;
  }
  if (cfg.Spool.max_age <= base::Duration::zero()) {
    log::Logger()
        ->WithField("spool-max-age", base::FormatDuration(kDefaultSpoolMaxAge))
        .Warn("Invalid setting for spool-max-age, must be > 0, default is set");
    cfg.Spool.max_age = kDefaultSpoolMaxAge;
  }
  if (cfg.Spool.max_size <= 0) {
    log::Logger()
        ->WithField("spool-max-size", kDefaultSpoolMaxSize)
        .Warn("Invalid setting for spool-max-size, must be > 0, default is set");
    cfg.Spool.max_size = kDefaultSpoolMaxSize;
  }
  return cfg;
}

// One upload: what is sent, in which order, and where it stands.
struct Client::Prepared {
  std::string contentPath;
  // The file, opened once for every attempt.
  std::optional<OutboxFile> file;
  // Bytes the offsets run over. For messages it is the header block plus the payload; for files it
  // is the file's size when opened, not counting the header block sent in front of the first
  // chunk.
  int64_t msgSize = 0;
  // Messages: the header block, then the payload (kept apart so a large payload is not copied
  // into one buffer). Files: the header block that precedes the file's bytes.
  std::string head;
  vellum::Payload body;
  std::string msgID;
  std::string sluiceID;
  // Numeric form of sluiceID. It is used for the status query and as the spool key.
  int64_t msgIDInt64 = 0;
  bool isFileSend = false;
  // A re-send of a kept upload: the collector is always asked where it stands. `fileChanged`:
  // the file is not as it was kept, so what the collector holds of it is not resumed.
  bool resuming = false;
  bool fileChanged = false;
  // Who sent it: the plugin and instance the plugin server stamped (their winning values); no
  // plugin: the agent itself.
  std::string senderPluginID;
  std::optional<std::string> senderInstanceID;
  // Progress percentage at which LogProgress next logs; it rises by 20 after each log line.
  double percentLevel = 20;
  log::Entry logf{log::Logger()};

  // Up to n bytes of the serialized message from `offset`.
  std::string Chunk(int64_t offset, int64_t n) const {
    std::string out;
    const int64_t head_size = static_cast<int64_t>(head.size());
    // Example: head of 10 bytes, offset 8, n 5. The step takes head[8..10), 2 bytes, leaving
    // offset 10 and n 3; the body step then adds body[0..3).
    if (offset < head_size) {
      int64_t take = std::min(n, head_size - offset);
      out.append(head, static_cast<size_t>(offset), static_cast<size_t>(take));
      offset += take;
      n -= take;
    }
    std::string_view b = body.view();
    // boff is negative only when the head used up all of n, and the n > 0 test then skips the
    // body. Past the end the result is empty, which tells doSendMessage it is done.
    int64_t boff = offset - head_size;
    if (n > 0 && boff < static_cast<int64_t>(b.size())) {
      out.append(b.substr(static_cast<size_t>(boff), static_cast<size_t>(n)));
    }
    return out;
  }
};

base::Result<std::shared_ptr<Client>> Client::NewClient(std::shared_ptr<SluiceRPC> conn, Config cfg,
                                                        base::ClientStatusGetter status,
                                                        base::Clock& clock) {
  // A null connection is refused. The spool is opened only when WorkDir is set; if opening fails
  // it is only logged, and spool_ stays null, so cut-short file uploads are not kept.
  if (conn == nullptr) return base::Error("conn argument is required");
  std::shared_ptr<Client> c(
      new Client(std::move(conn), NormalizeConfig(std::move(cfg)), std::move(status), clock));
  if (!c->cfg_.WorkDir.empty()) {
    auto spool = Spool::Open(c->cfg_.WorkDir, c->cfg_.Spool, clock);
    if (spool) {
      c->spool_ = std::move(spool).value();
    } else {
      log::Logger()
          ->WithError(spool.error())
          .Error("The Sluice spool is not available: file uploads cut short are not sent again");
    }
  }
  // A weak pointer is registered, so the diagnostics registry does not keep the client alive.
  diag::RegisterDataProvider(diag::kCategoryAgentInfo,
                             std::weak_ptr<const diag::DataEntryProvider>(c));
  return c;
}

Client::Client(std::shared_ptr<SluiceRPC> conn, Config cfg, base::ClientStatusGetter status,
               base::Clock& clock)
    : conn_(std::move(conn)),
      cfg_(std::move(cfg)),
      clock_(clock),
      numbers_(clock),
      status_getter_(std::move(status)) {}

std::vector<diag::DataEntry> Client::DataEntries() const {
  return {{"sluice_connectivity", IsConnected()}};
}

base::ClientStatusSetter& Client::StatusSetter() {
  // std::call_once runs the getter at most once, even across threads. With no getter, or a null
  // result, callers get null_status_ instead.
  std::call_once(status_once_, [this] {
    if (status_getter_) status_ = status_getter_();
  });
  return status_ != nullptr ? *status_ : null_status_;
}

base::Status Client::SendMessage(const base::Context& ctx, const vellum::VellumMessage& msg) {
  return sendMsgSynchronous(ctx, msg);
}

base::Status Client::SendFile(const base::Context& ctx, const vellum::VellumMessage& msg) {
  // Same path as SendMessage: prepare tells a file send apart by its headers.
  return sendMsgSynchronous(ctx, msg);
}

// kept is non-null only when ResendKept rebuilds a spooled upload. The file is then opened from
// that upload's outbox, and the send is marked as resuming.
base::Result<Client::Prepared> Client::prepare(const vellum::VellumMessage& msg,
                                               const KeptUpload* kept) {
  Prepared p;
  // A copy, because a file send later deletes Content-Length before rebuilding the header block.
  vellum::VellumHeaders headers = msg.Headers;
  // The message form: the header block is built without the payload and carries the payload's
  // length, and the payload follows as body. A file send rebuilds the header block below.
  p.head =
      ConvertToSluiceMessage(headers, vellum::Payload(), static_cast<int64_t>(msg.Message.size()));
  p.body = msg.Message;
  p.msgSize = static_cast<int64_t>(p.head.size() + p.body.size());
  if (ValidFileSendHeaders(&headers)) {
    p.isFileSend = true;
    if (auto plugin = headers.Get(vellum::kPluginID)) {
      p.senderPluginID = (*plugin)->GetWinningValue().value_or("");
      if (auto instance = headers.Get(vellum::kPluginInstanceID)) {
        p.senderInstanceID = (*instance)->GetWinningValue().value_or("");
      }
    }
    auto path = headers.Get(vellum::kContentPath);
    ORVIX_ASSIGN_OR_RETURN(p.contentPath, (*path)->GetWinningValue());
    std::string outbox;
    if (kept != nullptr) {
      ORVIX_ASSIGN_OR_RETURN(outbox, spool_->OutboxOf(*kept));
    } else if (!cfg_.WorkDir.empty()) {
      outbox = core::ORVIXClientOutboxDir(cfg_.WorkDir);
    }
    // Opened once: every attempt reads this file, whatever the path names meanwhile.
    ORVIX_ASSIGN_OR_RETURN(p.file, OutboxFile::Open(p.contentPath, outbox));
    p.msgSize = p.file->size();
    if (kept != nullptr) {
      p.resuming = true;
      // The file counts as changed when its size or modification time differs from what was
      // recorded when the upload was kept.
      p.fileChanged = kept->size != p.file->size() || kept->mtime_ns != p.file->mtime_ns();
    }
  }

  auto id = headers.GetValue(vellum::kMessageID);
  if (!id)
    return id.error().WrapAs(
        base::Sprintf("%q header error: %s", vellum::kMessageID, id.error().Text()));
  // The message id must parse as a UUID; otherwise prepare fails with both the value and the
  // parser's reason.
  if (auto uuid = base::ParseUUID(*id); !uuid) {
    return uuid.error().WrapAs(base::Sprintf("%q (value: %q) is not GUID type: %s",
                                             vellum::kMessageID, *id, uuid.error().Text()));
  }
  p.msgID = *id;

  auto sluice_id = headers.GetValue(vellum::kSluiceMessageID);
  if (!sluice_id) {
    log::Logger()->Warn("Sluice msg ID was not set");
    // With no Sluice id header a number is taken from numbers_.
    p.sluiceID = std::to_string(numbers_.Next());
  } else {
    p.sluiceID = *sluice_id;
  }
  p.logf = log::Logger()->WithField("sluice_message_id", p.sluiceID);
  const char* end = p.sluiceID.data() + p.sluiceID.size();
  // The whole id must be a decimal int64. Example: "12a" stops at 'a' and is refused, an empty id
  // is refused, and a value beyond int64 sets ec.
  auto [ptr, ec] = std::from_chars(p.sluiceID.data(), end, p.msgIDInt64);
  if (p.sluiceID.empty() || ec != std::errc() || ptr != end) {
    return base::Error(
        base::Sprintf("%q header error: strconv.ParseInt: parsing %q: invalid syntax",
                      vellum::kSluiceMessageID, p.sluiceID));
  }

  // For files the header block is rebuilt from the headers without Content-Length, the message's
  // own bytes and the file size. The body is emptied because the file supplies the bytes.
  if (p.isFileSend) {
    headers.Delete(vellum::kContentLength);
    p.head = ConvertToSluiceMessage(headers, msg.Message, p.msgSize);
    p.body = vellum::Payload();
  }
  return p;
}

// Both the upload and the status query: the configured attempts, 100 ms doubling to 10 min,
// permanent refusals not retried.
sched::RetryPolicy Client::RetryPolicy() const {
  return {
      .attempts = static_cast<uint32_t>(cfg_.MaxSendAttempt),
      .delay = kFirstRetryDelay,
      .exponential = true,
      .max_delay = kMaxRetryDelay,
      .retry_if = [](const base::Error& e) { return !IsPermanent(e); },
  };
}

// Returns the offset to start at: 0 means from the start, and msgSize means nothing is left. A
// failed status query after all attempts, an unexpected status or an out-of-range offset all fall
// back to 0. Example: a new 1000-byte message with MaxPayloadSize 4096 returns 0 without asking.
int64_t Client::getOffsetForMessage(const base::Context& ctx, const Prepared& p) {
  // A re-send asks whatever the size: the collector may hold any part of it, or all of it.
  if (p.msgSize < cfg_.MaxPayloadSize && !p.resuming) return 0;
  const sched::RetryPolicy policy = RetryPolicy();
  auto status = sched::RetryWithValue<SendStatus>(ctx, policy, [&](uint32_t attempt) {
    auto r = conn_->GetSendMessageStatus(ctx, p.msgIDInt64);
    if (!r) {
      p.logf.WithField("attempt", attempt)
          .WithError(r.error())
          .Warn("Failed to get SendMessageStatus");
    }
    return r;
  });
  if (!status) {
    p.logf.WithError(status.error()).Warn("All attempts to get SendMessageStatus failed");
    return 0;
  }
  if (p.resuming && status->status == SendStatus::Kind::kOK) {
    // The collector completed this number before the agent could note it: sending it again
    // would make a second copy.
    p.logf.Info("The collector holds the whole kept upload already");
    return p.msgSize;
  }
  // Outside a re-send, only kRetry resumes; any other status starts from 0.
  if (status->status != SendStatus::Kind::kRetry) return 0;
  if (p.fileChanged && status->offset != 0) {
    p.logf.WithField("path", p.contentPath)
        .Warn("The file changed since its upload was cut short; it is sent again from the start");
    return 0;
  }
  // An offset equal to msgSize passes this check and makes ResumeOffset skip the send.
  if (status->offset < 0 || status->offset > p.msgSize) {
    p.logf.WithField("offset", status->offset)
        .WithField("msgLen", p.msgSize)
        .Warn("Invalid offset returned from SendMessageStatus");
    return 0;
  }
  p.logf.WithField("offset", status->offset).Debug("Returned offset from SendMessageStatus");
  return status->offset;
}

std::optional<int64_t> Client::ResumeOffset(const base::Context& ctx, const Prepared& p) {
  int64_t offset = getOffsetForMessage(ctx, p);
  p.logf.WithField("offset", offset)
      .WithField(p.isFileSend ? "file-size" : "msg-size", p.msgSize)
      .Debug("Got offset from cluster");
  // A full offset is treated as already sent: the caller returns success without opening a stream.
  if (offset >= p.msgSize) {
    p.logf.Warn(p.isFileSend ? "The whole file appears to be sent already"
                             : "The whole message appears to be sent already");
    return std::nullopt;
  }
  return offset;
}

// Only uploads of at least MaxPayloadSize bytes log progress, one line per call at most. Example:
// msgSize 10000 and offset 2500 give 25 %, which is at least 20, so "25%" is logged and the next
// level becomes 40.
void Client::LogProgress(Prepared& p, int64_t offset) const {
  if (p.msgSize < cfg_.MaxPayloadSize) return;
  double pct = static_cast<double>(offset) * 100 / static_cast<double>(p.msgSize);
  if (pct >= p.percentLevel) {
    p.logf.Debug(base::Sprintf("Sent %d%% of the message to the cluster", std::llround(pct)));
    p.percentLevel += 20;
  }
}

base::Status Client::FinishUpload(UploadStream& stream, const Prepared& p, base::SteadyTime start,
                                  int64_t first_offset) {
  const char* what = p.isFileSend ? "file" : "message";
  // The stream's close status is the upload's result. The performance line is written only on
  // success.
  if (auto s = stream.Finish(); !s) {
    p.logf.WithError(s.error()).Warn(
        base::Sprintf("Error received when closing Sluice %s stream", what));
    return s;
  }
  p.logf.Debug(base::Sprintf("Closed Sluice %s stream", what));
  log::PerfLogger()
      ->WithField("duration", clock_.SteadyNow() - start)
      .WithField("msg_size", p.msgSize)
      .WithField("offset", first_offset)
      .Info("sluice.conn.SendMessage");
  return {};
}

base::Status Client::doSendMessage(const base::Context& ctx, Prepared& p) {
  const base::SteadyTime start = clock_.SteadyNow();
  auto resume = ResumeOffset(ctx, p);
  // A status query ended by the upload's context says nothing of the collector; a stream opened
  // at offset 0 now would throw away what it holds.
  if (ctx.Done()) return ctx.Err();
  if (!resume) return {};
  int64_t offset = *resume;
  const int64_t first_offset = offset;
  // The start offset goes to the collector as call metadata, so the first chunk written is the one
  // at that offset.
  auto stream = conn_->SendMessage(ctx, p.sluiceID, offset);
  if (!stream) {
    p.logf.WithError(stream.error()).Debug("Error while initializing Sluice message stream");
    return stream.error();
  }
  p.logf.Debug("Sending a Sluice message to the cluster");
  while (true) {
    LogProgress(p, offset);
    std::string chunk = p.Chunk(offset, cfg_.MaxPayloadSize);
    // An empty chunk means everything from the offset onward has been written.
    if (chunk.empty()) break;
    const int64_t n = static_cast<int64_t>(chunk.size());
    // A failed Write only ends the loop. Finish then supplies the call's actual status, which
    // becomes the attempt's result.
    if (!(*stream)->Write(std::move(chunk))) {
      p.logf.WithField("offset", offset).Error("Error while sending Sluice message chunk");
      break;
    }
    offset += n;
  }
  return FinishUpload(**stream, p, start, first_offset);
}

base::Status Client::doSendFile(const base::Context& ctx, Prepared& p) {
  const base::SteadyTime start = clock_.SteadyNow();
  auto resume = ResumeOffset(ctx, p);
  // A status query ended by the upload's context says nothing of the collector; a stream opened
  // at offset 0 now would throw away what it holds.
  if (ctx.Done()) return ctx.Err();
  if (!resume) return {};
  int64_t offset = *resume;
  const int64_t first_offset = offset;
  auto stream = conn_->SendMessage(ctx, p.sluiceID, offset);
  if (!stream) {
    p.logf.WithError(stream.error()).Error("Error while initializing Sluice message stream");
    return stream.error();
  }
  p.logf.Debug("Sending file as Sluice message to the cluster");
  // The header block goes only in front of the first chunk of a send that starts at 0; a resumed
  // send continues with file bytes only.
  bool first = offset == 0;
  std::string buf;
  // Exactly the size the file had when it was opened: content-length says so, whether the file
  // grows meanwhile or not.
  while (offset < p.msgSize) {
    LogProgress(p, offset);
    // Example: MaxPayloadSize 4096, msgSize 10000, offset 8192 gives a read of 1808 bytes.
    buf.resize(static_cast<size_t>(std::min<int64_t>(cfg_.MaxPayloadSize, p.msgSize - offset)));
    ssize_t n;
    do {
      // pread reads at an explicit offset without moving the descriptor's file position, and it is
      // repeated when interrupted by a signal.
      n = ::pread(p.file->fd(), buf.data(), buf.size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // A read error, or a file cut shorter than it was: the collector must not take what was
      // sent as the whole file. Retrying would read the same file, so the attempts end here.
      base::Error err = n < 0 ? base::Error::FromErrno(errno, "read " + p.contentPath)
                              : base::Error(base::Sprintf("read %s: the file shrank below %d bytes",
                                                          p.contentPath, p.msgSize));
      (*stream)->Cancel();
      p.logf.WithField("offset", offset).WithError(err).Error("Error while reading the file");
      return base::Error::Unrecoverable(err);
    }
    buf.resize(static_cast<size_t>(n));
    // Only the first chunk copies the header block in front; later chunks move the buffer.
    std::string data = first ? p.head + buf : std::move(buf);
    first = false;
    if (!(*stream)->Write(std::move(data))) {
      p.logf.WithField("offset", offset).Error("Error while sending Sluice message chunk");
      break;
    }
    offset += n;
    // buf may have been moved from, so it is reset to a known empty string before the next resize.
    buf = std::string();
  }
  return FinishUpload(**stream, p, start, first_offset);
}

// Runs the matching send under the given policy. Each failure is logged, an UNAUTHENTICATED
// failure sets the JWT-expired status, and the error passes through grpcutil::WrapIfUnrecoverable
// before the retry loop sees it. Success clears the JWT-expired status.
base::Status Client::transfer(const base::Context& ctx, Prepared& p,
                              const sched::RetryPolicy& policy) {
  base::ClientStatusSetter& status = StatusSetter();
  base::Status result = sched::Retry(ctx, policy, [&](uint32_t attempt) -> base::Status {
    base::Status s = p.isFileSend ? doSendFile(ctx, p) : doSendMessage(ctx, p);
    if (s) return s;
    p.logf.WithField("attempt", attempt)
        .WithField("error", s.error().Text())
        .Error("Failed to send message");
    if (IsCode(s.error(), grpc::StatusCode::UNAUTHENTICATED)) {
      status.SetStatus(base::kStatusJWTExpired);
    }
    return grpcutil::WrapIfUnrecoverable(s.error());
  });
  if (result) status.ClearStatus(base::kStatusJWTExpired);
  return result;
}

// Success or a permanent refusal removes the outbox file and, for a re-send, forgets its spool
// entry. Any other failure keeps the file. A first send with a spool also records the upload so
// ResendKept can try it again; a failed re-send stays in the spool as it was.
void Client::settleFile(Prepared& p, const base::Status& result, const KeptUpload* kept) {
  if (result || IsPermanent(result.error())) {
    p.logf.WithField("path", p.contentPath).Debug("Removing file from outbox");
    if (auto s = p.file->Remove(); !s) p.logf.WithError(s.error()).Error("Failed to remove file");
    if (kept != nullptr) spool_->Forget(kept->sluice_id);
    return;
  }
  p.logf.WithField("path", p.contentPath)
      .WithField("reason", result.error().Text())
      .Warn("Keeping file in outbox: its upload was cut short");
  if (kept != nullptr || spool_ == nullptr) return;
  KeptUpload k{
      .sluice_id = p.msgIDInt64,
      .head = p.head,
      .size = p.file->size(),
      .mtime_ns = p.file->mtime_ns(),
      .kept_at = clock_.Now(),
  };
  k.plugin_id = p.senderPluginID;
  k.instance_id = p.senderInstanceID;
  if (auto s = spool_->Keep(k); !s) {
    p.logf.WithField("path", p.contentPath)
        .WithError(s.error())
        .Error("Failed to keep the upload for a later re-send");
    return;
  }
  p.logf.WithField("path", p.contentPath).Info("Kept the upload to send it again later");
}

base::Status Client::sendMsgSynchronous(const base::Context& ctx,
                                        const vellum::VellumMessage& msg) {
  // Called before prepare so the status getter runs once up front, even when preparing fails.
  StatusSetter();
  auto prepared = prepare(msg, nullptr);
  if (!prepared) return prepared.error();
  Prepared& p = *prepared;
  base::Status result = transfer(ctx, p, RetryPolicy());
  if (p.isFileSend) settleFile(p, result, nullptr);
  return result;
}

// Walks the spool's pending uploads, rebuilding each message from its kept header block and
// sending it as a resuming file upload. Entries that cannot be rebuilt are dropped. The first
// retryable failure ends the pass and is returned, so the remaining entries wait for a later pass.
base::Status Client::ResendKept(const base::Context& ctx) {
  if (spool_ == nullptr) return {};
  StatusSetter();
  // A few quick attempts: a kept upload that still fails waits for the next pass (at the next
  // start, or when connectivity returns) rather than holding this one in long back-offs.
  sched::RetryPolicy policy = RetryPolicy();
  // Example: MaxSendAttempt 0 or 10 gives 3 attempts, while 2 stays 2.
  if (policy.attempts == 0 || policy.attempts > kResendAttempts) policy.attempts = kResendAttempts;
  for (const KeptUpload& kept : spool_->Pending()) {
    // Checked before each entry, so a cancelled pass stops between uploads.
    if (ctx.Done()) return ctx.Err();
    auto entry = log::Logger()->WithField("sluice_message_id", std::to_string(kept.sluice_id));
    auto msg = vellum::Parse(kept.head);
    if (!msg) {
      spool_->Drop(kept, "unreadable header block: " + msg.error().Text());
      continue;
    }
    // The identity is the one the agent recorded, whatever the header block says.
    vellum::VellumHeaders& h = msg->Headers;
    h.Delete(vellum::kPluginID);
    h.Delete(vellum::kPluginInstanceID);
    if (!kept.plugin_id.empty()) {
      h.AppendValue(vellum::kPluginID, kept.plugin_id);
      if (kept.instance_id) h.AppendValue(vellum::kPluginInstanceID, *kept.instance_id);
    }
    // Puts the kept number back so that prepare reuses it rather than taking a new one, and the
    // collector's status query finds the earlier upload.
    h.Set(vellum::VellumHeader(vellum::kSluiceMessageID, {std::to_string(kept.sluice_id)}));
    if (!ValidFileSendHeaders(&h)) {
      spool_->Drop(kept, "the header block names no file");
      continue;
    }
    auto prepared = prepare(*msg, &kept);
    if (!prepared) {
      spool_->Drop(kept, prepared.error().Text());
      continue;
    }
    Prepared& p = *prepared;
    p.logf.WithField("path", p.contentPath).Info("Sending a kept upload again");
    base::Status result = transfer(ctx, p, policy);
    settleFile(p, result, &kept);
    // A permanent refusal has already been removed by settleFile, so the pass goes on to the next
    // entry.
    if (!result && !IsPermanent(result.error())) return result;
    if (result) {
      entry.Info("Kept upload sent");
    } else {
      entry.WithError(result.error()).Warn("Kept upload refused by the collector");
    }
  }
  return {};
}

}  // namespace orvix::sluice
