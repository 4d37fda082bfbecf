// An ID token from orvix-devcloud's registration, for the bearer credentials of a test's
// connection.
#ifndef ORVIX_TESTS_INTEGRATION_CLOUD_TOKEN_H_
#define ORVIX_TESTS_INTEGRATION_CLOUD_TOKEN_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "grpcutil/connection.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"

namespace orvix::testing {

inline std::string RegisterForIdToken(const std::shared_ptr<grpc::Channel>& channel,
                                      const std::string& access_token,
                                      const std::string& host = "test-host") {
  namespace reg = ::quorvane::orvix::service::contract::internal;
  reg::RegisterClientRequest req;
  req.mutable_register_client_req()->set_access_token(access_token);
  req.mutable_register_client_req()->mutable_host_info()->set_os_host_name(host);
  reg::RegisterClientResponse resp;
  grpc::ClientContext ctx;
  grpcutil::SkipSettingTokenHeader(ctx);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::Status status = reg::OrvixClientService::NewStub(channel)->RegisterClient(&ctx, req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(resp.result().empty());
  return resp.result();
}

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_CLOUD_TOKEN_H_
