// The mailbox of orvix-devcloud: messages for the host, queued per plugin and instance under
// increasing identifiers.
//
// A poll (GetMessagesForPlugin) first applies its acknowledgements: every message of an instance
// up to the identifier the poll reports as last received is gone. It then sends its header,
// streams every message still queued for the instances it names, in identifier order and in the
// chunks each message was queued with, and ends. With nothing queued it holds (the hold time,
// 20 s by default) and wakes when a message is queued. Faults armed for the method apply: a
// code fails the poll before its acknowledgements are applied (they are lost), drop_after_chunks
// breaks the stream after that many chunks, ignore_ack serves the poll without applying them.
#ifndef ORVIX_TOOLS_DEVCLOUD_MAILBOX_H_
#define ORVIX_TOOLS_DEVCLOUD_MAILBOX_H_

#include <grpcpp/impl/service_type.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/status.h"

namespace orvix::devcloud {

struct Shared;

// The "method" of the record entry of a message streamed to the agent.
inline constexpr char kMailboxDeliveryRecord[] = "mailbox.delivery";

struct MailboxChunk {
  std::string data;
  std::vector<int> statuses;  // 0 BEGIN, 1 CONTINUE, 2 END
};

struct MailboxMessage {
  uint64_t id = 0;
  std::string plugin;
  std::string instance;
  std::vector<MailboxChunk> chunks;
  size_t size = 0;  // the serialized message's bytes
  std::chrono::system_clock::time_point queued;
};

// A message to queue, from the control API's JSON (or YAML):
//   {"plugin", "instance", "content_type", "headers": {name: value or [values]},
//    "message" + "payload-json" or "payload-text" (as in scenario records),
//    "chunk_size": N (default: one chunk), or "raw_chunks": [{"data_base64", "statuses":
//    ["BEGIN", "CONTINUE", "END"]}] sent exactly as given}
base::Result<MailboxMessage> ParseMailboxMessage(const std::string& text);

class MailboxStore {
 public:
  explicit MailboxStore(std::chrono::milliseconds hold = std::chrono::seconds(20)) : hold_(hold) {}
  void SetHold(std::chrono::milliseconds hold);

  // Queues the message under the next identifier, which it returns.
  uint64_t Enqueue(MailboxMessage msg);

  struct Ack {
    std::string plugin;
    std::string instance;
    uint64_t last = 0;
  };
  void Acknowledge(const std::vector<Ack>& acks);

  // The messages queued for the plugin's instances, in identifier order, waiting up to the hold
  // time for one when there is none; `cancelled` is asked now and then.
  std::vector<MailboxMessage> Wait(const std::string& plugin,
                                   const std::vector<std::string>& instances,
                                   const std::function<bool()>& cancelled);

  void RecordDelivery(nlohmann::json delivery);
  // {"queued": [{"id", "plugin", "instance", "size", "chunks", "queued"}], "deliveries": [...]}
  nlohmann::json Json() const;

 private:
  std::vector<MailboxMessage> PendingLocked(const std::string& plugin,
                                            const std::vector<std::string>& instances) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::milliseconds hold_;
  uint64_t next_id_ = 1;
  std::vector<MailboxMessage> queued_;  // in identifier order
  std::vector<nlohmann::json> deliveries_;
};

std::unique_ptr<grpc::Service> NewMailboxService(std::shared_ptr<Shared> shared);

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_MAILBOX_H_
