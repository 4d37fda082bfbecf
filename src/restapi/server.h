// The local diagnostic HTTP server: read-only endpoints that show the diagnostic registry's
// entries (agent information, plugins, statistics) and, when enabled, the process's profiling
// and runtime pages.
//
//   auto server = restapi::Setup(&cfg.REST);   // nullptr when disabled
//   ...
//   server->Close();                           // at shutdown
#ifndef ORVIX_RESTAPI_SERVER_H_
#define ORVIX_RESTAPI_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/status.h"
#include "config/config.h"

namespace orvix::restapi {

struct Options {
  // Paces streams; the system clock when null.
  base::Clock* clock = nullptr;
  // Reads REST_API_HOST and REST_API_PORT.
  base::EnvLookup env = base::LookupEnv;
  // Streams served at once; one more is refused with 503.
  size_t max_streams = 4;
  // A request's line and headers must arrive within this time of its first byte (of the
  // connection, for its first request), or the connection is closed.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(5);
  // An idle keep-alive connection is closed after this time.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(5);
  // Connections served at once; more wait for a free one.
  size_t max_connections = 32;
};

// Limits of a request. Nothing here reads a body; it is taken in only to keep the connection
// usable (and for symbol lookups).
inline constexpr size_t kMaxRequestLineBytes = 8192;  // 414 beyond
inline constexpr size_t kMaxHeaderLineBytes = 8192;   // 431 beyond
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;  // 431 beyond
inline constexpr size_t kMaxBodyBytes = 64 * 1024;    // 413 beyond

class Server {
 public:
  // Starts the server the configuration asks for. Returns nullptr and no error when it is
  // disabled or has nothing to serve; an error when the configuration is missing or the address
  // cannot be listened on.
  static base::Result<std::unique_ptr<Server>> Setup(const config::REST* config,
                                                     Options options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops serving: ends streams, closes connections and waits for every server thread. Safe to
  // call more than once.
  void Close();

  // The addresses listened on, "127.0.0.1:2113" or "[::1]:2113".
  std::vector<std::string> Addresses() const;
  // The port listened on (the chosen one when configured as 0).
  int Port() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The server the configuration asks for; see Server::Setup. The returned server is the closer.
inline base::Result<std::unique_ptr<Server>> Setup(const config::REST* config,
                                                   Options options = {}) {
  return Server::Setup(config, std::move(options));
}

// True when the Host header's host is a loopback name ("localhost", "*.localhost") or address
// (127.0.0.0/8, ::1); an empty Host is accepted.
bool IsLoopbackHost(std::string_view host_header);

}  // namespace orvix::restapi

#endif  // ORVIX_RESTAPI_SERVER_H_
