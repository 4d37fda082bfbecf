#include "otel/pipeline/receiver.h"

#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <zlib.h>

#include <algorithm>

#include "base/strings.h"
#include "log/logger.h"
#include "otel/rpc.h"

namespace orvix::otel::pipeline {
namespace {

bool IsGzip(std::string_view data) {
  // A protobuf message never starts with 0x1f (field 3, wire type 7 does not exist), so the gzip
  // magic cannot be mistaken for an uncompressed request.
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b;
}

}  // namespace

grpc::Status Gunzip(std::string_view in, size_t limit, std::string& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return {grpc::StatusCode::INTERNAL, "could not start inflating the request"};
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  // The trailer's ISIZE (the inflated size modulo 2^32) sizes the output at once for an honest
  // request; it is only a hint, bounded by the limit and a usual ratio, so a lying trailer costs
  // no more than an honest one.
  if (in.size() >= 18) {
    const auto* t = reinterpret_cast<const unsigned char*>(in.data() + in.size() - 4);
    const size_t isize = t[0] | (t[1] << 8) | (t[2] << 16) | (size_t{t[3]} << 24);
    out.reserve(std::min({isize, limit, in.size() * 16}) + 1);
  }
  constexpr size_t kStep = size_t{64} << 10;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (out.size() > limit) break;
    size_t have = out.size();
    const size_t step = out.capacity() > have ? out.capacity() - have : kStep;
    out.resize(have + step);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(step);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + step - zs.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_DATA_ERROR;  // the input ended inside the stream
      break;
    }
  }
  inflateEnd(&zs);
  if (out.size() > limit) {
    out.clear();
    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
            base::Sprintf("request inflates to more than %d bytes", limit)};
  }
  if (rc != Z_STREAM_END || zs.avail_in != 0) {
    out.clear();
    return {grpc::StatusCode::INVALID_ARGUMENT, "request is not valid gzip data"};
  }
  return grpc::Status::OK;
}

class Receiver::Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(Receiver* r, grpc::GenericCallbackServerContext* ctx) : r_(r) {
    auto signal = SignalOfMethod(ctx->method());
    if (!signal) {
      Finish({grpc::StatusCode::UNIMPLEMENTED, "unknown method " + ctx->method()});
      return;
    }
    signal_ = *signal;
    // Refused before its message is read, so a sender that goes on sending costs no memory.
    if (r_->budget_.AboveSoft()) {
      r_->stats_.Refused(signal_, Refusal::kMemoryLimit);
      Finish(WithRetryInfo(grpc::StatusCode::UNAVAILABLE, "data refused due to high memory usage",
                           r_->options_.memory_retry_delay));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish({grpc::StatusCode::INVALID_ARGUMENT, "missing request message"});
      return;
    }
    std::string bytes = ByteBufferText(request_);
    request_.Clear();
    // gRPC keeps the message's encoding header to itself, and with its own decompression off it
    // hands over the compressed bytes; the gzip magic tells them apart (see IsGzip).
    if (IsGzip(bytes)) {
      std::string inflated;
      grpc::Status s = Gunzip(bytes, r_->options_.max_request_bytes, inflated);
      if (!s.ok()) {
        r_->stats_.Refused(signal_, s.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED
                                        ? Refusal::kTooLarge
                                        : Refusal::kInvalid);
        Finish(s);
        return;
      }
      bytes = std::move(inflated);
    }
    grpc::Status s = r_->handler_(signal_, std::move(bytes));
    if (!s.ok()) {
      Finish(s);
      return;
    }
    // An empty export response: every item accepted.
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnDone() override { delete this; }

 private:
  Receiver* r_;
  Signal signal_ = Signal::kTraces;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_{nullptr, 0};
};

class Receiver::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(Receiver* r) : r_(r) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(r_, ctx);
  }

 private:
  Receiver* r_;
};

Receiver::Receiver(ReceiverOptions options, MemoryBudget& budget, Stats& stats,
                   RequestHandler handler)
    : options_(options), budget_(budget), stats_(stats), handler_(std::move(handler)) {}

Receiver::~Receiver() { Shutdown(std::chrono::system_clock::now()); }

base::Status Receiver::Start() {
  const std::string address = base::Sprintf("127.0.0.1:%d", options_.port);
  service_ = std::make_unique<Service>(this);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  // Compressed messages reach the handler as they are and are inflated with a limit there.
  builder.AddChannelArgument(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                             (1 << GRPC_COMPRESS_NONE) | (1 << GRPC_COMPRESS_GZIP));
  builder.SetMaxReceiveMessageSize(static_cast<int>(options_.max_request_bytes));
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, options_.max_concurrent_streams);
  // A second program on the same port must fail to bind, not share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  grpc::ResourceQuota quota("otel-pipeline-receiver");
  quota.Resize(options_.transport_memory);
  builder.SetResourceQuota(quota);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    return base::Errorf("listen on %s: the address is in use or cannot be bound", address);
  }
  return {};
}

void Receiver::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (!server_) return;
  server_->Shutdown(deadline);
  server_->Wait();
  server_.reset();
}

}  // namespace orvix::otel::pipeline
