// The yardstick for the telemetry pipeline's throughput: a raw pass-through gRPC forwarder. Every
// call it takes, whatever its method, goes on as the same message bytes to the upstream with the
// access token and the agent exporter's transport settings (TLS, gzip), and the upstream's answer
// goes back. No decode, no memory limit, no batching, no bound on calls in flight.
#ifndef ORVIX_BENCH_OTLP_FORWARDER_H_
#define ORVIX_BENCH_OTLP_FORWARDER_H_

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <string>

namespace orvix::bench {

class OtlpForwarder {
 public:
  OtlpForwarder(std::shared_ptr<grpc::Channel> upstream, std::string access_token, bool gzip)
      : stub_(std::move(upstream)), token_(std::move(access_token)), gzip_(gzip) {}
  ~OtlpForwarder() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }
  OtlpForwarder(const OtlpForwarder&) = delete;
  OtlpForwarder& operator=(const OtlpForwarder&) = delete;

  // Listens on a free loopback port.
  bool Start() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    return server_ != nullptr && port_ != 0;
  }
  int port() const { return port_; }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(OtlpForwarder* f, grpc::GenericCallbackServerContext* ctx)
        : f_(f), method_(ctx->method()) {
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish({grpc::StatusCode::INVALID_ARGUMENT, "missing request message"});
        return;
      }
      upstream_.AddMetadata("authorization", "Bearer " + f_->token_);
      if (f_->gzip_) upstream_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
      upstream_.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      f_->stub_.UnaryCall(&upstream_, method_, grpc::StubOptions(), &request_, &response_,
                          [this](grpc::Status s) {
                            if (!s.ok()) {
                              Finish(s);
                              return;
                            }
                            StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
                          });
    }
    void OnDone() override { delete this; }

   private:
    OtlpForwarder* f_;
    const std::string method_;
    grpc::ClientContext upstream_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };
  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(OtlpForwarder* f) : f_(f) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(f_, ctx);
    }

   private:
    OtlpForwarder* f_;
  };

  grpc::GenericStub stub_;
  const std::string token_;
  const bool gzip_;
  Service service_{this};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace orvix::bench

#endif  // ORVIX_BENCH_OTLP_FORWARDER_H_
