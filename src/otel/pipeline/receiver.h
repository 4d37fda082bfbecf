// The OTLP/gRPC receiver: the three Export methods on a loopback address in plaintext, served with
// gRPC's callback API. gRPC's own buffers are bounded by a resource quota and a cap on concurrent
// streams; messages arrive still compressed and are inflated here with a size limit, since gRPC
// would inflate a small bomb completely before checking any limit. A call is refused before its
// message is read while the pipeline holds more than its soft memory limit.
#ifndef ORVIX_OTEL_PIPELINE_RECEIVER_H_
#define ORVIX_OTEL_PIPELINE_RECEIVER_H_

#include <grpcpp/server.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/status.h"
#include "otel/otlp.h"
#include "otel/pipeline/budget.h"
#include "otel/pipeline/stats.h"

namespace orvix::otel::pipeline {

struct ReceiverOptions {
  int port = 4316;  // on 127.0.0.1; 0 picks a free port
  size_t max_request_bytes = kMaxRequestBytes;
  int max_concurrent_streams = 16;
  // gRPC's transport buffers (the bytes of calls being read) stay within about this much.
  size_t transport_memory = size_t{8} << 20;
  // The retry delay suggested to a sender refused for memory.
  base::Duration memory_retry_delay = std::chrono::seconds(1);
};

// Takes one decoded-size request; the status goes back to the sender.
using RequestHandler = std::function<grpc::Status(Signal signal, std::string bytes)>;

// Inflates a gzip member into at most `limit` bytes: RESOURCE_EXHAUSTED beyond it,
// INVALID_ARGUMENT when the data is not gzip.
grpc::Status Gunzip(std::string_view in, size_t limit, std::string& out);

class Receiver {
 public:
  Receiver(ReceiverOptions options, MemoryBudget& budget, Stats& stats, RequestHandler handler);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Binds and serves; an address in use fails.
  base::Status Start();
  // Stops taking calls and waits (until the deadline) for those in progress.
  void Shutdown(std::chrono::system_clock::time_point deadline);
  int port() const { return port_; }

 private:
  class Service;
  class Reactor;
  const ReceiverOptions options_;
  MemoryBudget& budget_;
  Stats& stats_;
  const RequestHandler handler_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace orvix::otel::pipeline

#endif  // ORVIX_OTEL_PIPELINE_RECEIVER_H_
