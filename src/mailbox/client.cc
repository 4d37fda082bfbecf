/*
 * Implements the mailbox Client over one server-streaming RPC, GetMessagesForPlugin, which serves
 * both to poll and to acknowledge. GetMessages reports each broker instance's last received
 * identifier, then hands every streamed message to the broker until the stream ends or the broker
 * refuses one. Confirm sends a single identifier and cancels the call as soon as the mailbox has
 * answered. Both bind the gRPC call to a base::Context, read the stream dry after cancelling, and
 * turn the final gRPC status into the errors declared with Client.
 */
#include "mailbox/client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "grpcutil/call.h"
#include "grpcutil/connection.h"
#include "mailbox/grpc/mbx_client_service.grpc.pb.h"

namespace orvix::mailbox {
namespace {

namespace pb = ::quorvane::orvix::mailbox::service::contract::internal;

class GRPCClient final : public Client {
 public:
  explicit GRPCClient(std::shared_ptr<grpc::Channel> conn)
      : stub_(pb::MailboxClientService::NewStub(std::move(conn))) {}

  base::Status GetMessages(const base::Context& ctx, MessageBroker& broker) override {
    pb::GetMessagesRequest req;
    // With no instance metadata the request carries no plugin entries at all; every entry repeats
    // the broker's one plugin ID.
    if (auto meta = broker.InstancesMeta()) {
      for (const auto& [instance, last] : *meta) {
        auto* entry = req.add_plugins();
        entry->set_plugin_id(broker.PluginID().str());
        entry->set_plugin_instance_id(instance.str());
        entry->set_last_received_message_id(last.ID);
      }
    }
    grpc::ClientContext call;
    grpcutil::CallBinding binding(call, ctx);
    auto reader = stub_->GetMessagesForPlugin(&call, req);
    pb::GetMessagesResponse resp;
    while (reader->Read(&resp)) {
      Message msg;
      // Identifiers that do not validate stay empty, as the handler then refuses them.
      if (auto id = base::ComponentID::Parse(resp.component_name())) msg.PluginID = *id;
      if (auto id = base::InstanceID::Parse(resp.plugin_instance_id())) msg.InstanceID = *id;
      msg.ID = resp.message_id();
      for (int s : resp.statuses()) msg.Statuses.push_back(static_cast<MessageStatus>(s));
      msg.Payload = std::move(*resp.mutable_data());
      // A refused message cancels the call, and the remaining responses are read and discarded so
      // that Finish comes only after Read has returned false.
      if (!broker.ProcessMessage(ctx, std::move(msg))) {
        call.TryCancel();
        while (reader->Read(&resp)) {
        }
        break;
      }
    }
    // A normal end of stream is reported as ErrNoMessages, an ordinary outcome for the caller
    // rather than a failure.
    grpc::Status status = reader->Finish();
    if (status.ok()) return ErrNoMessages();
    if (status.error_code() == grpc::StatusCode::CANCELLED) return ErrLongPollingCanceled();
    return grpcutil::StatusError(status).Wrap("received error from mailbox");
  }

  base::Status Confirm(const base::Context& ctx, const base::ComponentID& plugin,
                       const base::InstanceID& instance, uint64_t id) override {
    pb::GetMessagesRequest req;
    auto* entry = req.add_plugins();
    entry->set_plugin_id(plugin.str());
    entry->set_plugin_instance_id(instance.str());
    entry->set_last_received_message_id(id);
    // The confirmation gets its own kConfirmTimeout deadline under the caller's context, and
    // CancelOnExit releases it on every return path.
    auto [bounded, cancel] = base::WithTimeout(ctx, kConfirmTimeout);
    base::CancelOnExit release(cancel);
    grpc::ClientContext call;
    grpcutil::CallBinding binding(call, bounded);
    auto reader = stub_->GetMessagesForPlugin(&call, req);
    // The header comes once the mailbox has taken the request; a call that fails at once ends
    // without one, and then its status is the answer.
    reader->WaitForInitialMetadata();
    // Read before the call is cancelled below, so an answer that came too late can be told apart
    // from one that came in time.
    const bool in_time = !bounded.Done();
    call.TryCancel();
    pb::GetMessagesResponse ignored;
    while (reader->Read(&ignored)) {
    }
    grpc::Status status = reader->Finish();
    // CANCELLED is expected here because this method has just cancelled the call itself; any other
    // failure is returned ahead of the timeout check.
    if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
      return grpcutil::StatusError(status).Wrap("received error from mailbox");
    }
    if (!in_time) return base::Error("mailbox did not answer in time");
    return {};
  }

 private:
  std::unique_ptr<pb::MailboxClientService::Stub> stub_;
};

}  // namespace

// Each of these errors is one function-local static, built on the first call and returned by
// reference every time after.
const base::Error& ErrNoMessages() {
  static const base::Error kErr("no messages waiting in mailbox");
  return kErr;
}

const base::Error& ErrLongPollingCanceled() {
  static const base::Error kErr("long polling canceled");
  return kErr;
}

std::shared_ptr<Client> NewGRPCClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_shared<GRPCClient>(std::move(conn));
}

}  // namespace orvix::mailbox
