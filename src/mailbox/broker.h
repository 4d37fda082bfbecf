// The pieces a plugin's mailbox poller is made of: the messages as they come off the stream,
// the broker that hands them from the polling task to the reading task and keeps the
// acknowledged identifiers, and the cache that puts chunked messages together.
#ifndef ORVIX_MAILBOX_BROKER_H_
#define ORVIX_MAILBOX_BROKER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/ids.h"

namespace orvix::mailbox {

enum class MessageStatus : int { kBegin = 0, kContinue = 1, kEnd = 2 };

// One chunk of a message as the mailbox streamed it.
struct Message {
  base::ComponentID PluginID;
  base::InstanceID InstanceID;
  std::string Payload;
  uint64_t ID = 0;
  std::vector<MessageStatus> Statuses;

  bool Has(MessageStatus s) const;
};

// The last identifier acknowledged for an instance; 0 before any.
struct LastMessageMetadata {
  uint64_t ID = 0;
  std::string Payload;
};

class MessageBroker {
 public:
  virtual ~MessageBroker() = default;
  virtual const base::ComponentID& PluginID() const = 0;
  virtual std::vector<base::InstanceID> InstancesIDs() const = 0;
  virtual std::optional<std::map<base::InstanceID, LastMessageMetadata>> InstancesMeta() const = 0;
  // Hands the message to the reading task; false when the context ended first.
  virtual bool ProcessMessage(const base::Context& ctx, Message msg) = 0;
};

// The broker of one polled plugin.
class InstancesMessagesBroker final : public MessageBroker {
 public:
  InstancesMessagesBroker(base::ComponentID plugin, const std::vector<base::InstanceID>& instances);

  const base::ComponentID& PluginID() const override { return plugin_; }
  std::vector<base::InstanceID> InstancesIDs() const override;
  std::optional<std::map<base::InstanceID, LastMessageMetadata>> InstancesMeta() const override;
  bool ProcessMessage(const base::Context& ctx, Message msg) override;

  // The next message handed over; nullopt when the context ended.
  std::optional<Message> Next(const base::Context& ctx);
  // Records the message as received, so that the next poll reports its identifier. An instance
  // that is not polled gets no entry: the request names exactly the polled instances.
  void Acknowledge(const Message& msg, bool complete);

 private:
  const base::ComponentID plugin_;
  mutable std::shared_mutex ackMu_;
  std::map<base::InstanceID, LastMessageMetadata> instancesMeta_;
  base::Channel<Message> messagesCh_{0};
};

// Chunks of messages not yet complete, per instance and message identifier. A BEGIN starts the
// message afresh (a resent message must not be appended to the bytes of a broken stream); a
// CONTINUE is appended to its message and dropped when its BEGIN was never seen. The bytes held
// for one plugin are capped: a message that would pass the cap is dropped.
class MessagesCache {
 public:
  explicit MessagesCache(size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}
  static constexpr size_t kDefaultMaxBytes = size_t{64} << 20;

  enum class AddResult { kStored, kNoBegin, kTooLarge };
  AddResult Add(Message msg);
  // The stored message, removed from the cache.
  std::optional<Message> Pop(const base::InstanceID& instance, uint64_t id);
  size_t bytes() const { return bytes_; }

 private:
  const size_t max_bytes_;
  size_t bytes_ = 0;
  std::map<base::InstanceID, std::map<uint64_t, Message>> messages_;
};

// The identifiers of the messages handled lately, per plugin and instance, kept for as long as
// the mailbox itself (longer than any one plugin poller), so that a message the mailbox sends
// again because an acknowledgement was lost is acknowledged again instead of handled twice.
class HandledMessages {
 public:
  static constexpr size_t kPerInstance = 256;
  // True when the message was handled before; otherwise remembers it and returns false.
  bool CheckAndAdd(const base::ComponentID& plugin, const base::InstanceID& instance, uint64_t id);

 private:
  struct Ring {
    std::vector<uint64_t> order;  // oldest first
    std::set<uint64_t> ids;
  };
  std::mutex mu_;
  std::map<std::pair<base::ComponentID, base::InstanceID>, Ring> handled_;
};

}  // namespace orvix::mailbox

#endif  // ORVIX_MAILBOX_BROKER_H_
