/*
 * Serves the plugins' gRPC service on the loopback interface with gRPC's callback API: every
 * handler returns a reactor that ends itself. Unary calls and the configuration fetch run on
 * bounded worker pools and are refused with RESOURCE_EXHAUSTED when a pool's queue is full; a
 * SendMessage addressed to local plugins goes to a pool of its own. GetMessages streams are handed
 * to Senders, which drives their writes, and the agent's own deliveries to plugins go through the
 * same Senders. Every call is identified by the caller's verified certificate, through a cache
 * shared by all handlers. NewGRPCServer builds the shared Impl, Listen starts the server once, and
 * Stop cancels the server context, stops the senders, shuts gRPC down, stops the pools and then
 * wakes Wait.
 */
#include "pluginserver/server.h"

#include <arpa/inet.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

#include "base/strings.h"
#include "base/uuid.h"
#include "config/zolturl.h"
#include "core/fd.h"
#include "core/paths.h"
#include "log/logger.h"
#include "orvix-client/grpc/plugins_service.grpc.pb.h"
#include "plugincert/credentials.h"
#include "pluginserver/outbox.h"
#include "pluginserver/senders.h"
#include "pluginserver/workers.h"
#include "vellum/headers.h"
#include "vellum/translate.h"

namespace orvix::pluginserver {

namespace pb = quorvane::orvixclient::plugins;
using Key = Senders::Key;

namespace {

// Each thread has its own generator, seeded once, so concurrent handlers draw request IDs for
// their log lines without a lock; the IDs are random, not a sequence.
uint64_t RequestID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// The caller's plugin and instance identifiers, from its verified certificate only.
base::Result<Key> ParseIdentity(const grpc::AuthContext& auth) {
  // Returns early with the certificate error when no peer certificate can be read; the plugin ID
  // comes from the subject's common name and the instance ID from its serial number.
  ORVIX_ASSIGN_OR_RETURN(plugincert::CertificateInfo cert, plugincert::PeerCertificate(auth));
  auto plugin = base::ComponentID::Parse(cert.subject.common_name);
  if (!plugin) {
    return base::Errorf("common name %s is invalid plugin ID: %w", cert.subject.common_name,
                        plugin.error());
  }
  auto instance = base::InstanceID::Parse(cert.subject.serial_number);
  if (!instance) {
    return base::Errorf("serial number %s is invalid instance ID: %w", cert.subject.serial_number,
                        instance.error());
  }
  return Key{*plugin, *instance};
}

// Decoding a certificate costs more than the rest of a SendMessage call, and every call of a
// plugin presents the same one: identities are kept by the exact certificate text, so another
// certificate is always decoded anew. Failures are not kept.
class Identities {
 public:
  // A hit compares the first peer PEM as a string_view against the std::string keys through the
  // transparent std::less<>, so no copy of the PEM is made.
  base::Result<Key> Identify(const grpc::CallbackServerContext* ctx) {
    std::shared_ptr<const grpc::AuthContext> auth = ctx->auth_context();
    if (auth == nullptr) return base::Error("failed to get peer from context");
    std::vector<grpc::string_ref> pems;
    // Only an authenticated peer's certificate serves as a cache key; for any other peer `pems`
    // stays empty.
    if (auth->IsPeerAuthenticated())
      pems = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
    // Without a PEM there is nothing to cache by, but ParseIdentity still runs so the caller gets
    // the certificate lookup's own error.
    if (pems.empty()) return ParseIdentity(*auth);  // its error
    const std::string_view pem(pems.front().data(), pems.front().size());
    {
      // The lock covers only the lookup and the insert, so decoding does not serialise the calls;
      // two first calls with the same certificate may both decode it, and the second emplace then
      // inserts nothing.
      std::lock_guard lock(mu_);
      if (auto it = known_.find(pem); it != known_.end()) return it->second;
    }
    ORVIX_ASSIGN_OR_RETURN(Key key, ParseIdentity(*auth));
    std::lock_guard lock(mu_);
    // Plugins come and go with new certificates: the oldest are simply forgotten together.
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.emplace(std::string(pem), key);
    return key;
  }

 private:
  static constexpr size_t kMaxKnown = 1024;
  std::mutex mu_;
  std::map<std::string, Key, std::less<>> known_;
};

// Keeps the RPC code the error carries, for example ResourceExhausted (8) from Senders becomes
// RESOURCE_EXHAUSTED, and otherwise uses the caller's fallback; the message is the error's text in
// both cases.
grpc::Status ToStatus(grpc::StatusCode fallback, const base::Error& err) {
  auto code = err.RpcCode();
  return grpc::Status(code ? static_cast<grpc::StatusCode>(*code) : fallback, err.Text());
}

// True when any value of the named header equals any wanted value; a missing header gives false,
// and values are compared exactly.
bool HasValue(const vellum::VellumHeaders& headers, std::string_view name,
              std::initializer_list<std::string_view> values) {
  auto h = headers.Get(name);
  if (!h) return false;
  for (const auto& v : (*h)->GetHeaderValues()) {
    for (std::string_view want : values) {
      if (v == want) return true;
    }
  }
  return false;
}

// What only the agent sends to a plugin: a plugin may not send it to another.
bool AgentOnlyMessageToPlugins(const vellum::VellumHeaders& headers) {
  // Both must hold: a shutdown request whose destination is not a local plugin, or a message to a
  // local plugin of another content type, passes this check.
  return HasValue(headers, vellum::kMessageDestination,
                  {vellum::kDestinationLocalPlugin, vellum::kDestinationLocalPluginBroadcast}) &&
         HasValue(headers, vellum::kContentType,
                  {vellum::kPluginShutdownRequest, vellum::kHealthCheckRequest});
}

// Whether a plugin's message is for local plugins (one instance or a topic's subscribers),
// read from the request before it is translated; header names are case-insensitive.
bool ToLocalPlugins(const pb::Message& message) {
  // Runs on the gRPC thread before the call is queued, only to choose the pool; the headers are
  // translated and checked later in sendMessage. One matching value in any destination header is
  // enough.
  for (const auto& [key, header] : message.headers()) {
    if (vellum::VellumHeader(key, {}).GetHeaderName() != vellum::kMessageDestination) continue;
    for (const auto& v : header.values()) {
      if (v == vellum::kDestinationLocalPlugin || v == vellum::kDestinationLocalPluginBroadcast) {
        return true;
      }
    }
  }
  return false;
}

// Why 127.0.0.1:port cannot be bound, for the error text (gRPC does not say).
std::string BindError(int port) {
  // Repeats the bind on a throwaway socket, closed when `fd` goes out of scope, to read errno;
  // when this bind succeeds the cause is unknown and a generic text is returned.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // htons and htonl put the port and the loopback address in network byte order, as bind expects.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::string("bind: ") + std::strerror(errno);
  }
  return "the server did not start";
}

}  // namespace

// The state shared by the service, the reactors and Server's methods; the service and the reactors
// keep references to it, and Server owns it through a unique_ptr, so its address does not change.
struct Server::Impl {
  ServerOptions o;
  std::shared_ptr<grpc::ServerCredentials> creds;
  // Replaced in NewGRPCServer by a cancellable child on the options' clock; `cancel` ends it in
  // Stop, which also ends every call context derived from it.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::unique_ptr<Senders> senders;
  Identities identities;
  std::unique_ptr<Workers> workers;
  // Messages to other plugins wait for those plugins' streams: a plugin that never reads must
  // not hold up health answers, uploads and configuration, so they wait on threads of their own.
  std::unique_ptr<Workers> local_workers;
  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::Server> server;

  std::mutex stop_mu;  // serialises Listen and Stop
  // done_mu and done_cv carry only `stopped` to Wait, so a waiting thread does not hold stop_mu
  // against Listen or Stop.
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool stopped = false;

  grpc::Status sendMessage(const base::Context& ctx, const grpc::CallbackServerContext* call,
                           const pb::SendMessageRequest& req);
  grpc::Status zoltParams(const base::Context& ctx, const grpc::CallbackServerContext* call,
                          pb::GetZoltParamsResponse* resp);
};

namespace {

// One GetMessages call, driven by the senders.
class Stream final : public grpc::ServerWriteReactor<pb::GetMessagesResponse>, public StreamWriter {
 public:
  // Created by GetMessages and deleted by itself in OnDone; Senders knows it only as a
  // StreamWriter pointer.
  explicit Stream(Senders& senders) : senders_(senders) {}

  void Write(const pb::GetMessagesResponse* msg) override { StartWrite(msg); }
  void Finish() override { ServerWriteReactor::Finish(grpc::Status::OK); }
  // Completions and cancellation arrive on gRPC's threads and go straight to Senders, which
  // decides when to write the next message and when to call Finish.
  void OnWriteDone(bool ok) override { senders_.WriteDone(this, ok); }
  void OnCancel() override { senders_.Cancelled(this); }
  void OnDone() override { delete this; }

 private:
  Senders& senders_;
};

}  // namespace

grpc::Status Server::Impl::sendMessage(const base::Context& ctx,
                                       const grpc::CallbackServerContext* call,
                                       const pb::SendMessageRequest& req) {
  // Taken before identification, so the perf line measures refused calls as well.
  const base::SteadyTime began = o.clock->SteadyNow();
  const uint64_t request_id = RequestID();
  // Built only for the lines written: most calls write none, and fields cost allocations.
  auto entry = [request_id] {
    return log::Logger()->WithField("request_id", request_id).WithField("method", "SendMessage");
  };
  // Its destructor writes the perf line on every return path, including the early refusals;
  // nothing is written unless the perf logger is at debug level.
  struct PerfLine {
    ~PerfLine() {
      const auto& perf = log::PerfLogger();
      if (!perf->Enabled(log::Level::kDebug)) return;
      perf->WithField("request_id", id)
          .WithField("duration", log::DeferredDuration(began, clock))
          .Debug("grpcHandler.SendMessage");
    }
    uint64_t id;
    base::SteadyTime began;
    base::Clock& clock;
  } perf{request_id, began, *o.clock};

  // No request field is used before the caller is known.
  auto id = identities.Identify(call);
  if (!id) {
    entry().WithError(id.error()).Warn("Failed to get ID from context");
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, id.error().Text());
  }
  const auto& [plugin, instance] = *id;
  // The request is this call's own until it finishes (gRPC made it, not const): its payload is
  // moved on rather than copied, one allocation and copy of the whole message fewer.
  std::string payload =
      std::move(*const_cast<pb::SendMessageRequest&>(req).mutable_message()->mutable_payload());
  // Translation sees the headers and an emptied payload; the payload is attached again below,
  // without another copy.
  auto translated = vellum::TranslateMsgToVellum(req.message());
  if (!translated) {
    // Headers that would not survive the way up unchanged are refused, not altered.
    entry().WithError(translated.error()).Warn("Refusing a plugin message with invalid headers");
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, translated.error().Text());
  }
  vellum::VellumMessage msg = std::move(translated).value();
  msg.Message = vellum::Payload(std::move(payload));
  // The identity is the certificate's: whatever the plugin put there is replaced.
  msg.Headers.Set(vellum::VellumHeader(vellum::kPluginID, {plugin.str()}));
  msg.Headers.Set(vellum::VellumHeader(vellum::kPluginInstanceID, {instance.str()}));
  // Checked on the translated headers, after the identity headers are set; the agent's own
  // requests go out through SendPrepared, which does not pass here.
  if (AgentOnlyMessageToPlugins(msg.Headers)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "plugins cannot send health check or shutdown requests to plugins");
  }
  // A content path must lie in the plugin's outbox; the header is then replaced by the value
  // CheckOutboxPath returns, so later stages see only that value. A refusal is answered with
  // UNKNOWN.
  if (auto path = msg.Headers.Get(vellum::kContentPath)) {
    const std::vector<std::string> values = (*path)->GetHeaderValues();
    entry()
        .WithField("file", values.empty() ? std::string() : values.front())
        .Info("Attempting to process a file send request from plugin");
    auto checked = CheckOutboxPath(o.work_dir, plugin, values);
    if (!checked) {
      entry()
          .WithField("path", values.empty() ? std::string() : values.front())
          .WithField("outbox", core::PluginOutboxDir(o.work_dir, plugin))
          .Debug("Plugin tried to send a file outside of it's outbox, rejecting send");
      return grpc::Status(grpc::StatusCode::UNKNOWN, checked.error().Text());
    }
    msg.Headers.Set(vellum::VellumHeader(vellum::kContentPath, {*checked}));
  }
  std::string message_id;
  // A message ID set by the plugin is kept; otherwise a random UUID is appended, and failing to
  // make one refuses the call with INTERNAL unless the error carries its own code.
  if (auto existing = msg.Headers.GetValue(vellum::kMessageID)) {
    message_id = *existing;
  } else {
    auto uuid = base::NewRandomUUID();
    if (!uuid) return ToStatus(grpc::StatusCode::INTERNAL, uuid.error());
    message_id = base::UUIDString(*uuid);
    msg.Headers.AppendValue(vellum::kMessageID, message_id);
  }
  // Converting every header to JSON costs allocations, so it is done only at trace level, although
  // the line is written at debug.
  if (log::Logger()->level() == log::Level::kTrace) {
    entry()
        .WithField("message_headers", nlohmann::json(msg.Headers.GetAllHeadersAsMap()))
        .WithField("payload_size", msg.Message.size())
        .WithField("message_id", message_id)
        .Debug("Message received from plugin");
  }
  // Runs under the call's context, which ends when the plugin cancels or the server stops; an
  // error keeps its RPC code, and UNKNOWN is used otherwise.
  if (auto s = o.messages->Send(ctx, std::move(msg)); !s) {
    return ToStatus(grpc::StatusCode::UNKNOWN, s.error());
  }
  return grpc::Status::OK;
}

// Each lookup must succeed before anything is written to `resp`, so a failed call returns an empty
// response. Token failures are logged in detail but answered with a fixed INTERNAL text; an entity
// ID error keeps its own code.
grpc::Status Server::Impl::zoltParams(const base::Context& ctx,
                                      const grpc::CallbackServerContext* call,
                                      pb::GetZoltParamsResponse* resp) {
  log::Entry entry = log::Logger()->WithField("method", "GetZoltParams");
  if (auto id = identities.Identify(call); !id) {
    entry.WithError(id.error()).Warn("Failed to get ID from context");
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, id.error().Text());
  }
  auto access = o.identity->AccessToken();
  if (!access) {
    entry.WithError(access.error()).Warn("Failed to get Access Token");
    return grpc::Status(grpc::StatusCode::INTERNAL, "getting Access Token failed");
  }
  auto id_token = o.identity->IDToken();
  if (!id_token) {
    entry.WithError(id_token.error()).Warn("Failed to get ID Token");
    return grpc::Status(grpc::StatusCode::INTERNAL, "getting ID Token failed");
  }
  std::string client_id = o.identity->ClientID();
  if (client_id.empty()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "Orvix Client ID not set yet");
  }
  // The Orvix and OTEL URLs are both derived from the base URL matched in the configured ZOLT URL.
  auto match = config::MatchZoltURL(o.identity->ZOLTURL());
  if (!match) return grpc::Status(grpc::StatusCode::INTERNAL, "getting Zolt Base URL failed");
  auto orvix_url = config::zoltServiceURL(match->base_url, "orvix", 0);
  if (!orvix_url) return grpc::Status(grpc::StatusCode::INTERNAL, "getting Zolt Orvix URL failed");
  auto otel_url = config::ToOTELWithDefaultPort(match->base_url);
  if (!otel_url) return grpc::Status(grpc::StatusCode::INTERNAL, "getting Zolt OTEL URL failed");
  auto entity = o.identity->EntityID(ctx);
  if (!entity) return ToStatus(grpc::StatusCode::UNKNOWN, entity.error());
  resp->set_zolt_base_url(match->base_url);
  resp->set_zolt_orvix_url(*orvix_url);
  resp->set_zolt_otel_url(*otel_url);
  resp->set_access_token(*access);
  resp->set_id_token(*id_token);
  resp->set_orvix_client_id(client_id);
  resp->set_entity_id(*entity);
  return grpc::Status::OK;
}

namespace {

// The identity fields of these answers are deprecated in the contract, still filled for the
// plugins that read them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void Fill(pb::GetAccessTokenResponse* resp, const std::string& token) {
  // These overloads let TokenAnswer and GetOrvixClientID fill any of the three responses through
  // overload resolution.
  resp->set_access_token(token);
}
void Fill(pb::GetIDTokenResponse* resp, const std::string& token) { resp->set_id_token(token); }
void Fill(pb::GetOrvixClientIDResponse* resp, const std::string& id) {
  resp->set_orvix_client_id(id);
}
#pragma GCC diagnostic pop

// A reactor with a context that ends with the call or the server; it deletes itself when done.
template <typename Reactor>
class CallReactor : public Reactor {
 public:
  // A child of the server's context: it ends when the client cancels (OnCancel), when the call is
  // done, or when Stop cancels the parent, so work on a worker sees it end.
  explicit CallReactor(const base::Context& server_ctx) {
    auto [ctx, cancel] = base::WithCancel(server_ctx);
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void OnCancel() override { cancel_(); }
  // OnDone is gRPC's last call on the reactor; cancelling first releases the child context before
  // the object is deleted.
  void OnDone() override {
    cancel_();
    delete this;
  }

 protected:
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
};

// A unary call run on a worker.
class UnaryCall final : public CallReactor<grpc::ServerUnaryReactor> {
 public:
  using CallReactor::CallReactor;
  const base::Context& ctx() const { return ctx_; }
};

grpc::Status Busy() {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "the plugin server has too many calls in progress");
}

// The reactor is created before submission. When the pool refuses, the call finishes at once with
// RESOURCE_EXHAUSTED and `fn` never runs; otherwise the worker runs `fn` with the call's context
// and finishes with its status. The reactor then deletes itself in OnDone.
template <typename Fn>
grpc::ServerUnaryReactor* RunUnary(Server::Impl& s, Workers& workers, Fn fn) {
  auto* call = new UnaryCall(s.ctx);
  if (!workers.TrySubmit([call, fn = std::move(fn)] { call->Finish(fn(call->ctx())); })) {
    call->Finish(Busy());
  }
  return call;
}

// SyncConfiguration: the delta is fetched on a worker, then written record by record.
class ConfigStream final
    : public CallReactor<grpc::ServerWriteReactor<pb::SyncConfigurationResponse>> {
 public:
  ConfigStream(Server::Impl& s, grpc::CallbackServerContext* call, int64_t revision)
      : CallReactor(s.ctx), s_(s), call_(call), revision_(revision) {}

  // Runs in the handler: the fetch may block, so it is queued on the general pool. The calls then
  // follow each other: Fetch, StartSendInitialMetadata, OnSendInitialMetadataDone, Next,
  // StartWrite, OnWriteDone, Next, until Finish, so at most one write is outstanding.
  void Begin() {
    if (!s_.workers->TrySubmit([this] { Fetch(); })) Finish(Busy());
  }

  void OnSendInitialMetadataDone(bool ok) override {
    // A failed header means the client is gone; no record is written.
    if (!ok) {
      log_.Warn("Failed to send header");
      Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "failed to send header"));
      return;
    }
    log_.WithField("total-records-to-send", records_.size()).Debug("Sending response");
    Next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      log_.Debug("Failed to send SyncConfigurationResponse");
      Finish(grpc::Status(grpc::StatusCode::UNKNOWN, "failed to send SyncConfigurationResponse"));
      return;
    }
    Next();
  }

 private:
  // Sets log_ on the worker before the metadata is started, so the reactor callbacks that read it
  // come afterwards.
  void Fetch() {
    log_ = log::Logger()
               ->WithField("request_id", RequestID())
               .WithField("method", "SyncConfiguration")
               .WithField("request_revision", revision_);
    auto id = s_.identities.Identify(call_);
    if (!id) {
      log_.WithError(id.error()).Warn("Failed to get ID from context");
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, id.error().Text()));
      return;
    }
    log_ = std::move(log_)
               .WithField("plugin_id", id->first.str())
               .WithField("instance_id", id->second.str());
    // Without a configuration source the call fails as if the read had failed; either way the
    // plugin gets RESOURCE_EXHAUSTED with a fixed text, and the detail is only logged.
    base::Result<config::Delta> delta =
        s_.o.config ? s_.o.config(ctx_, id->first, id->second, revision_)
                    : base::Result<config::Delta>(base::Error("no configuration source"));
    if (!delta) {
      log_.WithError(delta.error()).Error("Cannot read plugin configuration");
      Finish(
          grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "cannot read plugin configuration"));
      return;
    }
    log_ = std::move(log_).WithField("response_newest_revision", delta->Revision);
    // Every record is converted before the first write. StartWrite keeps a pointer into records_,
    // which stays valid because the vector no longer grows.
    for (const auto& r : delta->Records) {
      pb::SyncConfigurationResponse resp;
      resp.set_key(r.Key);
      resp.set_type(r.Type);
      resp.set_payload(r.Payload);
      resp.set_revision(r.Revision);
      records_.push_back(std::move(resp));
    }
    // Revision metadata has to be added before StartSendInitialMetadata; the full flag is present
    // only when the delta is full.
    call_->AddInitialMetadata(vellum::kConfigRevision, std::to_string(delta->Revision));
    call_->AddInitialMetadata(vellum::kConfigRevisionHash, delta->RevisionHash);
    if (delta->IsFull) call_->AddInitialMetadata(vellum::kConfigFull, "true");
    StartSendInitialMetadata();
  }

  // Each call writes one record. With two records: record 0, then record 1, then next_ is 2 and
  // the call finishes OK; with none, it finishes right after the metadata.
  void Next() {
    if (next_ >= records_.size()) {
      Finish(grpc::Status::OK);
      return;
    }
    const auto& r = records_[next_++];
    log_.WithField("revision", r.revision())
        .WithField("key", r.key())
        .WithField("type", r.type())
        .Debug("Sending configuration record");
    StartWrite(&r);
  }

  Server::Impl& s_;
  grpc::CallbackServerContext* call_;
  const int64_t revision_;
  log::Entry log_{log::Logger()};
  std::vector<pb::SyncConfigurationResponse> records_;
  size_t next_ = 0;
};

class PluginsService final : public pb::PluginsService::CallbackService {
 public:
  explicit PluginsService(Server::Impl& s) : s_(s) {}

  grpc::ServerUnaryReactor* SendMessage(grpc::CallbackServerContext* call,
                                        const pb::SendMessageRequest* req,
                                        pb::SendMessageResponse*) override {
    // Messages to local plugins may wait for a recipient's stream, so they are kept off the pool
    // that serves health answers, uploads and configuration.
    Workers& pool = ToLocalPlugins(req->message()) ? *s_.local_workers : *s_.workers;
    // `call` and `req` stay valid until the call is finished, which happens only after `fn` has
    // returned.
    return RunUnary(s_, pool, [this, call, req](const base::Context& ctx) {
      return s_.sendMessage(ctx, call, *req);
    });
  }

  grpc::ServerWriteReactor<pb::GetMessagesResponse>* GetMessages(
      grpc::CallbackServerContext* call, const pb::GetMessagesRequest*) override {
    // Created before identification so that every outcome returns a reactor; a refused stream is
    // finished directly through ServerWriteReactor::Finish, not through Senders.
    auto* st = new Stream(*s_.senders);
    log::Entry log =
        log::Logger()->WithField("request_id", RequestID()).WithField("method", "GetMessages");
    auto id = s_.identities.Identify(call);
    if (!id) {
      log.WithError(id.error())
          .Warn("Failed to get pluginID or instanceID from plugin certificate");
      st->ServerWriteReactor::Finish(
          grpc::Status(grpc::StatusCode::UNAUTHENTICATED, id.error().Text()));
      return st;
    }
    log = std::move(log)
              .WithField("plugin_id", id->first.str())
              .WithField("instance_id", id->second.str());
    // From here on Senders drives the stream; a refusal (a third stream of the instance, or any
    // stream after Stop) keeps its RPC code and uses RESOURCE_EXHAUSTED otherwise.
    if (auto opened = s_.senders->Open(*id, st, std::move(log)); !opened) {
      st->ServerWriteReactor::Finish(
          ToStatus(grpc::StatusCode::RESOURCE_EXHAUSTED, opened.error()));
    }
    return st;
  }

  grpc::ServerWriteReactor<pb::SyncConfigurationResponse>* SyncConfiguration(
      grpc::CallbackServerContext* call, const pb::SyncConfigurationRequest* req) override {
    // Begin only queues the fetch, so the handler returns the reactor without waiting.
    auto* st = new ConfigStream(s_, call, req->revision());
    st->Begin();
    return st;
  }

  grpc::ServerUnaryReactor* GetAccessToken(grpc::CallbackServerContext* call,
                                           const pb::GetAccessTokenRequest*,
                                           pb::GetAccessTokenResponse* resp) override {
    return TokenAnswer(
        call, "Access Token", [this] { return s_.o.identity->AccessToken(); }, resp);
  }

  grpc::ServerUnaryReactor* GetIDToken(grpc::CallbackServerContext* call,
                                       const pb::GetIDTokenRequest*,
                                       pb::GetIDTokenResponse* resp) override {
    return TokenAnswer(
        call, "ID Token", [this] { return s_.o.identity->IDToken(); }, resp);
  }

  grpc::ServerUnaryReactor* GetOrvixClientID(grpc::CallbackServerContext* call,
                                             const pb::GetOrvixClientIDRequest*,
                                             pb::GetOrvixClientIDResponse* resp) override {
    // The client ID is the same for every plugin, but it is still answered only to an identified
    // caller; an empty ID is answered with INTERNAL.
    return RunUnary(s_, *s_.workers, [this, call, resp](const base::Context&) -> grpc::Status {
      if (auto st = Authenticated(call); !st.ok()) return st;
      std::string id = s_.o.identity->ClientID();
      if (id.empty())
        return grpc::Status(grpc::StatusCode::INTERNAL, "Orvix Client ID not set yet");
      Fill(resp, id);
      return grpc::Status::OK;
    });
  }

  grpc::ServerUnaryReactor* GetZoltParams(grpc::CallbackServerContext* call,
                                          const pb::GetZoltParamsRequest*,
                                          pb::GetZoltParamsResponse* resp) override {
    // Runs on the general pool; the call's context reaches the entity ID lookup.
    return RunUnary(s_, *s_.workers, [this, call, resp](const base::Context& ctx) {
      return s_.zoltParams(ctx, call, resp);
    });
  }

 private:
  // A token for an authenticated plugin; `what` names the token in the log and the refusal.
  template <typename Fetch, typename Response>
  grpc::ServerUnaryReactor* TokenAnswer(grpc::CallbackServerContext* call, std::string_view what,
                                        Fetch fetch, Response* resp) {
    // `what` names a literal passed by each caller, so the view captured here outlives the call. A
    // failed fetch is logged with its detail, while the plugin gets only a fixed text.
    return RunUnary(
        s_, *s_.workers, [this, call, what, fetch, resp](const base::Context&) -> grpc::Status {
          if (auto st = Authenticated(call); !st.ok()) return st;
          auto token = fetch();
          if (!token) {
            log::Logger()->WithError(token.error()).Warn("Failed to get " + std::string(what));
            return grpc::Status(grpc::StatusCode::INTERNAL,
                                "getting " + std::string(what) + " failed");
          }
          Fill(resp, *token);
          return grpc::Status::OK;
        });
  }

  // Every call needs a plugin identity, also those whose answer is the same for all.
  grpc::Status Authenticated(const grpc::CallbackServerContext* call) {
    // Only the identity check matters here; the key is dropped.
    if (auto id = s_.identities.Identify(call); !id) {
      log::Logger()->WithError(id.error()).Warn("Failed to get ID from context");
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, id.error().Text());
    }
    return grpc::Status::OK;
  }

  Server::Impl& s_;
};

}  // namespace

// The order of construction is fixed: credentials first, whose failure returns before anything
// else is built, then the context on the options' clock, the senders, both pools and the service,
// which holds a reference to *impl.
base::Result<std::unique_ptr<Server>> Server::NewGRPCServer(ServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->o = std::move(options);
  // The options' authority is used when given; otherwise the process-wide one, whose error is
  // returned as is.
  const base::Result<plugincert::CaCertificate>& authority =
      impl->o.authority != nullptr ? *impl->o.authority : plugincert::CaCertificateSingleton();
  ORVIX_ASSIGN_OR_RETURN(impl->creds, plugincert::NewServerCredentials(authority));
  log::Logger()->Debug("Certificates for secure plugin communication mode created");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(*impl->o.clock));
  impl->ctx = ctx;
  impl->cancel = cancel;
  impl->senders = std::make_unique<Senders>(*impl->o.instances, impl->o.limits);
  impl->workers =
      std::make_unique<Workers>(impl->o.limits.max_workers, impl->o.limits.max_queued_calls);
  impl->local_workers =
      std::make_unique<Workers>(impl->o.limits.max_local_workers, impl->o.limits.max_queued_calls);
  impl->service = std::make_unique<PluginsService>(*impl);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop returns at once when the server has already been stopped, so an explicit Stop before
// destruction is allowed.
Server::~Server() { Stop(); }

// Only one server per instance and none after Stop. With port 0 gRPC picks a free port and writes
// it to `bound`, and that port is returned.
base::Result<int> Server::Listen(int port) {
  Impl& s = *impl_;
  std::lock_guard lock(s.stop_mu);
  if (s.stopped || s.ctx.Done()) return base::Error("the plugin server is stopped");
  if (s.server) return base::Error("the plugin server is already listening");
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(base::Sprintf("127.0.0.1:%d", port), s.creds, &bound);
  builder.RegisterService(s.service.get());
  builder.SetMaxReceiveMessageSize(s.o.limits.max_receive_bytes);
  // No other process may share the port and take the plugins' connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  s.server = builder.BuildAndStart();
  // gRPC leaves `bound` at 0 when the port could not be added, even when BuildAndStart returned a
  // server.
  if (!s.server || bound == 0) {
    s.server.reset();
    return base::Errorf("listen tcp 127.0.0.1:%d: %s", port, BindError(port));
  }
  return bound;
}

void Server::Wait() {
  Impl& s = *impl_;
  std::unique_lock lock(s.done_mu);
  // Also returns at once when Stop finished before Wait was called.
  s.done_cv.wait(lock, [&] { return s.stopped; });
}

void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard serial(s.stop_mu);
  if (s.stopped) return;
  // Handlers' contexts end: deliveries and relayed messages give up.
  s.cancel();
  // The senders finish their streams and refuse new ones before gRPC shuts down.
  s.senders->Stop();
  // Closes every connection and waits until every call has ended.
  if (s.server) s.server->Shutdown(std::chrono::system_clock::now());
  // The pools stop only once gRPC has shut down, so no handler submits to a stopped pool.
  s.workers->Stop();
  s.local_workers->Stop();
  {
    std::lock_guard lock(s.done_mu);
    s.stopped = true;
  }
  s.done_cv.notify_all();
}

// Converting once lets the deliveries of one message to several instances share the result.
std::shared_ptr<const Outgoing> Server::Prepare(const vellum::VellumMessage& msg) {
  return Outgoing::From(msg);
}

base::Status Server::SendMessageToPlugin(const base::Context& ctx, const vellum::VellumMessage& msg,
                                         const base::ComponentID& plugin,
                                         const base::InstanceID& instance) {
  return SendPrepared(ctx, Outgoing::From(msg), plugin, instance);
}

base::Status Server::SendPrepared(const base::Context& ctx,
                                  const std::shared_ptr<const Outgoing>& msg,
                                  const base::ComponentID& plugin,
                                  const base::InstanceID& instance) {
  // Most deliveries are taken at once: they need neither the combined context nor retries.
  if (!impl_->ctx.Done() && impl_->senders->TryTake(ctx, msg, {plugin, instance})) return {};
  // Ends with the caller's context or with the server, whichever is first.
  auto [combined, cancel] = base::WithCancel(ctx);
  base::CancelOnExit release(cancel);
  // When the server context has already ended, std::stop_callback runs at construction and the
  // delivery starts cancelled. Destroyed in reverse order, the callback is deregistered before
  // `release` cancels and before `cancel` is destroyed.
  std::stop_callback server_stopped(impl_->ctx.token(), [&cancel = cancel] { cancel(); });
  return impl_->senders->Deliver(combined, msg, {plugin, instance});
}

void Server::TerminateSender(const base::ComponentID& plugin, const base::InstanceID& instance) {
  // Fails what waits for the instance and ends its stream once any outstanding write completes.
  impl_->senders->Terminate({plugin, instance});
}

std::map<base::ComponentID, std::vector<base::InstanceID>> Server::ConnectedPluginInstances()
    const {
  return impl_->senders->Connected();
}

std::pair<size_t, size_t> Server::Waiting(const base::ComponentID& plugin,
                                          const base::InstanceID& instance) const {
  // The first value counts the deliveries waiting for the instance.
  return impl_->senders->Waiting({plugin, instance});
}

std::shared_ptr<base::Channel<bool>> Server::ConnectedPluginsChanged() const {
  // The channel holds one value, so several changes between two reads arrive as a single signal.
  return impl_->senders->Changes();
}

}  // namespace orvix::pluginserver
