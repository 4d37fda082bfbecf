// orvix-devcloud: the cloud side the agent talks to, run locally on the loopback address.
//
// A gRPC server with the Orvix client service (registration), the configuration stream (served
// from the revisions of a scenario), and the mailbox and Sluice services (token check only),
// plaintext or TLS, and an HTTP control API through which tests read the calls that arrived,
// make the next calls of a method fail and add configuration revisions.
//
//   DevCloud cloud(options);
//   if (auto s = cloud.Start(); !s) ...;
//   ... cloud.grpc_port(), cloud.control_port() ...
//   cloud.Stop();
#ifndef ORVIX_TOOLS_DEVCLOUD_DEVCLOUD_H_
#define ORVIX_TOOLS_DEVCLOUD_DEVCLOUD_H_

#include <grpcpp/server.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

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
#include "scenario.h"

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

// Failures to answer instead of serving: the next `count` calls of a method get `code`.
class Faults {
 public:
  // `method` is a full path ("/pkg.Service/Method") or the bare method name.
  void Add(std::string method, grpc::StatusCode code, int count);
  // The injected failure for this call, if one is pending; it is used up.
  std::optional<grpc::StatusCode> Take(std::string_view method);

 private:
  struct Pending {
    std::string method;
    grpc::StatusCode code;
    int count;
  };
  std::mutex mu_;
  std::vector<Pending> pending_;
};

// What every service needs while handling a call.
struct Shared {
  Options options;
  Recorder recorder;
  Faults faults;
  TokenSigner signer{""};
  // Host identity key → client identifier.
  std::mutex ids_mu;
  std::map<std::string, std::string> client_ids;
  // The configuration revisions served.
  ConfigStore config;
};

// Checks "authorization: Bearer <ID token>": a token this devcloud signed that has not expired.
// Unauthenticated otherwise.
std::optional<grpc::Status> CheckBearer(const Shared& shared, const grpc::ServerContext& ctx);

// Records a call and returns the failure injected for it, if any. `request_json` is the
// request already converted to JSON.
std::optional<grpc::Status> BeginCall(Shared& shared, const grpc::ServerContext& ctx,
                                      std::string_view method, nlohmann::json request_json);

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

 private:
  void SetUpControl();

  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<httplib::Server> http_;
  std::thread http_thread_;
  int grpc_port_ = 0;
  int control_port_ = 0;
  bool stopped_ = false;
};

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_DEVCLOUD_H_
