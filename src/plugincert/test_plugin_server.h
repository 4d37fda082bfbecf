// Test support: a minimal in-process stand-in for the agent's local plugin server, for tests that
// run real plugin processes (the sample plugin, the Node peer) against the agent's side of the
// mutual TLS. It serves PluginsService on 127.0.0.1 with NewServerCredentials, identifies every
// caller by its client certificate, keeps one message stream per instance, records what plugins
// send, and answers the parameter and configuration calls from fixed values.
//
//   auto server = TestPluginServer::Start(plugincert::CaCertificateSingleton());
//   ... start the plugin with --port (*server)->port() and its certificates on stdin ...
//   ASSERT_TRUE((*server)->WaitConnected("acme.plugin", "i1"));
//   (*server)->SendToPlugin("acme.plugin", "i1", HealthCheckRequestMessage());
//   auto answer = (*server)->WaitReceived(IsContentType("health-check-response"));
//
// Waits are bounded in real time: they wait for other processes, and fail instead of hanging.
#ifndef ORVIX_PLUGINCERT_TEST_PLUGIN_SERVER_H_
#define ORVIX_PLUGINCERT_TEST_PLUGIN_SERVER_H_

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "orvix-client/grpc/plugins_service.grpc.pb.h"
#include "plugincert/certificates.h"
#include "vellum/vellum.h"

namespace orvix::plugincert::testing {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kDefaultWait{20000};

// One call as the server saw it: the method name and the caller's identity.
struct Call {
  std::string method;  // "GetMessages", "SendMessage", ...
  std::string plugin_id;
  std::string instance_id;
};

// What the server answers.
struct ServerOptions {
  quorvane::orvixclient::plugins::GetZoltParamsResponse zolt_params;
  std::vector<quorvane::orvixclient::plugins::SyncConfigurationResponse> configuration;
  int64_t revision = 0;
  std::string revision_hash;
  bool full = true;
};

class TestPluginServer {
 public:
  // Listens on 127.0.0.1 at a free port with the authority's server credentials.
  static base::Result<std::unique_ptr<TestPluginServer>> Start(
      const base::Result<CaCertificate>& authority, ServerOptions options = {});
  ~TestPluginServer();  // ends every stream and stops the server
  TestPluginServer(const TestPluginServer&) = delete;
  TestPluginServer& operator=(const TestPluginServer&) = delete;

  int port() const { return port_; }

  // Until the instance holds an open GetMessages stream.
  bool WaitConnected(const std::string& plugin_id, const std::string& instance_id,
                     std::chrono::milliseconds timeout = kDefaultWait);
  // Until the instance's stream has ended (or it never had one).
  bool WaitDisconnected(const std::string& plugin_id, const std::string& instance_id,
                        std::chrono::milliseconds timeout = kDefaultWait);
  // Hands the message to the instance's stream; false when no stream took it in time.
  bool SendToPlugin(const std::string& plugin_id, const std::string& instance_id,
                    const vellum::VellumMessage& message,
                    std::chrono::milliseconds timeout = kDefaultWait);
  // Ends every open stream successfully, as the agent does when it stops a sender.
  void TerminateSenders();

  // Messages received through SendMessage, with "qv-orvixclient-plugin-id" and
  // "qv-orvixclient-plugin-instance-id" added, in arrival order.
  std::vector<vellum::VellumMessage> Received() const;
  // The first received message (past or future) that satisfies the predicate.
  std::optional<vellum::VellumMessage> WaitReceived(
      const std::function<bool(const vellum::VellumMessage&)>& pred,
      std::chrono::milliseconds timeout = kDefaultWait);

  std::vector<Call> Calls() const;
  // Until `count` calls of the method by the instance have arrived.
  bool WaitCalls(const std::string& method, const std::string& plugin_id,
                 const std::string& instance_id, size_t count = 1,
                 std::chrono::milliseconds timeout = kDefaultWait);
  // Calls refused because the caller had no usable certificate identity.
  size_t Unauthenticated() const;

 private:
  class Service;
  struct Sender;
  friend class Service;
  using Key = std::pair<std::string, std::string>;

  TestPluginServer() = default;
  // Waits on cv_ under mu_ until pred or the timeout.
  template <typename Pred>
  bool WaitFor(std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  ServerOptions options_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<Key, std::shared_ptr<Sender>> senders_;
  std::vector<vellum::VellumMessage> received_;
  std::vector<Call> calls_;
  size_t unauthenticated_ = 0;
};

// Agent-originated messages with the default headers and the content type.
vellum::VellumMessage AgentMessage(const std::string& content_type, std::string payload = "");
vellum::VellumMessage HealthCheckRequestMessage();
vellum::VellumMessage ShutdownRequestMessage();
// A predicate on the "qv-vellum-content-type" header.
std::function<bool(const vellum::VellumMessage&)> IsContentType(std::string content_type);

}  // namespace orvix::plugincert::testing

#endif  // ORVIX_PLUGINCERT_TEST_PLUGIN_SERVER_H_
