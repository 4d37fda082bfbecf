// An OTLP/gRPC endpoint in the test process: records every Export call (method, metadata, the
// request bytes) and answers with scripted statuses or responses, for the tests of the OTel
// client and the pipeline's exporter.
#ifndef ORVIX_OTEL_TESTING_FAKE_OTLP_SERVER_H_
#define ORVIX_OTEL_TESTING_FAKE_OTLP_SERVER_H_

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "otel/rpc.h"

namespace orvix::otel::testing {

class FakeOTLPServer {
 public:
  struct Call {
    std::string method;
    std::multimap<std::string, std::string> metadata;
    std::string request;
  };
  // What the next call gets: a status, or OK with this response.
  struct Answer {
    grpc::Status status = grpc::Status::OK;
    std::string response;
  };

  FakeOTLPServer() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterCallbackGenericService(&service_);
    b.SetMaxReceiveMessageSize(64 << 20);
    server_ = b.BuildAndStart();
  }
  ~FakeOTLPServer() { server_->Shutdown(std::chrono::system_clock::now()); }

  int port() const { return port_; }

  // Answers the next calls in order, then OK.
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) answers_.push_back(std::move(a));
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  // Waits (real time, up to `timeout`) until at least n calls arrived.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(FakeOTLPServer* s, grpc::GenericCallbackServerContext* ctx) : s_(s) {
      call_.method = ctx->method();
      for (const auto& [k, v] : ctx->client_metadata()) {
        call_.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      StartRead(&req_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      call_.request = ByteBufferText(req_);
      Answer a;
      {
        std::lock_guard lock(s_->mu_);
        s_->calls_.push_back(call_);
        if (!s_->answers_.empty()) {
          a = std::move(s_->answers_.front());
          s_->answers_.pop_front();
        }
      }
      s_->cv_.notify_all();
      if (!a.status.ok()) return Finish(a.status);
      grpc::Slice slice(a.response);
      resp_ = grpc::ByteBuffer(&slice, 1);
      StartWriteAndFinish(&resp_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    FakeOTLPServer* s_;
    Call call_;
    grpc::ByteBuffer req_;
    grpc::ByteBuffer resp_;
  };
  class Service final : public grpc::CallbackGenericService {
   public:
    explicit Service(FakeOTLPServer* s) : s_(s) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(s_, ctx);
    }

   private:
    FakeOTLPServer* s_;
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<Answer> answers_;
  Service service_{this};
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace orvix::otel::testing

#endif  // ORVIX_OTEL_TESTING_FAKE_OTLP_SERVER_H_
