/*
 * Turns each Vellum message into an OTLP export request, stamps every resource with the entity
 * identifier, and sends the serialized bytes over a generic gRPC stub, retrying with exponential
 * back-off. Data flows from a public Send method to send (parse and stamp), then to
 * retryDoSendMessage (wait for a usable channel state, then the retry policy), then to grpcSend
 * (one unary call, plus the counters). The connection sits behind mu_ as a shared Conn, so Close
 * can drop it while calls already running keep their own copy. The endpoint-access answer is
 * cached under a separate mutex and condition variable.
 */
#include "otel/client.h"

#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/strings.h"
#include "grpcutil/call.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "otel/rpc.h"
#include "sched/retry.h"

namespace orvix::otel {
namespace {

constexpr char kLocalHost[] = "127.0.0.1";
constexpr auto kMaxRetryDelay = std::chrono::minutes(10);
constexpr auto kEndpointCheckTimeout = std::chrono::seconds(5);
constexpr char kConnectivityScope[] = "otel-ingestion-endpoint-connectivity-test";

base::Error NotConnected() { return base::Error("not connected error"); }

}  // namespace

// Holds the client weakly, so a registered provider never keeps the client alive and yields no
// entries once it is destroyed.
class Client::Stats final : public diag::DataEntryProvider {
 public:
  explicit Stats(std::weak_ptr<const Client> c) : c_(std::move(c)) {}
  std::vector<diag::DataEntry> DataEntries() const override {
    auto c = c_.lock();
    if (!c) return {};
    // Messages go out as they come: nothing is queued, so only the two send counters move.
    return {{"otel_client_messages_enqueuing", 0},
            {"otel_client_messages_enqueued", 0},
            {"otel_client_messages_peeking", 0},
            {"otel_client_messages_peeked", 0},
            {"otel_client_messages_dequeuing", 0},
            {"otel_client_messages_dequeued", 0},
            {"otel_client_messages_sending", c->Sending()},
            {"otel_client_messages_sent", c->Sent()}};
  }

 private:
  std::weak_ptr<const Client> c_;
};

// Reading this entry runs RecentEndpointAccess, so collecting agent info can block on an endpoint
// check for up to its five-second time-out.
class Client::Info final : public diag::DataEntryProvider {
 public:
  explicit Info(std::weak_ptr<const Client> c) : c_(std::move(c)) {}
  std::vector<diag::DataEntry> DataEntries() const override {
    auto c = c_.lock();
    if (!c) return {};
    return {{"otel_endpoint_access", c->RecentEndpointAccess()}};
  }

 private:
  std::weak_ptr<const Client> c_;
};

// An empty host yields a null channel and no error; every later send then fails with "not
// connected error". In local mode the endpoint host only switches export on: the address is always
// loopback and the port is the pipeline's, not the endpoint's.
base::Result<std::shared_ptr<grpc::Channel>> NewConn(bool is_local, const config::OTEL& cfg,
                                                     const base::EnvLookup& env) {
  if (cfg.Endpoint.Host.empty()) return std::shared_ptr<grpc::Channel>();
  if (is_local) {
    // The pipeline listens in plaintext on loopback only; no proxy lies between.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    return grpcutil::NewConn(kLocalHost, cfg.Pipeline.Port, true, args);
  }
  return grpcutil::NewConn(cfg.Endpoint.Host, cfg.Endpoint.Port, cfg.Endpoint.DisableTLS,
                           grpcutil::CloudChannelArguments(env));
}

// The client is owned by a shared_ptr before the providers are built, because Stats and Info need
// a weak_ptr taken from an owning pointer; the constructor is private, so clients are made only
// here.
std::shared_ptr<Client> Client::NewClient(config::OTEL cfg, bool is_local,
                                          std::shared_ptr<grpc::Channel> conn,
                                          EntityIDGetter entity_id, std::string access_token,
                                          ClientOptions options) {
  std::shared_ptr<Client> c(new Client(std::move(cfg), is_local, std::move(conn),
                                       std::move(entity_id), std::move(access_token), options));
  if (!is_local) {
    c->info_ = std::make_shared<Info>(c);
    diag::RegisterDataProvider(diag::kCategoryAgentInfo, c->info_);
    c->stats_ = std::make_shared<Stats>(c);
    diag::RegisterDataProvider(diag::kCategoryStatistics, c->stats_);
  }
  return c;
}

Client::Client(config::OTEL cfg, bool is_local, std::shared_ptr<grpc::Channel> conn,
               EntityIDGetter entity_id, std::string access_token, ClientOptions options)
    : cfg_(std::move(cfg)),
      is_local_(is_local),
      entity_id_(std::move(entity_id)),
      token_(std::move(access_token)),
      options_(options) {
  // A null channel leaves conn_ empty. The stub is built on the same channel, and the Conn keeps
  // the two together.
  if (conn) {
    auto c = std::make_shared<Conn>();
    c->stub = std::make_unique<grpc::GenericStub>(conn);
    c->channel = std::move(conn);
    conn_ = std::move(c);
  }
}

Client::~Client() = default;

// Returns a copy of the pointer taken under the lock, so a caller can keep using the channel and
// stub for a whole call even if Close runs in the meantime.
std::shared_ptr<Client::Conn> Client::conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

base::Status Client::SendMetrics(const base::Context& ctx, const vellum::VellumMessage& msg) {
  return send(ctx, Signal::kMetrics, msg);
}

base::Status Client::SendLogs(const base::Context& ctx, const vellum::VellumMessage& msg) {
  return send(ctx, Signal::kLogs, msg);
}

base::Status Client::SendTrace(const base::Context& ctx, const vellum::VellumMessage& msg) {
  return send(ctx, Signal::kTraces, msg);
}

// A parse failure, or an entity-ID failure such as the context ending while the getter waits,
// returns before any network call. The getter is called once per resource, so a request with three
// resources calls it three times.
base::Status Client::send(const base::Context& ctx, Signal signal,
                          const vellum::VellumMessage& msg) {
  ORVIX_ASSIGN_OR_RETURN(Request req, Request::Parse(signal, msg.Message.view()));
  for (int i = 0, n = req.EntryCount(); i < n; ++i) {
    ORVIX_ASSIGN_OR_RETURN(std::string id, entity_id_(ctx));
    // One identifier per resource: a value already there (from a plugin, or from a message that
    // went this way before) is replaced, never doubled.
    SetStringAttribute(*req.MutableResource(i), kEntityIDAttribute, id);
  }
  return retryDoSendMessage(ctx, signal, req.Serialize());
}

// The state poll checks GetState(false), which does not ask the channel to connect. IDLE is
// accepted because the call itself starts a connection. CONNECTING and TRANSIENT_FAILURE keep
// polling, with the pause doubling from state_poll to max_state_poll: with 15 ms and a 100 ms cap,
// the pauses are 15, 30, 60, 100, 100.
base::Status Client::retryDoSendMessage(const base::Context& ctx, Signal signal,
                                        const std::string& bytes) {
  auto c = conn();
  if (!c) return NotConnected();
  base::Duration poll = options_.state_poll;
  while (true) {
    auto state = c->channel->GetState(false);
    if (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_READY) break;
    // If the context ends while waiting, its error is returned and no call is made.
    if (!ctx.Sleep(poll)) return ctx.Err();
    poll = std::min<base::Duration>(poll * 2, options_.max_state_poll);
  }
  // MaxSendAttempt bounds the total number of tries: with 3, and UNAVAILABLE on every try, the
  // server sees three calls.
  sched::RetryPolicy policy{
      .attempts = cfg_.MaxSendAttempt,
      .delay = options_.first_retry_delay,
      .exponential = true,
      .max_delay = kMaxRetryDelay,
      .on_retry =
          [signal](uint32_t attempt, const base::Error& err, base::Duration) {
            log::Logger()
                ->WithField("otel_type", std::string(SignalLabel(signal)))
                .WithField("attempt", attempt)
                .WithField("error", err.Text())
                .Error("Failed to send message");
          },
  };
  // Errors that WrapIfUnrecoverable marks end the retries at once. The tests show INVALID_ARGUMENT
  // stopping after one call, while UNAVAILABLE is tried again.
  return sched::Retry(ctx, policy, [&](uint32_t) {
    base::Status s = grpcSend(ctx, signal, bytes);
    if (s) return s;
    return base::Status(grpcutil::WrapIfUnrecoverable(s.error()));
  });
}

// One export attempt, used by both the send path and the endpoint probe, so both move the
// counters. sending_ rises before the call and sent_ only on an OK status. The missing-token check
// comes before the local-mode check, so a local client also needs a non-empty token even though it
// never sends it.
base::Status Client::grpcSend(const base::Context& ctx, Signal signal,
                              const std::string& bytes) const {
  auto c = conn();
  if (!c) return NotConnected();
  if (token_.empty()) return base::Error("setting authorization token failed: missing token");
  grpc::ClientContext call;
  if (!is_local_) call.AddMetadata("authorization", "Bearer " + token_);
  grpcutil::CallBinding binding(call, ctx);
  sending_.fetch_add(1);
  const auto start = std::chrono::steady_clock::now();
  CallResult r = UnaryBytesCall(*c->stub, call, ExportMethod(signal), bytes);
  log::PerfLogger()
      ->WithField("method", std::string(ExportMethod(signal)))
      .WithField("duration", std::chrono::steady_clock::now() - start)
      .WithField("msg_size", bytes.size())
      .Debug("otel.conn.Invoke");
  if (!r.status.ok()) {
    log::Logger()
        ->WithField("error", r.status.error_message())
        .WithField("status_message", r.status.error_message())
        .WithField("proto_code", grpcutil::CodeName(r.status.error_code()))
        .WithField("proto_message", r.status.error_message())
        .Debug("OTEL gRPC Invoke error");
    return grpcutil::StatusError(r.status);
  }
  sent_.fetch_add(1);
  return {};
}

// Only the pointer is cleared; calls that already hold a Conn copy finish on it.
void Client::Close() {
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  log::Logger()->Debug("OTEL client closed");
}

std::string Client::GetConnectionStateString() const {
  auto c = conn();
  if (!c) return "SHUTDOWN";
  return grpcutil::ConnectivityStateName(c->channel->GetState(false));
}

// The probe has one resource and one named scope but no data points. It goes straight to grpcSend,
// so it is not retried, skips the channel-state wait, and is bounded by a five-second context.
bool Client::EndpointAccess() const {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest probe;
  probe.add_resource_metrics()->add_scope_metrics()->mutable_scope()->set_name(kConnectivityScope);
  std::string bytes;
  if (!probe.SerializeToString(&bytes)) {
    log::Logger()->Error("Generating a dummy OTEL metrics payload failed");
    return false;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEndpointCheckTimeout);
  base::CancelOnExit release(cancel);
  auto s = grpcSend(ctx, Signal::kMetrics, bytes);
  if (!s) {
    log::Logger()
        ->WithField("otel_type", "metrics")
        .WithField("data_type", "dummy content for testing OTEL endpoint accessibility")
        .WithError(s.error())
        .Debug("OTEL endpoint check failed");
  }
  // Any other failure gives false: UNAUTHENTICATED, a missing token, no connection, or the
  // time-out.
  return s || s.error().RpcCode() == static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT);
}

bool Client::RecentEndpointAccess() const {
  {
    std::unique_lock lock(access_.mu);
    // Each pass under the lock: a fresh answer is returned; if a check is running, an older answer
    // is returned at once, and with no answer yet the caller waits on cv until that check ends and
    // then loops. If nothing is running, the loop exits and this caller checks.
    for (;;) {
      if (access_.answer &&
          options_.clock->SteadyNow() - access_.checked_at < options_.endpoint_check_freshness) {
        return *access_.answer;
      }
      if (!access_.checking) break;
      if (access_.answer) return *access_.answer;
      access_.cv.wait(lock);
    }
    // checking is set before the lock is released, so only one caller runs the probe. The probe
    // runs unlocked, so the up-to-five-second call does not block readers that already have an
    // answer.
    access_.checking = true;
  }
  const bool ok = EndpointAccess();
  std::lock_guard lock(access_.mu);
  access_.answer = ok;
  // Freshness is measured from when the check ended. With 5 s, a check ending at t is reused by
  // calls up to t+4.999 s; a call at t+5 s checks again.
  access_.checked_at = options_.clock->SteadyNow();
  access_.checking = false;
  access_.cv.notify_all();
  return ok;
}

}  // namespace orvix::otel
