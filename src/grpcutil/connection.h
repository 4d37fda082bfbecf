// The agent's gRPC connection to the cloud: transport security, compression, reconnect
// back-off, proxy, and the bearer token attached to each call.
#ifndef ORVIX_GRPCUTIL_CONNECTION_H_
#define ORVIX_GRPCUTIL_CONNECTION_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/status.h"

namespace orvix::grpcutil {

// The per-call credentials of the cloud connection: the ID token of the latest registration,
// sent as "authorization: Bearer <token>" on every call (also over plaintext) unless the token is
// empty or the call is marked with SkipSettingTokenHeader.
class BearerCredentials {
 public:
  void SetToken(std::string token);
  // "" until a token is set.
  std::string Token() const;
  // The value of the authorization header, nullopt when none is to be sent.
  std::optional<std::string> AuthorizationValue() const;
  // The credentials are sent over plaintext connections as well.
  bool RequireTransportSecurity() const { return false; }

 private:
  std::atomic<std::shared_ptr<const std::string>> token_{std::make_shared<const std::string>()};
};

// Metadata key a caller adds to one call's context to suppress the authorization header; the
// connection removes it before the call leaves the process. Any value counts.
inline constexpr char kCtxKeySkipSettingTokenHeader[] = "x-orvix-skip-authorization";
void SkipSettingTokenHeader(grpc::ClientContext& ctx);

// Reconnect and connect settings of the cloud connection.
struct ConnectParams {
  int initial_backoff_ms = 1000;
  int max_backoff_ms = 30000;
  int min_connect_timeout_ms = 10000;
};

// The channel arguments every cloud connection uses: connect parameters, and an HTTP CONNECT
// proxy from HTTPS_PROXY (or https_proxy) when set.
grpc::ChannelArguments CloudChannelArguments(const base::EnvLookup& env = base::LookupEnv);

// A connection to host:port without blocking. Secure: TLS (1.2 or newer) against the system's
// trusted roots, gzip on every call. Insecure: plaintext, no default compression.
base::Result<std::shared_ptr<grpc::Channel>> NewConn(
    const std::string& host, int port, bool insecure, grpc::ChannelArguments args,
    std::shared_ptr<BearerCredentials> creds = nullptr);

// The cloud connection: NewConn with the cloud's channel arguments and the bearer credentials.
base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& host, int port, bool insecure,
                                                  std::shared_ptr<BearerCredentials> creds,
                                                  const base::EnvLookup& env = base::LookupEnv);

// A failed call as an error: "rpc error: code = <Name> desc = <message>", carrying the code.
base::Error StatusError(const grpc::Status& status);
// The error marked unrecoverable when its gRPC code is NotFound or InvalidArgument.
base::Error WrapIfUnrecoverable(const base::Error& err);

// The text name of a status code ("NotFound", "Unavailable", ...).
const char* CodeName(grpc::StatusCode code);

}  // namespace orvix::grpcutil

#endif  // ORVIX_GRPCUTIL_CONNECTION_H_
