/*
 * Binds a gRPC client call to a context: the context's deadline on its own clock becomes the
 * call's wall-clock deadline, and stopping the context's token cancels the call. It also names
 * channel connectivity states.
 */
#include "grpcutil/call.h"

#include <grpc/grpc.h>

#include <chrono>

namespace orvix::grpcutil {

CallBinding::CallBinding(grpc::ClientContext& call, const base::Context& ctx) {
  if (auto deadline = ctx.Deadline()) {
    // A deadline 5 s ahead on the context's clock becomes now plus 5 s on the system clock. A
    // deadline already passed gives a negative remainder and so a deadline in the past.
    auto remaining = *deadline - ctx.clock().SteadyNow();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  }
  grpc::ClientContext* target = &call;
  // std::stop_callback runs the lambda at once if stop was already requested. Destroying the
  // binding unregisters it, so the ClientContext must outlive the binding.
  on_stop_.emplace(ctx.token(), std::function<void()>([target] { target->TryCancel(); }));
}

std::string ConnectivityStateName(int state) {
  switch (static_cast<grpc_connectivity_state>(state)) {
    case GRPC_CHANNEL_IDLE:
      return "IDLE";
    case GRPC_CHANNEL_CONNECTING:
      return "CONNECTING";
    case GRPC_CHANNEL_READY:
      return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN:
      return "SHUTDOWN";
  }
  // Integers that are not a grpc_connectivity_state value fall through to this text.
  return "Invalid-State";
}

}  // namespace orvix::grpcutil
