/*
 * The broker passes each message from ProcessMessage to Next through a channel created with
 * capacity 0, while acknowledgements update a per-instance map under a shared mutex. The cache
 * merges chunks per instance and message identifier under a byte cap and has no lock of its own.
 * HandledMessages keeps a bounded record of recent identifiers per plugin and instance behind its
 * own mutex.
 */
#include "mailbox/broker.h"

#include <algorithm>

#include "base/strings.h"
#include "log/logger.h"

namespace orvix::mailbox {

bool Message::Has(MessageStatus s) const {
  return std::find(Statuses.begin(), Statuses.end(), s) != Statuses.end();
}

InstancesMessagesBroker::InstancesMessagesBroker(base::ComponentID plugin,
                                                 const std::vector<base::InstanceID>& instances)
    : plugin_(std::move(plugin)) {
  // Every polled instance starts at identifier 0, and only these keys exist, since Acknowledge
  // adds none.
  for (const auto& id : instances) instancesMeta_.emplace(id, LastMessageMetadata{});
}

std::vector<base::InstanceID> InstancesMessagesBroker::InstancesIDs() const {
  std::shared_lock lock(ackMu_);
  std::vector<base::InstanceID> out;
  out.reserve(instancesMeta_.size());
  for (const auto& [id, meta] : instancesMeta_) out.push_back(id);
  return out;
}

std::optional<std::map<base::InstanceID, LastMessageMetadata>>
InstancesMessagesBroker::InstancesMeta() const {
  std::shared_lock lock(ackMu_);
  // A copy taken under the shared lock; this implementation always returns a value.
  return instancesMeta_;
}

bool InstancesMessagesBroker::ProcessMessage(const base::Context& ctx, Message msg) {
  // The formatting cost is paid only when trace logging is on.
  if (log::Logger()->Enabled(log::Level::kTrace)) {
    log::Logger()->Trace(base::Sprintf("Broker got %d message for %v/%v with payload %v", msg.ID,
                                       msg.PluginID.str(), msg.InstanceID.str(),
                                       msg.Payload.size()));
  }
  return messagesCh_.Send(std::move(msg), ctx.token());
}

std::optional<Message> InstancesMessagesBroker::Next(const base::Context& ctx) {
  return messagesCh_.Receive(ctx.token());
}

void InstancesMessagesBroker::Acknowledge(const Message& msg, bool complete) {
  std::unique_lock lock(ackMu_);
  auto it = instancesMeta_.find(msg.InstanceID);
  if (it == instancesMeta_.end()) return;
  if (complete) {
    // A complete message clears any partial payload; e.g. after partial "part" then complete 6,
    // Payload is empty and ID is 6.
    it->second = LastMessageMetadata{.ID = msg.ID};
  } else {
    // A partial message appends its payload and advances the identifier.
    it->second.Payload += msg.Payload;
    it->second.ID = msg.ID;
  }
}

MessagesCache::AddResult MessagesCache::Add(Message msg) {
  // operator[] may create an empty per-instance map; the early returns erase it again so no empty
  // entries stay.
  auto& instance = messages_[msg.InstanceID];
  auto it = instance.find(msg.ID);
  const bool begin = msg.Has(MessageStatus::kBegin);
  if (it == instance.end() && !begin) {
    if (instance.empty()) messages_.erase(msg.InstanceID);
    return AddResult::kNoBegin;
  }
  // held is what is already counted for this message: a BEGIN replaces it, a CONTINUE adds to it.
  // bytes_ includes held, so bytes_ − held does not wrap.
  const size_t held = it == instance.end() ? 0 : it->second.Payload.size();
  const size_t after = begin ? msg.Payload.size() : held + msg.Payload.size();
  // E.g. cap 10 holding 5 + 4: a 2-byte CONTINUE for the 5-byte message gives 9 − 5 + 7 = 11 > 10,
  // so that message is dropped whole and bytes_ becomes 4.
  if (bytes_ - held + after > max_bytes_) {
    if (it != instance.end()) {
      bytes_ -= held;
      instance.erase(it);
    }
    if (instance.empty()) messages_.erase(msg.InstanceID);
    return AddResult::kTooLarge;
  }
  bytes_ = bytes_ - held + after;
  if (it == instance.end()) {
    instance.emplace(msg.ID, std::move(msg));
  } else if (begin) {
    it->second = std::move(msg);
  } else {
    it->second.Payload += msg.Payload;
    // Taking the chunk's statuses lets the merged message show END once its last chunk has
    // arrived.
    it->second.Statuses = std::move(msg.Statuses);
  }
  return AddResult::kStored;
}

std::optional<Message> MessagesCache::Pop(const base::InstanceID& instance, uint64_t id) {
  auto inst = messages_.find(instance);
  if (inst == messages_.end()) return std::nullopt;
  auto it = inst->second.find(id);
  if (it == inst->second.end()) return std::nullopt;
  Message out = std::move(it->second);
  inst->second.erase(it);
  if (inst->second.empty()) messages_.erase(inst);
  // Keeps bytes_ equal to the payloads still held.
  bytes_ -= out.Payload.size();
  return out;
}

bool HandledMessages::CheckAndAdd(const base::ComponentID& plugin, const base::InstanceID& instance,
                                  uint64_t id) {
  std::lock_guard lock(mu_);
  Ring& ring = handled_[{plugin, instance}];
  // A repeat is not moved to the back, so identifiers age out in order of first arrival.
  if (ring.ids.contains(id)) return true;
  ring.ids.insert(id);
  ring.order.push_back(id);
  // Past kPerInstance the oldest identifier leaves both the order and the set; e.g. the 257th
  // drops the 1st.
  if (ring.order.size() > kPerInstance) {
    ring.ids.erase(ring.order.front());
    ring.order.erase(ring.order.begin());
  }
  return false;
}

}  // namespace orvix::mailbox
