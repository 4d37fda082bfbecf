// The Sluice collector of orvix-devcloud.
//
// SendMessage streams carry one serialized Vellum message (or a header block followed by a
// file's bytes) in chunks, per Sluice message number (call metadata "qv-sluice-message-id"),
// from a starting offset ("qv-sluice-message-offset"). The bytes are put together until the
// header block and "content-length" payload bytes have arrived; the message is then parsed with
// the agent's own Vellum parser and kept as a completed message. Uploads can be resumed from
// what GetSendMessageStatus reports as held: for a message, the bytes held; for a file upload
// (its header block names qv-vellum-content-path), the file bytes held after the header block,
// since the sender resumes a file by its position in the file. Until a header block has ended
// the status is 0, so the sender starts over.
//
// Payloads of file uploads, and any payload above kSluiceMemoryLimit, go straight to a file, so
// a large upload costs the collector a few chunks of memory at most.
#ifndef ORVIX_TOOLS_DEVCLOUD_SLUICE_H_
#define ORVIX_TOOLS_DEVCLOUD_SLUICE_H_

#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvix::devcloud {

struct Shared;

// Metadata of a SendMessage call.
inline constexpr char kSluiceMessageIdKey[] = "qv-sluice-message-id";
inline constexpr char kSluiceMessageOffsetKey[] = "qv-sluice-message-offset";
// The "method" of the record entry of a completed message.
inline constexpr char kSluiceMessageRecord[] = "sluice.message";

// A header block that has not ended by then is refused.
inline constexpr int64_t kSluiceMaxHeaderBlock = int64_t{1} << 20;
// Larger payloads are held in a file rather than in memory.
inline constexpr int64_t kSluiceMemoryLimit = int64_t{64} << 20;
// Payloads up to this size are kept, base64, with the completed message.
inline constexpr int64_t kSluiceInlinePayload = int64_t{64} << 10;

// Unfinished uploads and completed messages, by Sluice message number.
class SluiceStore {
 public:
  SluiceStore() = default;
  // Removes what only the store knows about: partial payload files and a temporary directory.
  ~SluiceStore();
  SluiceStore(const SluiceStore&) = delete;
  SluiceStore& operator=(const SluiceStore&) = delete;

  // Where uploaded files (and payloads too large for memory) are written; created when first
  // needed. "" means a temporary directory, removed with the store.
  void SetDirectory(std::string dir);

  struct CallResult {
    grpc::Status status;
    // The message this call completed, as Messages() lists it.
    std::optional<nlohmann::json> completed;
  };
  // One SendMessage call for message `id`, starting at `offset`. `next` yields the data of each
  // request in turn and false at the end of the stream. With `drop_after_bytes`, only that many
  // bytes of the call are kept and the call then fails as a broken connection would.
  CallResult Receive(int64_t id, int64_t offset, std::optional<int64_t> drop_after_bytes,
                     const std::function<bool(std::string&)>& next);

  struct Progress {
    bool complete = false;
    // The total size of a complete message, else the bytes held.
    int64_t offset = 0;
  };
  Progress Status(int64_t id) const;

  // The completed messages in order of completion:
  //   {"sluice_message_id": "<decimal>", "time", "headers": {name: [values]}, "header_size",
  //    "payload_size", "total_size", "payload_sha256", "calls",
  //    "payload_base64" (payloads up to kSluiceInlinePayload), "file" (file uploads)}
  nlohmann::json Messages() const;
  // How many messages have completed.
  size_t Count() const;

 private:
  struct Partial;

  // The directory, made on first use.
  std::string Directory();
  void Discard(Partial& p);
  void Truncate(Partial& p, int64_t offset);
  // Takes bytes of `data` into the message; how many it took (fewer once the message is whole).
  grpc::Status Append(int64_t id, Partial& p, std::string_view data, size_t* used);
  grpc::Status StartPayload(int64_t id, Partial& p);
  grpc::Status Complete(int64_t id, Partial& p, nlohmann::json* out);
  // Ends the call on `p`: a message that holds nothing (or that failed) is forgotten.
  void Release(int64_t id, const std::shared_ptr<Partial>& p, bool discard);

  mutable std::mutex mu_;
  std::string dir_;
  bool dir_set_ = false;
  bool dir_temporary_ = false;
  bool dir_ready_ = false;
  std::map<int64_t, std::shared_ptr<Partial>> partial_;
  // Total size of the last completed message of each number.
  std::map<int64_t, int64_t> complete_;
  std::vector<nlohmann::json> messages_;
};

// The gRPC Sluice service over the devcloud's shared state (records calls, applies faults and
// checks the bearer token like the other services).
std::unique_ptr<grpc::Service> NewSluiceService(std::shared_ptr<Shared> shared);

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_SLUICE_H_
