// A channel to orvix-devcloud that registered as an agent does, for benchmarks that act as the
// agent's side in this process.
#ifndef ORVIX_BENCH_REGISTERED_CHANNEL_H_
#define ORVIX_BENCH_REGISTERED_CHANNEL_H_

#include <grpcpp/client_context.h>

#include <memory>
#include <string>

#include "grpcutil/connection.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"

namespace orvix::bench {

// A channel to the devcloud's gRPC port on loopback, registered with the access token: its calls
// carry the ID token the registration answered. Null when dialing or registering failed.
inline std::shared_ptr<grpc::Channel> RegisteredChannel(int port, const std::string& access_token) {
  namespace reg = ::quorvane::orvix::service::contract::internal;
  auto creds = std::make_shared<grpcutil::BearerCredentials>();
  auto channel = grpcutil::Dial("127.0.0.1", port, true, creds);
  if (!channel) return nullptr;
  reg::RegisterClientRequest req;
  req.mutable_register_client_req()->set_access_token(access_token);
  reg::RegisterClientResponse resp;
  grpc::ClientContext ctx;
  grpcutil::SkipSettingTokenHeader(ctx);
  if (!reg::OrvixClientService::NewStub(*channel)->RegisterClient(&ctx, req, &resp).ok()) {
    return nullptr;
  }
  creds->SetToken(resp.result());
  return *channel;
}

}  // namespace orvix::bench

#endif  // ORVIX_BENCH_REGISTERED_CHANNEL_H_
