// The registration call of the cloud's client service, as a seam: the agent's implementation
// runs it over the cloud connection, tests answer it themselves.
#ifndef ORVIX_REGISTRATION_CLIENT_H_
#define ORVIX_REGISTRATION_CLIENT_H_

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/status.h"

namespace quorvane::orvix::service::contract::internal {
class RegisterClientRequest;
}  // namespace quorvane::orvix::service::contract::internal

namespace orvix::registration {

using RegisterClientRequest = quorvane::orvix::service::contract::internal::RegisterClientRequest;

class GRPCClient {
 public:
  virtual ~GRPCClient() = default;
  // The raw ID token of a successful registration. The call carries no bearer token (the
  // request holds the access token); an empty result fails with "register result empty".
  virtual base::Result<std::string> RegisterClient(const base::Context& ctx,
                                                   const RegisterClientRequest& req) = 0;
  // The connection's state ("READY", "CONNECTING", ...) and its target, for log lines.
  virtual std::string ConnectionState() = 0;
  virtual std::string Target() = 0;
};

// `target` is the connection's host:port, shown in log lines.
std::unique_ptr<GRPCClient> NewGRPCClient(std::shared_ptr<grpc::Channel> channel,
                                          std::string target);

}  // namespace orvix::registration

#endif  // ORVIX_REGISTRATION_CLIENT_H_
