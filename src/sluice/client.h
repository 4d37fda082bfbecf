// The Sluice upload client: serializes a message (or takes a file from the outbox), asks the
// collector how much of it it already holds, streams the rest in chunks and retries with
// back-off.
#ifndef ORVIX_SLUICE_CLIENT_H_
#define ORVIX_SLUICE_CLIENT_H_

#include <grpcpp/channel.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/client_status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "diag/registry.h"
#include "sched/retry.h"
#include "sluice/numbers.h"
#include "sluice/spool.h"
#include "vellum/vellum.h"

namespace orvix::sluice {

// Outgoing call metadata of an upload.
inline constexpr char kSluiceMessageIDMetadata[] = "qv-sluice-message-id";
inline constexpr char kSluiceMessageOffsetMetadata[] = "qv-sluice-message-offset";

inline constexpr int kDefaultMaxPayloadSize = 1048576;

struct Config {
  int MaxSendAttempt = 0;  // 0: unlimited
  int MaxPayloadSize = kDefaultMaxPayloadSize;
  // The agent's working directory. When set, files are uploaded only from below w/outbox, and
  // uploads of files cut short are kept in the spool (w/sluice-spool) to be sent again. Empty:
  // files from anywhere, nothing kept.
  std::string WorkDir;
  SpoolLimits Spool;
};

// Invalid settings replaced by their defaults, each with a warning.
Config NormalizeConfig(Config cfg);

// The collector's answer about one message.
struct SendStatus {
  enum class Kind { kUnspecified = 0, kOK = 1, kRetry = 2 };
  Kind status = Kind::kUnspecified;
  int64_t offset = 0;
};

// One SendMessage client stream.
class UploadStream {
 public:
  virtual ~UploadStream() = default;
  // False when the stream is broken; Finish then tells why.
  virtual bool Write(std::string chunk) = 0;
  // Half-closes the stream and waits for the answer.
  virtual base::Status Finish() = 0;
  // Abandons the stream: the collector sees a cancelled call, never a complete message.
  virtual void Cancel() = 0;
};

// The collector's two calls.
class SluiceRPC {
 public:
  virtual ~SluiceRPC() = default;
  virtual base::Result<SendStatus> GetSendMessageStatus(const base::Context& ctx,
                                                        int64_t sluice_id) = 0;
  virtual base::Result<std::unique_ptr<UploadStream>> SendMessage(const base::Context& ctx,
                                                                  const std::string& sluice_id,
                                                                  int64_t offset) = 0;
};

std::shared_ptr<SluiceRPC> NewGRPCSluice(std::shared_ptr<grpc::Channel> channel);

class Client : public diag::DataEntryProvider {
 public:
  // Fails with "conn argument is required" without a connection. Registers the client's
  // "sluice_connectivity" entry.
  static base::Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<SluiceRPC> conn,
                                                         Config cfg,
                                                         base::ClientStatusGetter status,
                                                         base::Clock& clock = base::SystemClock());

  bool IsConnected() const { return connected_.load() == 1; }
  void SetConnected(bool on) { connected_.store(on ? 1 : 0); }

  // Both run the same synchronous upload; a message naming a file in qv-vellum-content-path
  // with a content type uploads that file.
  base::Status SendMessage(const base::Context& ctx, const vellum::VellumMessage& msg);
  base::Status SendFile(const base::Context& ctx, const vellum::VellumMessage& msg);

  // Sends the kept uploads again, oldest first, each under its own Sluice number from where the
  // collector stands (nothing when it holds the whole message already). The sender's identity
  // is stamped again from the record and the file must still be a regular file in the sender's
  // outbox. A kept upload that fails again stays kept and ends the pass with its error; one
  // whose file is refused is dropped.
  base::Status ResendKept(const base::Context& ctx);

  std::vector<diag::DataEntry> DataEntries() const override;

  const Config& config() const { return cfg_; }

 private:
  Client(std::shared_ptr<SluiceRPC> conn, Config cfg, base::ClientStatusGetter status,
         base::Clock& clock);
  struct Prepared;
  base::Status sendMsgSynchronous(const base::Context& ctx, const vellum::VellumMessage& msg);
  // `kept`: a re-send of that kept upload, its file taken from the sender's outbox.
  base::Result<Prepared> prepare(const vellum::VellumMessage& msg, const KeptUpload* kept);
  // The attempts of one upload under the policy.
  base::Status transfer(const base::Context& ctx, Prepared& p, const sched::RetryPolicy& policy);
  // After a file upload: the file goes once the collector has it or refused it for good; else it
  // stays and the upload is kept in the spool (or stays kept).
  void settleFile(Prepared& p, const base::Status& result, const KeptUpload* kept);
  sched::RetryPolicy RetryPolicy() const;
  int64_t getOffsetForMessage(const base::Context& ctx, const Prepared& p);
  base::Status doSendMessage(const base::Context& ctx, Prepared& p);
  base::Status doSendFile(const base::Context& ctx, Prepared& p);
  // Where the upload starts; nullopt when the collector holds all of it already.
  std::optional<int64_t> ResumeOffset(const base::Context& ctx, const Prepared& p);
  // "Sent N% of the message" at every 20 % mark of a large upload.
  void LogProgress(Prepared& p, int64_t offset) const;
  // Closes the stream, takes the answer and logs the upload's time.
  base::Status FinishUpload(UploadStream& stream, const Prepared& p, base::SteadyTime start,
                            int64_t first_offset);
  base::ClientStatusSetter& StatusSetter();

  std::shared_ptr<SluiceRPC> conn_;
  const Config cfg_;
  base::Clock& clock_;
  std::atomic<int32_t> connected_{0};
  NumberGenerator numbers_;
  base::ClientStatusGetter status_getter_;
  std::once_flag status_once_;
  base::ClientStatusSetter* status_ = nullptr;
  base::NullClientStatusSetter null_status_;
  // Null without a working directory, or when the spool could not be opened.
  std::unique_ptr<Spool> spool_;
};

}  // namespace orvix::sluice

#endif  // ORVIX_SLUICE_CLIENT_H_
