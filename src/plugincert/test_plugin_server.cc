#include "plugincert/test_plugin_server.h"

#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <deque>

#include "orvix-client/messages/health_check.pb.h"
#include "plugincert/credentials.h"
#include "sluice/messages.h"
#include "vellum/headers.h"
#include "vellum/translate.h"

namespace orvix::plugincert::testing {

namespace pb = quorvane::orvixclient::plugins;

// The stream of one instance: messages wait here until its GetMessages call writes them.
struct TestPluginServer::Sender {
  std::deque<std::pair<uint64_t, pb::Message>> queue;
  uint64_t next_id = 0;
  uint64_t written = 0;  // every id below has been written to the stream
  bool closing = false;
};

class TestPluginServer::Service final : public pb::PluginsService::Service {
 public:
  explicit Service(TestPluginServer* owner) : owner_(owner) {}

  grpc::Status SendMessage(grpc::ServerContext* ctx, const pb::SendMessageRequest* req,
                           pb::SendMessageResponse*) override {
    auto id = Identify(ctx, "SendMessage");
    if (!id) return *id.error_status;
    vellum::VellumMessage msg = vellum::TranslateMsgToVellum(req->message());
    msg.Headers.AppendValue(vellum::kPluginID, id->first);
    msg.Headers.AppendValue(vellum::kPluginInstanceID, id->second);
    std::lock_guard lock(owner_->mu_);
    owner_->received_.push_back(std::move(msg));
    owner_->cv_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status GetMessages(grpc::ServerContext* ctx, const pb::GetMessagesRequest*,
                           grpc::ServerWriter<pb::GetMessagesResponse>* writer) override {
    auto id = Identify(ctx, "GetMessages");
    if (!id) return *id.error_status;
    auto sender = std::make_shared<Sender>();
    {
      std::lock_guard lock(owner_->mu_);
      // A newer stream of the same instance replaces the older one.
      if (auto& old = owner_->senders_[*id.key]) old->closing = true;
      owner_->senders_[*id.key] = sender;
      owner_->cv_.notify_all();
    }
    std::unique_lock lock(owner_->mu_);
    while (true) {
      owner_->cv_.wait_for(lock, std::chrono::milliseconds(50), [&] {
        return owner_->stopping_ || sender->closing || !sender->queue.empty();
      });
      if (owner_->stopping_ || sender->closing || ctx->IsCancelled()) break;
      if (sender->queue.empty()) continue;
      auto [msg_id, msg] = std::move(sender->queue.front());
      sender->queue.pop_front();
      lock.unlock();
      pb::GetMessagesResponse resp;
      *resp.mutable_message() = std::move(msg);
      const bool ok = writer->Write(resp);
      lock.lock();
      if (!ok) break;
      sender->written = msg_id + 1;
      owner_->cv_.notify_all();
    }
    sender->closing = true;
    if (auto it = owner_->senders_.find(*id.key);
        it != owner_->senders_.end() && it->second == sender) {
      owner_->senders_.erase(it);
    }
    owner_->cv_.notify_all();
    return grpc::Status::OK;
  }

  grpc::Status SyncConfiguration(
      grpc::ServerContext* ctx, const pb::SyncConfigurationRequest*,
      grpc::ServerWriter<pb::SyncConfigurationResponse>* writer) override {
    auto id = Identify(ctx, "SyncConfiguration");
    if (!id) return *id.error_status;
    const ServerOptions& o = owner_->options_;
    ctx->AddInitialMetadata(vellum::kConfigRevision, std::to_string(o.revision));
    ctx->AddInitialMetadata(vellum::kConfigRevisionHash, o.revision_hash);
    if (o.full) ctx->AddInitialMetadata(vellum::kConfigFull, "true");
    writer->SendInitialMetadata();
    for (const auto& record : o.configuration) {
      if (!writer->Write(record)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status GetZoltParams(grpc::ServerContext* ctx, const pb::GetZoltParamsRequest*,
                             pb::GetZoltParamsResponse* resp) override {
    auto id = Identify(ctx, "GetZoltParams");
    if (!id) return *id.error_status;
    *resp = owner_->options_.zolt_params;
    return grpc::Status::OK;
  }

 private:
  struct Identity {
    std::optional<Key> key;
    std::optional<grpc::Status> error_status;
    explicit operator bool() const { return key.has_value(); }
    const Key* operator->() const { return &*key; }
  };

  // The caller's plugin and instance identifiers from its certificate; the call is recorded.
  Identity Identify(grpc::ServerContext* ctx, const std::string& method) {
    auto cert = PeerCertificate(*ctx->auth_context());
    std::lock_guard lock(owner_->mu_);
    if (!cert) {
      ++owner_->unauthenticated_;
      owner_->cv_.notify_all();
      return {.error_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, cert.error().Text())};
    }
    Key key{cert->subject.common_name, cert->subject.serial_number};
    owner_->calls_.push_back(Call{method, key.first, key.second});
    owner_->cv_.notify_all();
    return {.key = std::move(key)};
  }

  TestPluginServer* owner_;
};

base::Result<std::unique_ptr<TestPluginServer>> TestPluginServer::Start(
    const base::Result<CaCertificate>& authority, ServerOptions options) {
  ORVIX_ASSIGN_OR_RETURN(std::shared_ptr<grpc::ServerCredentials> creds,
                         NewServerCredentials(authority));
  std::unique_ptr<TestPluginServer> server(new TestPluginServer());
  server->options_ = std::move(options);
  server->service_ = std::make_unique<Service>(server.get());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", creds, &server->port_);
  builder.RegisterService(server->service_.get());
  server->server_ = builder.BuildAndStart();
  if (!server->server_ || server->port_ == 0) {
    return base::Error("test plugin server: cannot listen on 127.0.0.1");
  }
  return server;
}

TestPluginServer::~TestPluginServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
}

bool TestPluginServer::WaitConnected(const std::string& plugin_id, const std::string& instance_id,
                                     std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] { return senders_.contains({plugin_id, instance_id}); });
}

bool TestPluginServer::WaitDisconnected(const std::string& plugin_id,
                                        const std::string& instance_id,
                                        std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] { return !senders_.contains({plugin_id, instance_id}); });
}

bool TestPluginServer::SendToPlugin(const std::string& plugin_id, const std::string& instance_id,
                                    const vellum::VellumMessage& message,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto it = senders_.find({plugin_id, instance_id});
  if (it == senders_.end()) return false;
  std::shared_ptr<Sender> sender = it->second;
  const uint64_t id = sender->next_id++;
  sender->queue.emplace_back(id,
                             vellum::TranslateVellumToMsg(message.Headers, message.Message.view()));
  cv_.notify_all();
  return cv_.wait_for(lock, timeout, [&] { return sender->written > id || sender->closing; }) &&
         sender->written > id;
}

void TestPluginServer::TerminateSenders() {
  std::lock_guard lock(mu_);
  for (auto& [key, sender] : senders_) sender->closing = true;
  cv_.notify_all();
}

std::vector<vellum::VellumMessage> TestPluginServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<vellum::VellumMessage> TestPluginServer::WaitReceived(
    const std::function<bool(const vellum::VellumMessage&)>& pred,
    std::chrono::milliseconds timeout) {
  std::optional<vellum::VellumMessage> found;
  WaitFor(timeout, [&] {
    for (const auto& msg : received_) {
      if (pred(msg)) {
        found = msg;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Call> TestPluginServer::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool TestPluginServer::WaitCalls(const std::string& method, const std::string& plugin_id,
                                 const std::string& instance_id, size_t count,
                                 std::chrono::milliseconds timeout) {
  return WaitFor(timeout, [&] {
    size_t n = 0;
    for (const auto& call : calls_) {
      if (call.method == method && call.plugin_id == plugin_id && call.instance_id == instance_id) {
        ++n;
      }
    }
    return n >= count;
  });
}

size_t TestPluginServer::Unauthenticated() const {
  std::lock_guard lock(mu_);
  return unauthenticated_;
}

vellum::VellumMessage AgentMessage(const std::string& content_type, std::string payload) {
  vellum::VellumMessage msg;
  sluice::AppendDefaultHeaders(msg.Headers, content_type);
  msg.Message = vellum::Payload(std::move(payload));
  return msg;
}

vellum::VellumMessage HealthCheckRequestMessage() {
  return AgentMessage(vellum::kHealthCheckRequest,
                      quorvane::orvixclient::messages::HealthCheckRequest().SerializeAsString());
}

vellum::VellumMessage ShutdownRequestMessage() {
  return AgentMessage(vellum::kPluginShutdownRequest);
}

std::function<bool(const vellum::VellumMessage&)> IsContentType(std::string content_type) {
  return [content_type = std::move(content_type)](const vellum::VellumMessage& msg) {
    auto value = msg.Headers.GetValue(vellum::kContentType);
    return value && *value == content_type;
  };
}

}  // namespace orvix::plugincert::testing
