// Ties one gRPC call to a cancellation context: the call gets the context's deadline and is
// cancelled as soon as the context ends.
#ifndef ORVIX_GRPCUTIL_CALL_H_
#define ORVIX_GRPCUTIL_CALL_H_

#include <grpcpp/client_context.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/context.h"

namespace orvix::grpcutil {

// Keep it alive for as long as the call runs.
class CallBinding {
 public:
  CallBinding(grpc::ClientContext& call, const base::Context& ctx);
  CallBinding(const CallBinding&) = delete;
  CallBinding& operator=(const CallBinding&) = delete;

 private:
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

// The state of a channel as a text ("IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE",
// "SHUTDOWN").
std::string ConnectivityStateName(int state);

}  // namespace orvix::grpcutil

#endif  // ORVIX_GRPCUTIL_CALL_H_
