// The gRPC pieces the OTLP client, exporter, receiver and test peers share: raw-bytes unary calls
// (the request is sent exactly as encoded, without a second encoding step) and the RetryInfo a
// server attaches to a refusal to say when to try again.
#ifndef ORVIX_OTEL_RPC_H_
#define ORVIX_OTEL_RPC_H_

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace orvix::otel {

// A status whose details (the grpc-status-details-bin trailer) hold a google.rpc.Status with one
// google.rpc.RetryInfo asking the client to wait `delay`.
grpc::Status WithRetryInfo(grpc::StatusCode code, std::string message, base::Duration delay);
// The RetryInfo delay in a status's details, if there is one.
std::optional<base::Duration> RetryDelay(const grpc::Status& status);

struct CallResult {
  grpc::Status status;
  std::string response;  // the encoded answer when the call succeeded
};

// One unary call with the request bytes as they are; blocks until it ends. The caller sets up the
// context (deadline, metadata, compression, cancellation).
CallResult UnaryBytesCall(grpc::GenericStub& stub, grpc::ClientContext& ctx,
                          std::string_view method, std::string_view request);

// All of a byte buffer as one string.
std::string ByteBufferText(const grpc::ByteBuffer& buffer);

}  // namespace orvix::otel

#endif  // ORVIX_OTEL_RPC_H_
