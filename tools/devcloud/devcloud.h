// orvix-devcloud: the cloud side the agent talks to, run locally on the loopback address.
//
// A gRPC server with the Orvix client service (registration), the configuration stream (served
// from the revisions of a scenario), the mailbox (token check only), the Sluice collector
// (sluice.h) and the OTLP ingestion endpoint (otlp.h), plaintext or TLS, and an HTTP control API
// through which tests read the calls and uploaded messages that arrived, make the next calls of a
// method fail and add configuration revisions.
//
//   DevCloud cloud(options);
//   if (auto s = cloud.Start(); !s) ...;
//   ... cloud.grpc_port(), cloud.control_port() ...
//   cloud.Stop();
#ifndef ORVIX_TOOLS_DEVCLOUD_DEVCLOUD_H_
#define ORVIX_TOOLS_DEVCLOUD_DEVCLOUD_H_

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "jwt.h"
#include "mailbox.h"
#include "metadata.h"
#include "otlp.h"
#include "scenario.h"
#include "sluice.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace orvix::devcloud {

struct Options {
  // host:port of the gRPC server and of the control API; the host must be 127.0.0.1 and port 0
  // picks a free port.
  std::string listen = "127.0.0.1:0";
  std::string control = "127.0.0.1:0";
  // File the calls are appended to as JSON lines; "" records only in memory.
  std::string record;
  // The access token registration accepts; required.
  std::string access_token;
  // Lifetime of the ID tokens registration issues.
  std::chrono::seconds token_lifetime{3600};
  // Serve gRPC over TLS with a certificate authority made at start; its certificate is written
  // to ca_file (required with tls) for clients to trust. The control API stays plain HTTP.
  bool tls = false;
  std::string ca_file;
  // The configuration revisions served from the start, in increasing order.
  std::vector<ConfigRevision> scenario;
  // One cloud provider's instance metadata, served on its own HTTP server at `metadata` (host
  // 127.0.0.1); none by default.
  MetadataProvider metadata_provider = MetadataProvider::kNone;
  std::string metadata = "127.0.0.1:0";
  // A repository directory (see `orvix-devcloud tuf publish`) served read-only by the control
  // server under /tuf/repository/; none by default.
  std::string tuf_repo;
  // How long a mailbox poll waits for a message when there is none.
  std::chrono::milliseconds mailbox_hold{20000};
  // OTLP requests are kept (listed at /otlp/received) until their bytes add up to this; later
  // ones are only counted.
  size_t otlp_keep_bytes = size_t{128} << 20;
};

// The value that replaces the access token in recorded requests.
inline constexpr char kMaskedToken[] = "[***]";

// "127.0.0.1:PORT" split into its parts; anything but the IPv4 loopback address is refused.
base::Result<int> ParseLoopbackAddress(std::string_view address);

// The gRPC status code of a name such as "NotFound" or "Unavailable".
std::optional<grpc::StatusCode> ParseCodeName(std::string_view name);
const char* CodeName(grpc::StatusCode code);

// The calls that arrived, in order, kept in memory and appended to the record file.
class Recorder {
 public:
  base::Status Open(const std::string& path);
  void Add(nlohmann::json call);
  nlohmann::json Calls(std::string_view method = {}) const;

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> calls_;
  std::ofstream file_;
};

// What to do to the next `count` calls of a method instead of serving them plainly: wait, then
// fail with `code` (OK: serve), leaving out the named response headers.
struct Fault {
  // A full path ("/pkg.Service/Method") or the bare method name.
  std::string method;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::chrono::milliseconds delay{0};
  std::vector<std::string> omit_headers;
  // SendMessage: keep this many bytes of the call's data, then fail it with Unavailable as a
  // broken connection would.
  std::optional<int64_t> drop_after_bytes;
  // Mailbox polls: break the stream after this many chunks; serve without applying the poll's
  // acknowledgements.
  std::optional<int64_t> drop_after_chunks;
  bool ignore_ack = false;
  // Mailbox polls: only the polls of this plugin take the fault (empty: any poll).
  std::string plugin;
  // With a code: the status carries a google.rpc.RetryInfo asking the caller to wait this long.
  std::optional<std::chrono::milliseconds> retry_after;
  // OTLP Export calls: served, but the answer says this many items were rejected, and why.
  struct PartialSuccess {
    int64_t rejected = 0;
    std::string error_message;
  };
  std::optional<PartialSuccess> partial_success;
  int count = 1;
  // An outage: every matching call fails until this moment, however many there are (count does
  // not apply).
  std::optional<std::chrono::steady_clock::time_point> until;
};

// Armed faults, used up in the order they were armed.
class Faults {
 public:
  void Add(Fault fault);
  // The fault for this call (of `plugin`, for a mailbox poll), if one is pending; one of its
  // count is used up.
  std::optional<Fault> Take(std::string_view method, std::string_view plugin = {});

 private:
  std::mutex mu_;
  std::vector<Fault> pending_;
};

// What every service needs while handling a call.
struct Shared {
  Options options;
  Recorder recorder;
  Faults faults;
  TokenSigner signer{""};
  // Lifetime of the ID tokens issued, in seconds; the control API can change it.
  std::atomic<int64_t> token_lifetime_s{3600};
  // Host identity key → client identifier.
  // The configuration revisions served.
  ConfigStore config;
  // Sluice uploads and the messages completed.
  SluiceStore sluice;
  // Messages queued for the host.
  MailboxStore mailbox;
  // OTLP export requests received.
  OtlpStore otlp;
};

// Checks "authorization: Bearer <ID token>": a token this devcloud signed that has not expired.
// Unauthenticated otherwise.
std::optional<grpc::Status> CheckBearer(const Shared& shared, const grpc::ServerContext& ctx);

// Records a call, applies the fault armed for it and returns the failure injected, if any.
// `request_json` is the request already converted to JSON; `omit_headers` receives the response
// headers the fault leaves out.
// `drop_after_bytes` receives the stream drop the fault asks for, `taken` the whole fault.
std::optional<grpc::Status> BeginCall(Shared& shared, const grpc::ServerContext& ctx,
                                      std::string_view method, nlohmann::json request_json,
                                      std::vector<std::string>* omit_headers = nullptr,
                                      std::optional<int64_t>* drop_after_bytes = nullptr,
                                      std::optional<Fault>* taken = nullptr);

// The failure an armed fault injects ("injected fault: <code>", with its RetryInfo).
grpc::Status FaultStatus(const Fault& fault);

// BeginCall, then the bearer token check.
std::optional<grpc::Status> BeginAuthorizedCall(Shared& shared, const grpc::ServerContext& ctx,
                                                std::string_view method,
                                                nlohmann::json request_json,
                                                std::vector<std::string>* omit_headers = nullptr,
                                                std::optional<int64_t>* drop_after_bytes = nullptr,
                                                std::optional<Fault>* taken = nullptr);

// The call's metadata as a JSON object (a key sent more than once: a list of its values).
nlohmann::json MetadataJson(const grpc::ServerContextBase& ctx);
// A message through protobuf's JSON printer ({"error": ...} when it cannot be printed).
nlohmann::json MessageJson(const google::protobuf::Message& msg);

// UTC time with milliseconds, e.g. "2026-01-02T03:04:05.678Z", as calls are recorded.
std::string TimeText(std::chrono::system_clock::time_point t);

class DevCloud {
 public:
  explicit DevCloud(Options options);
  ~DevCloud();
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // Starts both servers; the ports are known when it returns.
  base::Status Start();
  // Stops both servers, letting calls in progress end for up to a second.
  void Stop();

  int grpc_port() const { return grpc_port_; }
  int control_port() const { return control_port_; }
  // 0 when no metadata is served.
  int metadata_port() const { return metadata_ ? metadata_->port() : 0; }

 private:
  void SetUpControl();

  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::CallbackGenericService> otlp_service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<httplib::Server> http_;
  std::thread http_thread_;
  int grpc_port_ = 0;
  int control_port_ = 0;
  bool stopped_ = false;
  std::unique_ptr<MetadataServer> metadata_;
};

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_DEVCLOUD_H_
