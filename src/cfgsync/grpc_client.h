// The configuration stream over the agent's cloud connection.
#ifndef ORVIX_CFGSYNC_GRPC_CLIENT_H_
#define ORVIX_CFGSYNC_GRPC_CLIENT_H_

#include <grpcpp/channel.h>

#include <memory>

#include "cfgsync/service.h"

namespace orvix::cfgsync {

std::shared_ptr<ConfigurationClient> NewGRPCConfigurationClient(
    std::shared_ptr<grpc::Channel> channel);

}  // namespace orvix::cfgsync

#endif  // ORVIX_CFGSYNC_GRPC_CLIENT_H_
