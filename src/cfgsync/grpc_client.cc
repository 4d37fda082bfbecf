/*
 * Adapts the server-streaming SyncConfiguration call to the ConfigurationClient and
 * ConfigurationStream interfaces. GRPCClient builds the request and opens one GRPCStream per call,
 * whose ClientContext is bound to the caller's base::Context through CallBinding. Callers read
 * Header first, then Next until it yields no record; a response that Header had to read early
 * waits in pending_ for the next Next. Since gRPC's Finish is called once per call, finished_
 * guards Next and the destructor, which cancels and drains any call left unfinished.
 */
#include "cfgsync/grpc_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include <cctype>

#include "configuration-service/grpc/cfg_service.grpc.pb.h"
#include "grpcutil/call.h"
#include "grpcutil/connection.h"

namespace orvix::cfgsync {
namespace {

namespace pb = quorvane::orvix::configurationservice::contract::internal;

class GRPCStream final : public ConfigurationStream {
 public:
  GRPCStream(pb::ConfigurationExternalService::Stub& stub, const base::Context& ctx,
             const pb::ConfigurationExternalServiceSyncConfigurationRequest& req)
      : binding_(call_, ctx), reader_(stub.SyncConfiguration(&call_, req)) {}

  ~GRPCStream() override {
    if (!finished_) {
      // Leaving early: end the call instead of draining it.
      call_.TryCancel();
      pb::ConfigurationExternalServiceSyncConfigurationResponse ignored;
      // After the cancel, the remaining messages are read and dropped until Read fails, so that
      // Finish can be called; its status is ignored.
      while (reader_->Read(&ignored)) {
      }
      reader_->Finish().ok();
    }
  }

  base::Result<Metadata> Header() override {
    reader_->WaitForInitialMetadata();
    Metadata md;
    for (const auto& [k, v] : call_.GetServerInitialMetadata()) {
      std::string key(k.data(), k.size());
      // Keys are lowercased so lookups with lower-case header names match.
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      md.emplace(std::move(key), std::string(v.data(), v.size()));
    }
    if (md.empty()) {
      // A call that failed at once sends its status without header metadata; the status is
      // the answer then.
      pb::ConfigurationExternalServiceSyncConfigurationResponse first;
      if (reader_->Read(&first)) {
        // Kept so Next hands this record out before reading more.
        pending_ = std::move(first);
      } else {
        // The stream ended without a message, so its status decides; an OK status still returns
        // the empty metadata.
        grpc::Status status = Finish();
        if (!status.ok()) return grpcutil::StatusError(status);
      }
    }
    return md;
  }

  base::Result<std::optional<config::Record>> Next() override {
    pb::ConfigurationExternalServiceSyncConfigurationResponse resp;
    while (true) {
      if (pending_) {
        resp = std::move(*pending_);
        pending_.reset();
      } else {
        // Once finished, further calls return no record without touching the reader.
        if (finished_) return std::optional<config::Record>();
        if (!reader_->Read(&resp)) {
          grpc::Status status = Finish();
          if (!status.ok()) return grpcutil::StatusError(status);
          return std::optional<config::Record>();
        }
      }
      // The loop then reads the next response instead of returning an empty record.
      if (!resp.has_configuration()) continue;  // only items carry records
      const auto& item = resp.configuration();
      return std::optional<config::Record>(config::Record{
          .Key = item.key(),
          .Type = item.type(),
          .Payload = item.payload(),
          .Revision = item.revision(),
      });
    }
  }

 private:
  // Marking the call finished keeps the destructor from cancelling and draining it again.
  grpc::Status Finish() {
    finished_ = true;
    status_ = reader_->Finish();
    return status_;
  }

  grpc::ClientContext call_;
  grpcutil::CallBinding binding_;
  std::unique_ptr<grpc::ClientReader<pb::ConfigurationExternalServiceSyncConfigurationResponse>>
      reader_;
  std::optional<pb::ConfigurationExternalServiceSyncConfigurationResponse> pending_;
  bool finished_ = false;
  grpc::Status status_;
};

class GRPCClient final : public ConfigurationClient {
 public:
  explicit GRPCClient(std::shared_ptr<grpc::Channel> channel)
      : stub_(pb::ConfigurationExternalService::NewStub(std::move(channel))) {}

  base::Result<std::unique_ptr<ConfigurationStream>> SyncConfiguration(
      const base::Context& ctx, int64_t revision, const std::string& plugin_id,
      const std::string& instance_id) override {
    pb::ConfigurationExternalServiceSyncConfigurationRequest req;
    req.set_revision(revision);
    req.set_plugin_id(plugin_id);
    req.set_instance_id(instance_id);
    return std::unique_ptr<ConfigurationStream>(std::make_unique<GRPCStream>(*stub_, ctx, req));
  }

 private:
  std::unique_ptr<pb::ConfigurationExternalService::Stub> stub_;
};

}  // namespace

std::shared_ptr<ConfigurationClient> NewGRPCConfigurationClient(
    std::shared_ptr<grpc::Channel> channel) {
  return std::make_shared<GRPCClient>(std::move(channel));
}

}  // namespace orvix::cfgsync
