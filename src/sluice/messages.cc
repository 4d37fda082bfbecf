/*
 * Builds the Vellum messages the agent sends and converts them to and from bytes. Free functions
 * append fixed header sets to a header collection. ClientMessageSender and LogsSender each build a
 * message, apply those sets and hand it to a MessageSender. Notifications carry a payload plus
 * default and topic headers keyed by the client ID. Log messages carry no payload, only a content
 * path or a low-disk-space error header.
 */
#include "sluice/messages.h"

#include "vellum/headers.h"

namespace orvix::sluice {

namespace h = vellum;

std::string ConvertToSluiceMessage(vellum::VellumHeaders& headers, const vellum::Payload& payload,
                                   std::optional<int64_t> length) {
  // Set replaces any content-length already present. A stale 999 with payload "hello" becomes 5,
  // and an explicit length such as 1234 wins over the payload size.
  headers.Set(vellum::VellumHeader(
      h::kContentLength, {std::to_string(length.value_or(static_cast<int64_t>(payload.size())))}));
  return vellum::Serialize(vellum::VellumMessage{headers, payload});
}

base::Result<vellum::VellumMessage> ConvertFromSluiceMessage(std::string bytes) {
  return vellum::Parse(std::move(bytes));
}

bool ValidFileSendHeaders(const vellum::VellumHeaders* headers) {
  if (headers == nullptr || headers->empty()) return false;
  return headers->Get(h::kContentType).has_value() && headers->Get(h::kContentPath).has_value();
}

void AppendDefaultHeaders(vellum::VellumHeaders& hs, const std::string& content_type) {
  // Version and message version both get kVersionValue.
  hs.AppendValue(h::kVersion, h::kVersionValue);
  hs.AppendValue(h::kMessageVersion, h::kVersionValue);
  hs.AppendValue(h::kContentType, content_type);
  hs.AppendValue(h::kContentVersion, h::kVersionValue);
}

void AppendTopicHeaders(vellum::VellumHeaders& hs, const std::string& client_id) {
  hs.AppendValue(h::kMessageDestination, h::kDestinationOrvix);
  hs.AppendValue(h::kMessageGroup, client_id);
}

// The log senders use this set instead of AppendDefaultHeaders, which would add a second
// message-version and content-type.
void AppendCollectLogHeaders(vellum::VellumHeaders& hs, const std::string& logs_id) {
  hs.AppendValue(h::kMessageDestination, h::kDestinationCollectLogs);
  hs.AppendValue(h::kMessageVersion, h::kVersionValue);
  hs.AppendValue(h::kContentType, h::kOrvixClientLogs);
  hs.AppendValue(h::kLogsID, logs_id);
}

base::Status ClientMessageSender::SendClientMessage(const base::Context& ctx, std::string payload,
                                                    const std::string& content_type) {
  vellum::VellumMessage msg;
  msg.Message = vellum::Payload(std::move(payload));
  AppendDefaultHeaders(msg.Headers, content_type);
  // The client ID is asked of ids_ on every send, not cached.
  AppendTopicHeaders(msg.Headers, ids_.ClientID());
  return target_.Send(ctx, std::move(msg));
}

base::Status LogsSender::SendLogs(const base::Context& ctx, const std::string& logs_id,
                                  const std::string& zip_path) {
  vellum::VellumMessage msg;
  AppendCollectLogHeaders(msg.Headers, logs_id);
  // The zip is named only by kContentPath and the body stays empty. Together with the content type
  // set above, this makes ValidFileSendHeaders true for this message.
  msg.Headers.AppendValue(h::kContentPath, zip_path);
  return target_.Send(ctx, std::move(msg));
}

base::Status LogsSender::SendLogsLowDiskSpace(const base::Context& ctx,
                                              const std::string& logs_id) {
  vellum::VellumMessage msg;
  // No content path is appended, so this message names no file to upload; only the error header
  // and the log headers are set.
  msg.Headers.AppendValue(h::kRequestError, h::kRequestErrorLowDiskSpace);
  AppendCollectLogHeaders(msg.Headers, logs_id);
  return target_.Send(ctx, std::move(msg));
}

}  // namespace orvix::sluice
