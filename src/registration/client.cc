/*
 * Adapts the generated client-service stub to the GRPCClient seam. NewGRPCClient wraps a channel
 * in Client, whose RegisterClient makes one unary call and turns a failed status or an empty
 * answer into an error. ConnectionState and Target only report on the channel, for log lines.
 */
#include "registration/client.h"

#include <grpcpp/client_context.h>

#include "grpcutil/call.h"
#include "grpcutil/connection.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"

namespace orvix::registration {
namespace {

namespace pb = quorvane::orvix::service::contract::internal;

class Client final : public GRPCClient {
 public:
  Client(std::shared_ptr<grpc::Channel> channel, std::string target)
      : channel_(channel),
        stub_(pb::OrvixClientService::NewStub(channel)),
        target_(std::move(target)) {}

  base::Result<std::string> RegisterClient(const base::Context& ctx,
                                           const RegisterClientRequest& req) override {
    // Each call needs its own context, since a gRPC ClientContext cannot be reused. It and the
    // binding to ctx live until the call returns.
    grpc::ClientContext call;
    grpcutil::SkipSettingTokenHeader(call);
    grpcutil::CallBinding binding(call, ctx);
    pb::RegisterClientResponse resp;
    grpc::Status status = stub_->RegisterClient(&call, req, &resp);
    if (!status.ok()) return grpcutil::StatusError(status);
    if (resp.result().empty()) return base::Error("register result empty");
    return resp.result();
  }

  std::string ConnectionState() override {
    // Passing false only reads the state, so asking does not make an idle channel start
    // connecting.
    return grpcutil::ConnectivityStateName(channel_->GetState(false));
  }
  std::string Target() override { return target_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::OrvixClientService::Stub> stub_;
  std::string target_;
};

}  // namespace

std::unique_ptr<GRPCClient> NewGRPCClient(std::shared_ptr<grpc::Channel> channel,
                                          std::string target) {
  return std::make_unique<Client>(std::move(channel), std::move(target));
}

}  // namespace orvix::registration
