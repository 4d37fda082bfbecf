// The mailbox client: one long poll of a plugin's messages, and the confirmation of one message.
#ifndef ORVIX_MAILBOX_CLIENT_H_
#define ORVIX_MAILBOX_CLIENT_H_

#include <grpcpp/channel.h>

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "mailbox/broker.h"

namespace orvix::mailbox {

// Outcomes of a poll that are no failure; recognise them with Error::Is.
const base::Error& ErrNoMessages();           // "no messages waiting in mailbox"
const base::Error& ErrLongPollingCanceled();  // "long polling canceled"

// How long a confirmation waits for the mailbox to answer.
inline constexpr auto kConfirmTimeout = std::chrono::seconds(5);

class Client {
 public:
  virtual ~Client() = default;
  // One long poll for the broker's instances, reporting each instance's last received
  // identifier; every message streamed goes to the broker. Ends with ErrNoMessages() when the
  // stream ends normally, ErrLongPollingCanceled() when it was cancelled, else
  // "received error from mailbox: <cause>" (the cause keeps the gRPC code).
  virtual base::Status GetMessages(const base::Context& ctx, MessageBroker& broker) = 0;
  // Reports `id` as received for the plugin's instance at once, waiting until the mailbox has
  // answered (header, a message or the end, at most kConfirmTimeout), so that the mailbox has
  // taken the acknowledgement before the call is cancelled. Nothing of the answer is read.
  virtual base::Status Confirm(const base::Context& ctx, const base::ComponentID& plugin,
                               const base::InstanceID& instance, uint64_t id) = 0;
};

// The mailbox service over the agent's cloud connection.
std::shared_ptr<Client> NewGRPCClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace orvix::mailbox

#endif  // ORVIX_MAILBOX_CLIENT_H_
