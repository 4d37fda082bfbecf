// Building and reading the Vellum messages that go to the Sluice collector, and the two
// builders of the agent's own messages: notifications and collected logs.
#ifndef ORVIX_SLUICE_MESSAGES_H_
#define ORVIX_SLUICE_MESSAGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/status.h"
#include "vellum/vellum.h"

namespace orvix::sluice {

// Sets content-length to `length` (the payload's length when not given), then serializes.
std::string ConvertToSluiceMessage(vellum::VellumHeaders& headers, const vellum::Payload& payload,
                                   std::optional<int64_t> length = std::nullopt);
base::Result<vellum::VellumMessage> ConvertFromSluiceMessage(std::string bytes);

// Headers present, not empty, with both a content type and a content path.
bool ValidFileSendHeaders(const vellum::VellumHeaders* headers);

void AppendDefaultHeaders(vellum::VellumHeaders& h, const std::string& content_type);
void AppendTopicHeaders(vellum::VellumHeaders& h, const std::string& client_id);
void AppendCollectLogHeaders(vellum::VellumHeaders& h, const std::string& logs_id);

// Where messages go: the relay.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual base::Status Send(const base::Context& ctx, vellum::VellumMessage msg) = 0;
};

class ClientIDSource {
 public:
  virtual ~ClientIDSource() = default;
  virtual std::string ClientID() = 0;
};

// The agent's notifications to the cloud (deployment statuses, deployed plugins, plugin
// health, heartbeat).
class ClientMessageSender {
 public:
  ClientMessageSender(MessageSender& target, ClientIDSource& ids) : target_(target), ids_(ids) {}
  base::Status SendClientMessage(const base::Context& ctx, std::string payload,
                                 const std::string& content_type);

 private:
  MessageSender& target_;
  ClientIDSource& ids_;
};

// Collected logs: a zip file uploaded from the outbox, or the note that there was no room.
class LogsSender {
 public:
  explicit LogsSender(MessageSender& target) : target_(target) {}
  base::Status SendLogs(const base::Context& ctx, const std::string& logs_id,
                        const std::string& zip_path);
  base::Status SendLogsLowDiskSpace(const base::Context& ctx, const std::string& logs_id);

 private:
  MessageSender& target_;
};

}  // namespace orvix::sluice

#endif  // ORVIX_SLUICE_MESSAGES_H_
