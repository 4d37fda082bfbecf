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
#include "grpcutil/call.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "sched/retry.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "sluice/messages.h"
#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

namespace pb = quorvane::sluice::internal;

constexpr auto kFirstRetryDelay = std::chrono::milliseconds(100);
constexpr auto kMaxRetryDelay = std::chrono::minutes(10);

bool IsCode(const base::Error& err, grpc::StatusCode code) {
  return err.RpcCode() == static_cast<int>(code);
}

// Refusals that retrying cannot change.
bool IsPermanent(const base::Error& err) {
  return IsCode(err, grpc::StatusCode::INVALID_ARGUMENT) ||
         IsCode(err, grpc::StatusCode::NOT_FOUND) ||
         IsCode(err, grpc::StatusCode::PERMISSION_DENIED);
}

class GRPCUpload final : public UploadStream {
 public:
  GRPCUpload(pb::SluiceService::Stub& stub, const base::Context& ctx, const std::string& id,
             int64_t offset)
      : binding_(Prepare(call_, id, offset), ctx), writer_(stub.SendMessage(&call_, &resp_)) {}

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

  base::Status Finish() override {
    finished_ = true;
    writer_->WritesDone();
    grpc::Status status = writer_->Finish();
    if (!status.ok()) return grpcutil::StatusError(status);
    return {};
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
  return cfg;
}

// One upload: what is sent, in which order, and where it stands.
struct Client::Prepared {
  std::string contentPath;
  int64_t msgSize = 0;
  // Messages: the header block, then the payload (kept apart so a large payload is not copied
  // into one buffer). Files: the header block that precedes the file's bytes.
  std::string head;
  vellum::Payload body;
  std::string msgID;
  std::string sluiceID;
  int64_t msgIDInt64 = 0;
  bool isFileSend = false;
  double percentLevel = 20;
  log::Entry logf{log::Logger()};

  // Up to n bytes of the serialized message from `offset`.
  std::string Chunk(int64_t offset, int64_t n) const {
    std::string out;
    const int64_t head_size = static_cast<int64_t>(head.size());
    if (offset < head_size) {
      int64_t take = std::min(n, head_size - offset);
      out.append(head, static_cast<size_t>(offset), static_cast<size_t>(take));
      offset += take;
      n -= take;
    }
    std::string_view b = body.view();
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
  if (conn == nullptr) return base::Error("conn argument is required");
  std::shared_ptr<Client> c(
      new Client(std::move(conn), NormalizeConfig(cfg), std::move(status), clock));
  diag::RegisterDataProvider(diag::kCategoryAgentInfo,
                             std::weak_ptr<const diag::DataEntryProvider>(c));
  return c;
}

Client::Client(std::shared_ptr<SluiceRPC> conn, Config cfg, base::ClientStatusGetter status,
               base::Clock& clock)
    : conn_(std::move(conn)),
      cfg_(cfg),
      clock_(clock),
      numbers_(clock),
      status_getter_(std::move(status)) {}

std::vector<diag::DataEntry> Client::DataEntries() const {
  return {{"sluice_connectivity", IsConnected()}};
}

base::ClientStatusSetter& Client::StatusSetter() {
  std::call_once(status_once_, [this] {
    if (status_getter_) status_ = status_getter_();
  });
  return status_ != nullptr ? *status_ : null_status_;
}

base::Status Client::SendMessage(const base::Context& ctx, const vellum::VellumMessage& msg) {
  return sendMsgSynchronous(ctx, msg);
}

base::Status Client::SendFile(const base::Context& ctx, const vellum::VellumMessage& msg) {
  return sendMsgSynchronous(ctx, msg);
}

base::Result<Client::Prepared> Client::prepare(const vellum::VellumMessage& msg) {
  Prepared p;
  vellum::VellumHeaders headers = msg.Headers;
  p.head =
      ConvertToSluiceMessage(headers, vellum::Payload(), static_cast<int64_t>(msg.Message.size()));
  p.body = msg.Message;
  p.msgSize = static_cast<int64_t>(p.head.size() + p.body.size());
  if (ValidFileSendHeaders(&headers)) {
    p.isFileSend = true;
    auto path = headers.Get(vellum::kContentPath);
    ORVIX_ASSIGN_OR_RETURN(p.contentPath, (*path)->GetWinningValue());
    struct stat st {};
    if (::stat(p.contentPath.c_str(), &st) != 0) {
      return base::Error::FromErrno(errno, "stat " + p.contentPath);
    }
    p.msgSize = st.st_size;
  }

  auto id = headers.GetValue(vellum::kMessageID);
  if (!id)
    return id.error().WrapAs(
        base::Sprintf("%q header error: %s", vellum::kMessageID, id.error().Text()));
  if (auto uuid = base::ParseUUID(*id); !uuid) {
    return uuid.error().WrapAs(base::Sprintf("%q (value: %q) is not GUID type: %s",
                                             vellum::kMessageID, *id, uuid.error().Text()));
  }
  p.msgID = *id;

  auto sluice_id = headers.GetValue(vellum::kSluiceMessageID);
  if (!sluice_id) {
    log::Logger()->Warn("Sluice msg ID was not set");
    p.sluiceID = std::to_string(numbers_.Next());
  } else {
    p.sluiceID = *sluice_id;
  }
  p.logf = log::Logger()->WithField("sluice_message_id", p.sluiceID);
  const char* end = p.sluiceID.data() + p.sluiceID.size();
  auto [ptr, ec] = std::from_chars(p.sluiceID.data(), end, p.msgIDInt64);
  if (p.sluiceID.empty() || ec != std::errc() || ptr != end) {
    return base::Error(
        base::Sprintf("%q header error: strconv.ParseInt: parsing %q: invalid syntax",
                      vellum::kSluiceMessageID, p.sluiceID));
  }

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

int64_t Client::getOffsetForMessage(const base::Context& ctx, const Prepared& p) {
  if (p.msgSize < cfg_.MaxPayloadSize) return 0;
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
  if (status->status != SendStatus::Kind::kRetry) return 0;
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
  if (offset >= p.msgSize) {
    p.logf.Warn(p.isFileSend ? "The whole file appears to be sent already"
                             : "The whole message appears to be sent already");
    return std::nullopt;
  }
  return offset;
}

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
  if (!resume) return {};
  int64_t offset = *resume;
  const int64_t first_offset = offset;
  auto stream = conn_->SendMessage(ctx, p.sluiceID, offset);
  if (!stream) {
    p.logf.WithError(stream.error()).Debug("Error while initializing Sluice message stream");
    return stream.error();
  }
  p.logf.Debug("Sending a Sluice message to the cluster");
  while (true) {
    LogProgress(p, offset);
    std::string chunk = p.Chunk(offset, cfg_.MaxPayloadSize);
    if (chunk.empty()) break;
    const int64_t n = static_cast<int64_t>(chunk.size());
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
  if (!resume) return {};
  int64_t offset = *resume;
  const int64_t first_offset = offset;
  core::UniqueFd fd(::open(p.contentPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + p.contentPath);
  auto stream = conn_->SendMessage(ctx, p.sluiceID, offset);
  if (!stream) {
    p.logf.WithError(stream.error()).Error("Error while initializing Sluice message stream");
    return stream.error();
  }
  p.logf.Debug("Sending file as Sluice message to the cluster");
  bool first = offset == 0;
  std::string buf;
  while (true) {
    LogProgress(p, offset);
    buf.resize(static_cast<size_t>(cfg_.MaxPayloadSize));
    ssize_t n;
    do {
      n = ::pread(fd.get(), buf.data(), buf.size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      auto err = base::Error::FromErrno(errno, "read " + p.contentPath);
      (*stream)->Finish().ok();
      return err;
    }
    if (n == 0) break;
    buf.resize(static_cast<size_t>(n));
    std::string data = first ? p.head + buf : std::move(buf);
    first = false;
    if (!(*stream)->Write(std::move(data))) {
      p.logf.WithField("offset", offset).Error("Error while sending Sluice message chunk");
      break;
    }
    offset += n;
    buf = std::string();
  }
  return FinishUpload(**stream, p, start, first_offset);
}

base::Status Client::sendMsgSynchronous(const base::Context& ctx,
                                        const vellum::VellumMessage& msg) {
  base::ClientStatusSetter& status = StatusSetter();
  auto prepared = prepare(msg);
  if (!prepared) return prepared.error();
  Prepared& p = *prepared;

  const sched::RetryPolicy policy = RetryPolicy();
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

  if (p.isFileSend) {
    // The outbox file goes once the collector has it or has refused it for good. An upload cut
    // short by shutdown or by a lasting outage keeps it, so the plugin's data is not lost.
    if (result || IsPermanent(result.error())) {
      p.logf.WithField("path", p.contentPath).Debug("Removing file from outbox");
      if (::unlink(p.contentPath.c_str()) != 0 && errno != ENOENT) {
        p.logf.WithError(base::Error::FromErrno(errno, "remove " + p.contentPath))
            .Error("Failed to remove file");
      }
    } else {
      p.logf.WithField("path", p.contentPath)
          .WithField("reason", result.error().Text())
          .Warn("Keeping file in outbox: its upload was cut short");
    }
  }
  return result;
}

}  // namespace orvix::sluice
