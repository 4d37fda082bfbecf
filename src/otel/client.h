// The OTel client: sends OTLP export requests that arrive as Vellum messages (the agent's own
// heartbeat, status and resource metrics, and what plugins send through the relay) to an OTLP/gRPC
// endpoint, after stamping every resource with the agent's entity identifier.
//
// Remote mode talks to the cloud's ingestion endpoint with the access token as bearer; local mode
// talks to the agent's own pipeline on the loopback address in plaintext, without a token header.
#ifndef ORVIX_OTEL_CLIENT_H_
#define ORVIX_OTEL_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/env.h"
#include "base/status.h"
#include "config/config.h"
#include "diag/registry.h"
#include "otel/otlp.h"
#include "sluice/relay.h"

namespace orvix::otel {

// The entity identifier of the host, waiting until it is known or the context ends.
using EntityIDGetter = std::function<base::Result<std::string>(const base::Context&)>;

// The client's connection. With an empty endpoint host there is none and no error (export
// switched off). Local: plaintext to 127.0.0.1 and the pipeline port. Remote: the endpoint's host
// and port, plaintext when disable-tls is set, else TLS against the system's roots with gzip; the
// cloud's ID-token credentials are not attached (the access token is, per call).
base::Result<std::shared_ptr<grpc::Channel>> NewConn(bool is_local, const config::OTEL& cfg,
                                                     const base::EnvLookup& env = base::LookupEnv);

struct ClientOptions {
  // How soon a connection that is neither idle nor ready is looked at again before a send; the
  // pause doubles up to `max_state_poll` while it stays so, so that an endpoint that is down
  // does not wake the agent every few milliseconds.
  base::Duration state_poll = std::chrono::milliseconds(15);
  base::Duration max_state_poll = std::chrono::seconds(1);
  // The first retry delay (doubling, at most ten minutes).
  base::Duration first_retry_delay = std::chrono::milliseconds(100);
  // How long the diagnostic endpoint-access entry reuses a check's answer: each check is an
  // export call to the endpoint (up to 5 s), which a local page polled in a loop must not
  // multiply. The check's own time-out, so at most one check runs per such period.
  base::Duration endpoint_check_freshness = std::chrono::seconds(5);
  // Times the freshness above.
  base::Clock* clock = &base::SystemClock();
};

class Client final : public sluice::TelemetrySender {
 public:
  // Registers the statistics entries (remote mode only: the local client's would repeat the same
  // names) and, in remote mode, the endpoint-access entry.
  static std::shared_ptr<Client> NewClient(config::OTEL cfg, bool is_local,
                                           std::shared_ptr<grpc::Channel> conn,
                                           EntityIDGetter entity_id, std::string access_token,
                                           ClientOptions options = {});
  ~Client() override;

  base::Status SendMetrics(const base::Context& ctx, const vellum::VellumMessage& msg) override;
  base::Status SendLogs(const base::Context& ctx, const vellum::VellumMessage& msg) override;
  base::Status SendTrace(const base::Context& ctx, const vellum::VellumMessage& msg) override;

  // Releases the connection; later sends fail with "not connected error".
  void Close();
  // The connection state's name ("READY", ...); "SHUTDOWN" without a connection.
  std::string GetConnectionStateString() const;
  // Whether the endpoint takes an empty metrics request (or refuses it as invalid, which still
  // shows it is reachable and authorised); asked each time.
  bool EndpointAccess() const;
  // EndpointAccess, reused for `endpoint_check_freshness`; one caller checks at a time, and
  // while it does the others get the previous answer (they wait only for the first one).
  bool RecentEndpointAccess() const;

  // "sending" counts export calls made, "sent" the ones that succeeded.
  uint64_t Sending() const { return sending_.load(); }
  uint64_t Sent() const { return sent_.load(); }

 private:
  class Stats;
  class Info;
  struct Conn {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
  };
  Client(config::OTEL cfg, bool is_local, std::shared_ptr<grpc::Channel> conn,
         EntityIDGetter entity_id, std::string access_token, ClientOptions options);
  base::Status send(const base::Context& ctx, Signal signal, const vellum::VellumMessage& msg);
  base::Status retryDoSendMessage(const base::Context& ctx, Signal signal,
                                  const std::string& bytes);
  base::Status grpcSend(const base::Context& ctx, Signal signal, const std::string& bytes) const;
  std::shared_ptr<Conn> conn() const;

  const config::OTEL cfg_;
  const bool is_local_;
  const EntityIDGetter entity_id_;
  const std::string token_;
  const ClientOptions options_;
  mutable std::mutex mu_;
  std::shared_ptr<Conn> conn_;
  mutable std::atomic<uint64_t> sending_{0};
  mutable std::atomic<uint64_t> sent_{0};
  struct AccessCheck {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> answer;  // the last check's, none before the first has ended
    base::SteadyTime checked_at;
    bool checking = false;
  };
  mutable AccessCheck access_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<Info> info_;
};

}  // namespace orvix::otel

#endif  // ORVIX_OTEL_CLIENT_H_
