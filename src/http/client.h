// A small HTTP client seam: one request in, one response out, ended early by the caller's
// context. The cloud metadata probes and the downloaders use it; tests serve it from loopback.
//
//   auto client = http::NewCurlClient();
//   http::Request req{.method = "GET", .url = "http://127.0.0.1:8080/x"};
//   req.headers.push_back({"Metadata", "true"});
//   auto res = client->Do(ctx, req);  // an error only when no HTTP answer arrived
//
// A response with any status (404, 500 ...) is a value; callers judge the status themselves.
// There are no retries, and redirects are followed only when the request asks.
#ifndef ORVIX_HTTP_CLIENT_H_
#define ORVIX_HTTP_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"

namespace orvix::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header with this name (compared without regard to case).
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Sent as it is; with a non-empty body and no Content-Type header none is added.
  std::string body;
  // The whole exchange, connecting included; zero leaves only the context's end.
  base::Duration timeout{0};
  // Connecting (name lookup, TCP and TLS handshakes); zero: libcurl's default of 300 s.
  base::Duration connect_timeout{0};
  // Stall detection without an overall time-out: the exchange fails with ErrTooSlow() when
  // fewer than low_speed_limit bytes per second (headers and body, either way) moved over a
  // low_speed_window, counted window by window from the start. A zero limit or window: off.
  uint64_t low_speed_limit = 0;
  base::Duration low_speed_window{0};
  // Larger response bodies are refused; zero means no limit.
  uint64_t max_body_size = 0;
  // Follows up to 10 redirects (to http and https addresses only); off by default.
  bool follow_redirects = false;
  // When set, the body is handed over piece by piece instead of being kept in the response;
  // an error from it ends the transfer and is returned.
  std::function<base::Status(std::string_view chunk)> body_sink;
};

struct Response {
  int status = 0;
  // The reason phrase of the final status line ("Not Found"); empty when none was sent.
  std::string reason;
  // In arrival order, of the final response only.
  Headers headers;
  std::string body;  // empty when the request had a body_sink

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
  bool Ok() const { return status >= 200 && status <= 299; }
  // "404 Not Found": the code and the reason phrase sent, or the standard one when none was.
  std::string StatusText() const;
};

// The standard reason phrase of a status code ("Not Found"); "" for codes without one.
std::string_view StandardReason(int status);

class Client {
 public:
  virtual ~Client() = default;
  // Sends the request and reads the whole response. Fails (as "<METHOD> <url>: <cause>") when
  // the server cannot be reached, the time-out passes, the body is too large, or the context
  // ends (its error stays in the chain).
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

struct CurlOptions {
  // nullopt: the proxy named by the usual environment variables; "": always direct; otherwise
  // the proxy URL.
  std::optional<std::string> proxy;
};

// The client on libcurl. Safe to share between tasks; each request gets its own connection.
std::unique_ptr<Client> NewCurlClient(CurlOptions options = {});

// The cause of a refused body ("response body exceeds %d bytes" in the chain); recognise it
// with Error::Is.
const base::Error& ErrBodyTooLarge();
// The cause of a stalled exchange ("transfer too slow: under %d bytes/s for %v" in the chain);
// recognise it with Error::Is.
const base::Error& ErrTooSlow();

}  // namespace orvix::http

#endif  // ORVIX_HTTP_CLIENT_H_
