// The local plugin server: the agent's end of the plugin API, on 127.0.0.1 under mutual TLS with
// the agent's own certificate authority.
//
// A caller is identified by its verified client certificate alone (common name: plugin id,
// subject serial number: instance id). What a plugin sends is stamped with that identity and
// handed to the agent's message relay; its configuration and health answers count for that
// identity only. Every instance that holds a GetMessages stream has a sender: a FIFO through
// which the rest of the agent delivers messages to it, one delivery done when the stream takes
// the message.
//
//   auto server = Server::NewGRPCServer({.messages = &relay, .config = ..., ...});
//   auto port = (*server)->Listen(0);                  // 127.0.0.1, a free port
//   (*server)->SendMessageToPlugin(ctx, msg, plugin, instance);
//   (*server)->Stop();                                 // no handler outlives it
#ifndef ORVIX_PLUGINSERVER_SERVER_H_
#define ORVIX_PLUGINSERVER_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "config/records.h"
#include "plugincert/certificates.h"
#include "pluginserver/senders.h"
#include "sluice/messages.h"
#include "vellum/vellum.h"

namespace orvix::pluginserver {

// The agent's identity and cloud parameters, the same for every plugin.
class AgentIdentity {
 public:
  virtual ~AgentIdentity() = default;
  virtual base::Result<std::string> AccessToken() = 0;
  virtual base::Result<std::string> IDToken() = 0;
  virtual std::string ClientID() = 0;
  virtual std::string ZOLTURL() = 0;
  // Waits until the entity identifier is known or the context ends.
  virtual base::Result<std::string> EntityID(const base::Context& ctx) = 0;
};

// The configuration delta of one instance after the given revision.
using ConfigGetter = std::function<base::Result<config::Delta>(
    const base::Context& ctx, const base::ComponentID& plugin, const base::InstanceID& instance,
    int64_t revision)>;

struct ServerOptions {
  sluice::MessageSender* messages = nullptr;  // the relay
  ConfigGetter config;
  AgentIdentity* identity = nullptr;
  InstanceChecker* instances = nullptr;
  std::string work_dir;  // for the plugins' outboxes
  // Null: the process's authority.
  const base::Result<plugincert::CaCertificate>* authority = nullptr;
  // The server's context lives on this clock; attempts wait on the caller's context's clock.
  base::Clock* clock = &base::SystemClock();
  Limits limits;
};

class Server {
 public:
  // Issues the server certificate. Fails with "generate CA certificates: %w" or
  // "create server transport option: %w".
  static base::Result<std::unique_ptr<Server>> NewGRPCServer(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on 127.0.0.1:port (0: a free port); the port bound. Fails with
  // "listen tcp 127.0.0.1:%d: %s".
  base::Result<int> Listen(int port);
  // Blocks until the server has stopped.
  void Wait();
  // Ends every stream and call and waits for their handlers.
  void Stop();

  // Delivers to the instance's stream, retrying up to 10 attempts (about 51 s of pauses).
  // Fails at once, unretried, with ResourceExhausted when too much waits for the instance.
  base::Status SendMessageToPlugin(const base::Context& ctx, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance);
  static std::shared_ptr<const Outgoing> Prepare(const vellum::VellumMessage& msg);
  base::Status SendPrepared(const base::Context& ctx, const std::shared_ptr<const Outgoing>& msg,
                            const base::ComponentID& plugin, const base::InstanceID& instance);

  // Ends the instance's stream (its process exited).
  void TerminateSender(const base::ComponentID& plugin, const base::InstanceID& instance);
  // The instances that hold a stream.
  std::map<base::ComponentID, std::vector<base::InstanceID>> ConnectedPluginInstances() const;
  // Deliveries waiting for the instance's stream to take them, and their bytes.
  std::pair<size_t, size_t> Waiting(const base::ComponentID& plugin,
                                    const base::InstanceID& instance) const;
  // Receives a value after the set of connected instances changed; changes coalesce into one
  // pending value, so a reader re-reads the set after each.
  std::shared_ptr<base::Channel<bool>> ConnectedPluginsChanged() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvix::pluginserver

#endif  // ORVIX_PLUGINSERVER_SERVER_H_
