/*
 * Serves HTTP diagnostic endpoints over TCP. It uses cpp-httplib for routing and for writing
 * responses, but reads, bounds and checks each request itself. Setup applies environment
 * overrides, and Listen binds one Listener per address and runs each accept loop on a task. Every
 * accepted socket goes to ServeConnection, which loops: ReadRequest parses and strips the body
 * framing, a RequestStream feeds the rewritten head to the library, and the library calls Handle.
 * Handle and Data reach per-request facts through the thread_local t_request. Streaming responses
 * are paced by StreamState, and one stop_source shared by all connections and streams lets Close
 * end them before joining the accept tasks.
 */
#include "restapi/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <variant>

#include "base/strings.h"
#include "diag/registry.h"
#include "log/logger.h"
#include "restapi/format.h"
#include "restapi/runtime.h"
#include "sched/task.h"

namespace orvix::restapi {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Upper bound on each single poll, so that a stop request is noticed within about this long.
constexpr auto kPollSlice = milliseconds(100);
constexpr auto kStreamInterval = std::chrono::seconds(1);
// The last request allowed on a connection is forced to close it (see ServeConnection).
constexpr size_t kMaxRequestsPerConnection = 100000;
constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr const char* kStreamType = "text/x-json-stream; charset=utf-8";
constexpr const char* kTextType = "text/plain; charset=utf-8";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char cast keeps std::tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  // An empty string is not all digits.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLoopbackAddress(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    // IPv4-mapped addresses (::ffff:127.x.y.z) count too; s6_addr[12] is the first byte of the
    // embedded IPv4 address.
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

bool LocalAddressIsLoopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return IsLoopbackAddress(ss);
}

void SocketAddress(int fd, bool local, std::string& ip, int& port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // If the call fails, ip and port keep their old values; for any other family, ip becomes empty
  // and port is unchanged.
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof(buf));
    port = ntohs(a.sin6_port);
  }
  ip = buf;
}

// What the handlers need to know about the request beyond what the HTTP library parsed. Set
// on the connection's thread for the time of one request.
struct RequestContext {
  int fd = -1;
  std::string method;  // as the client sent it
  std::string target;  // the raw request target
  std::string body;
  // Whether the connection arrived on a loopback local address; Handle then checks the Host
  // header.
  bool local_loopback = false;
  // Set when this request must be the connection's last; it decides the Connection header and ends
  // the serving loop.
  bool close_after = false;
  // Set by Data before a stream starts, so that RequestStream sends each part at once and leaves
  // failure logging to StreamState.
  bool streaming = false;
  // Ensures that at most one write failure is logged per request.
  bool write_error_logged = false;
  // Points at ServeConnection's token, which outlives every request of the connection.
  const std::stop_token* stop = nullptr;
};
// Set by ServeConnection only while the library handles a request on this thread. Handle and Data
// get only library types, so they read this; it is null at any other time.
thread_local RequestContext* t_request = nullptr;

// Sends everything or fails; never raises SIGPIPE. Gives up after `timeout` without progress
// or when the server closes.
bool SendAll(int fd, const char* data, size_t size, milliseconds timeout,
             const std::stop_token& stop) {
  size_t off = 0;
  // The deadline is reset after each send that makes progress, so a timeout of 1 s fails only
  // after a full second with no byte accepted.
  auto deadline = SteadyClock::now() + timeout;
  while (off < size) {
    // MSG_DONTWAIT keeps each send from blocking, and MSG_NOSIGNAL turns a closed peer into EPIPE
    // instead of a signal.
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      deadline = SteadyClock::now() + timeout;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (stop.stop_requested() || SteadyClock::now() >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
  }
  return true;
}

// The addresses of a connection's two ends, taken once: the HTTP library asks for them with
// every request.
struct Endpoints {
  explicit Endpoints(int fd) {
    SocketAddress(fd, false, remote_ip, remote_port);
    SocketAddress(fd, true, local_ip, local_port);
  }
  std::string remote_ip, local_ip;
  int remote_port = 0, local_port = 0;
};

// The stream the HTTP library parses one request from and writes its response to: the
// request's head comes from memory (already read, checked and stripped of body framing), the
// response goes straight to the socket. A single answer's head waits for its body so both
// leave in one write; a stream's parts go out as they come.
class RequestStream : public httplib::Stream {
 public:
  RequestStream(RequestContext& ctx, const Endpoints& ends, std::string head,
                milliseconds write_timeout)
      : ctx_(ctx), ends_(ends), head_(std::move(head)), write_timeout_(write_timeout) {}

  // Only the in-memory head is readable; once it is consumed, read returns 0, which the library
  // takes as the end of input.
  bool is_readable() const override { return pos_ < head_.size(); }
  bool is_writable() const override {
    pollfd p{ctx_.fd, POLLOUT, 0};
    // Waits up to the write timeout for room in the socket; an error or hang-up on the socket
    // counts as not writable.
    int r = ::poll(&p, 1, static_cast<int>(write_timeout_.count()));
    return r > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    // Copies as much of the remaining head as fits in the buffer.
    size_t n = std::min(size, head_.size() - pos_);
    std::memcpy(ptr, head_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // The library writes the response head first, so for a single answer that first write is held
    // back. It then goes out together with the body on the next write, or through Flush if no body
    // follows.
    if (!ctx_.streaming && !held_once_) {
      held_once_ = true;
      held_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    bool sent;
    if (!held_.empty()) {
      held_.append(ptr, size);
      sent = Send(held_.data(), held_.size());
      held_.clear();
    } else {
      sent = Send(ptr, size);
    }
    // -1 tells the library that the write failed, after which it stops sending the response.
    return sent ? static_cast<ssize_t>(size) : -1;
  }
  // Sends what is held (an answer without a body); false when that fails.
  bool Flush() {
    if (held_.empty()) return true;
    const bool sent = Send(held_.data(), held_.size());
    held_.clear();
    return sent;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.remote_ip;
    port = ends_.remote_port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = ends_.local_ip;
    port = ends_.local_port;
  }
  socket_t socket() const override { return ctx_.fd; }

 private:
  // Every write funnels through here, with the connection's write timeout and the server's stop
  // token.
  bool Send(const char* data, size_t size) {
    if (SendAll(ctx_.fd, data, size, write_timeout_, *ctx_.stop)) return true;
    // A stream logs its own failures.
    if (!ctx_.streaming && !ctx_.write_error_logged) {
      ctx_.write_error_logged = true;
      log::Logger()
          ->WithError(base::Error::FromErrno(errno, "write"))
          .Error("Writing REST response error");
    }
    return false;
  }

  RequestContext& ctx_;
  const Endpoints& ends_;
  std::string head_;
  size_t pos_ = 0;
  milliseconds write_timeout_;
  // Only the first write of a response is held back; every later write goes out at once.
  bool held_once_ = false;
  std::string held_;
};

// Runs each connection on a thread of its own, at most `max` at once; the rest wait in order.
// No thread exists while nothing is served.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  // A maximum of 0 is raised to 1, so connections are always served.
  explicit ConnectionTasks(size_t max) : max_(std::max<size_t>(max, 1)) {}

  // Each started thread is detached and counted in running_; connections beyond the maximum wait
  // in queue_ in arrival order.
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    if (running_ >= max_) {
      queue_.push_back(std::move(fn));
      return;
    }
    ++running_;
    try {
      std::thread([this, fn = std::move(fn)]() mutable { Work(std::move(fn)); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve it here rather than drop it.
      --running_;
      lock.unlock();
      // Runs on the calling accept thread, which accepts nothing more until this connection ends.
      fn();
    }
  }

  // Returns only when no worker runs and nothing waits; queued connections are served first, not
  // dropped.
  void shutdown() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
  }

 private:
  void Work(std::function<void()> fn) {
    for (;;) {
      // Each worker serves queued connections in order after its own, rather than ending and
      // starting a new thread.
      fn();
      // Releases the finished task's captures before taking the lock.
      fn = nullptr;
      std::unique_lock lock(mu_);
      if (queue_.empty()) {
        --running_;
        cv_.notify_all();
        return;  // nothing of this object is touched after the lock is released
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::deque<std::function<void()>> queue_;
};

// Outcome of ReadMore: new bytes arrived, the deadline passed, or the peer closed, an error
// occurred or the server stopped.
enum class ReadResult { kData, kTimeout, kClosed };

// One client connection's input, read ahead in a buffer of its own.
class Connection {
 public:
  Connection(int fd, const std::stop_token& stop) : fd_(fd), stop_(stop) {}

  std::string& buf() { return buf_; }

  // Returns after one recv of up to 16 KiB has been appended to buf_, so callers loop until their
  // condition is met.
  ReadResult ReadMore(SteadyClock::time_point deadline) {
    for (;;) {
      if (stop_.stop_requested()) return ReadResult::kClosed;
      auto now = SteadyClock::now();
      if (now >= deadline) return ReadResult::kTimeout;
      auto wait = std::min<SteadyClock::duration>(deadline - now, kPollSlice);
      pollfd p{fd_, POLLIN, 0};
      // Rounding up means a remaining 0.3 ms waits 1 ms, not 0, which would make the loop spin.
      int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<milliseconds>(wait).count()));
      if (r < 0 && errno != EINTR) return ReadResult::kClosed;
      if (r <= 0) continue;
      char tmp[16 * 1024];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return ReadResult::kData;
      }
      // recv returning 0 means the peer closed its sending side; that, and any other error, is
      // reported as closed.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return ReadResult::kClosed;
    }
  }

 private:
  int fd_;
  // A reference to ServeConnection's local token, which outlives this object.
  const std::stop_token& stop_;
  // May already hold the start of the next pipelined request when a request is done (ReadRequest
  // erases only what it consumed).
  std::string buf_;
};

// Writes a complete plain-text response that always closes the connection; for example, 413 gives
// the body "413 Request Entity Too Large\n". The send result is not checked because the connection
// closes next anyway.
void WriteSimple(int fd, int status, std::string_view reason, const std::stop_token& stop) {
  std::string body = base::Sprintf("%d %s\n", status, reason);
  std::string out = base::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      status, reason, kTextType, body.size(), body);
  SendAll(fd, out.data(), out.size(), milliseconds(1000), stop);
}

// Closing with unread input would reset the connection and could destroy the refusal before
// the client reads it: end the sending side, then take in what still comes for a moment.
void DrainBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Draining stops after 500 ms or 1 MiB, whichever comes first, so a client that keeps sending
  // cannot hold the thread.
  auto until = SteadyClock::now() + milliseconds(500);
  size_t total = 0;
  char tmp[16 * 1024];
  while (total < 1024 * 1024 && SteadyClock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, tmp, sizeof(tmp), 0);
    // Stops at once when the peer closes or an error occurs.
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

struct ParsedRequest {
  std::string method, target, version;
  // The request line with the method rewritten, plus the kept header lines, ending in an empty
  // line.
  std::string head;  // rewritten for the HTTP library
  bool close_after = false;
};

// Outcome of reading one request: served on, or refused with a status (0: just close).
struct Refusal {
  // Status 0 means the connection is closed without an answer, after a timeout or after the peer
  // closed.
  int status = 0;
  std::string_view reason;
};

// Body framing: a chunked body's decoded length, or whether more input is needed.
enum class ChunkState { kNeedMore, kDone, kBad, kTooLarge };

// Parses from the start of `in` on every call and rebuilds body, so the caller may retry after
// each read. wire_len is set only on kDone and counts every byte consumed, including trailers. For
// "4\r\nWiki\r\n0\r\n\r\n", body becomes "Wiki" and wire_len 14.
ChunkState ParseChunked(std::string_view in, size_t& wire_len, std::string& body) {
  size_t pos = 0;
  body.clear();
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      // A size line still without its CRLF after 1024 bytes is refused rather than waited for.
      return in.size() - pos > 1024 ? ChunkState::kBad : ChunkState::kNeedMore;
    }
    std::string_view line = in.substr(pos, eol - pos);
    // Chunk extensions after ";" are ignored.
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    line = Trim(line);
    // At most 8 hex digits keeps each chunk size within 32 bits.
    if (line.empty() || line.size() > 8) return ChunkState::kBad;
    size_t size = 0;
    for (char c : line) {
      int d = base::HexValue(c);
      if (d < 0) return ChunkState::kBad;
      size = size << 4 | static_cast<size_t>(d);
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailer fields, then an empty line.
      for (;;) {
        size_t end = in.find("\r\n", pos);
        if (end == std::string_view::npos) {
          // Trailer fields are skipped rather than kept. A trailer line still without its CRLF
          // beyond the header-line limit is refused.
          return in.size() - pos > kMaxHeaderLineBytes ? ChunkState::kBad : ChunkState::kNeedMore;
        }
        bool empty = end == pos;
        pos = end + 2;
        if (empty) {
          wire_len = pos;
          return ChunkState::kDone;
        }
      }
    }
    // The size is checked before the data arrives, so a declared oversized chunk is refused
    // without reading it.
    if (body.size() + size > kMaxBodyBytes) return ChunkState::kTooLarge;
    if (in.size() < pos + size + 2) return ChunkState::kNeedMore;
    // Each chunk's data must be followed by exactly CRLF.
    if (in.substr(pos + size, 2) != "\r\n") return ChunkState::kBad;
    body.append(in.substr(pos, size));
    pos += size + 2;
  }
}

}  // namespace

// Decides whether a Host header names a loopback destination. An empty header (as HTTP/1.0 allows)
// is accepted. "LOCALHOST:8080", "127.0.0.1." and "[::1]:80" are accepted; "::1" without brackets
// and "example.com" are refused.
bool IsLoopbackHost(std::string_view host_header) {
  std::string h = Lower(Trim(host_header));
  if (h.empty()) return true;
  if (h.front() == '[') {
    size_t end = h.find(']');
    if (end == std::string::npos) return false;
    std::string rest = h.substr(end + 1);
    // After "]", only nothing, a bare ":" or ":" followed by digits may follow.
    if (!rest.empty() && !(rest[0] == ':' && (rest.size() == 1 || AllDigits(rest.substr(1))))) {
      return false;
    }
    in6_addr a{};
    if (::inet_pton(AF_INET6, h.substr(1, end - 1).c_str(), &a) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  // The port is split off at the last colon; an empty port, as in "localhost:", is allowed.
  if (size_t colon = h.rfind(':'); colon != std::string::npos) {
    std::string port = h.substr(colon + 1);
    if (!port.empty() && !AllDigits(port)) return false;
    h.resize(colon);
  }
  // A colon left over means an unbracketed IPv6 literal, which is refused.
  if (h.find(':') != std::string::npos) return false;
  if (!h.empty() && h.back() == '.') h.pop_back();
  // A single trailing dot, the absolute form of a name, is ignored before this comparison.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr a{};
  // inet_pton accepts only dotted decimal, so forms such as "0x7f.1" are refused.
  if (::inet_pton(AF_INET, h.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

class Server::Impl {
 public:
  class Listener;
  struct StreamState;

  // Without an injected clock, streams are paced by the system clock.
  Impl(const config::REST& cfg, Options options)
      : cfg_(cfg),
        options_(std::move(options)),
        clock_(options_.clock ? options_.clock : &base::SystemClock()) {}
  // Destruction stops the listeners and joins their tasks through Close.
  ~Impl() { Close(); }

  base::Status Listen(const std::string& host, int port);
  void Close();
  std::vector<std::string> Addresses() const { return addresses_; }
  int Port() const { return port_; }

  // Serves one accepted connection until it closes; `serve` hands one request to the library.
  void ServeConnection(int fd, const std::function<bool(httplib::Stream&, bool, bool&)>& serve);

  void Handle(const httplib::Request& req, httplib::Response& res);

 private:
  std::variant<ParsedRequest, Refusal> ReadRequest(Connection& conn,
                                                   SteadyClock::time_point deadline,
                                                   RequestContext& ctx);
  void Data(const httplib::Request& req, httplib::Response& res, int category,
            std::optional<std::set<std::string>> names);
  static void NotFound(httplib::Response& res) {
    res.status = 404;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("404 page not found\n", kTextType);
  }

  // A copy, so the caller's configuration may change or go away after Setup.
  const config::REST cfg_;
  const Options options_;
  base::Clock* const clock_;
  // Shared by every connection, by the per-request stop tokens and by stream pacing; Close
  // requests stop once for all of them.
  std::stop_source stop_;
  // Count of live streams: Data raises it, and the StreamState destructor lowers it.
  std::atomic<size_t> streams_{0};

  std::vector<std::unique_ptr<Listener>> listeners_;
  // Clearing this vector joins the accept tasks, because jthread joins on destruction.
  std::vector<std::jthread> tasks_;
  std::vector<std::string> addresses_;
  int port_ = 0;
  // Makes Close idempotent and lets the destructor and an explicit Close race harmlessly.
  std::mutex close_mu_;
  bool closed_ = false;
};

class Server::Impl::Listener : public httplib::Server {
 public:
  Listener(Impl* impl, bool dual_stack) : impl_(impl) {
    // Each listener builds its own task queue, so max_connections applies per listener; a
    // "localhost" server can have two listeners.
    new_task_queue = [max = impl->options_.max_connections] { return new ConnectionTasks(max); };
    // Every request is answered here, before the library's pattern routing (and so for any
    // path it may not match); it reaches the library as GET or HEAD (see ReadRequest).
    set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
      impl->Handle(req, res);
      // Reporting Handled keeps the library from running its own routes afterwards.
      return httplib::Server::HandlerResponse::Handled;
    });
    // Only for the Keep-Alive header the library writes: connections are kept here.
    set_keep_alive_timeout(std::max<time_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(impl->options_.idle_timeout).count()));
    set_keep_alive_max_count(kMaxRequestsPerConnection);
    set_socket_options([dual_stack](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
      int domain = 0;
      socklen_t len = sizeof(domain);
      if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_INET6) {
        // Only the "::" listener of an empty host accepts IPv4 through mapped addresses; every
        // other IPv6 socket is set to IPv6-only explicitly rather than left to the system default.
        int v6only = dual_stack ? 0 : 1;
        ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
      }
    });
  }

  // Set by the accept task when its loop returns, so that Listen stops waiting for a server that
  // failed to start.
  std::atomic<bool> exited{false};

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Replaces the library's own connection loop; the library's request processing runs once for
    // each request ServeConnection reads.
    impl_->ServeConnection(sock, [this](httplib::Stream& strm, bool close, bool& closed) {
      return process_request(strm, close, closed, nullptr);
    });
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  Impl* impl_;
};

// One stream's pacing and its watch on the client. Lives as long as the response.
struct Server::Impl::StreamState {
  // The member order matters: mu, reason and stop are built before on_close. A server that is
  // already stopping runs the callback during construction, and that callback calls Stop.
  StreamState(Impl* impl, int fd, int category, Format format, Selection selection)
      : impl(impl),
        fd(fd),
        category(category),
        format(format),
        selection(std::move(selection)),
        start(impl->clock_->SteadyNow()),
        on_close(impl->stop_.get_token(), [this] { Stop("REST API server closed"); }) {}

  ~StreamState() {
    // Replacing the jthread requests stop and joins the watcher, which uses this object, before
    // any member is destroyed.
    watcher = std::jthread();
    impl->streams_.fetch_sub(1);
  }

  // Called from the watcher thread or from the server's stop callback; only the first reason is
  // kept for the log.
  void Stop(const char* why) {
    {
      std::lock_guard lock(mu);
      if (reason.empty()) reason = why;
    }
    stop.request_stop();
  }

  // The library calls this each time it wants more of the response. The first call starts the
  // watcher; each call waits, then writes one chunk.
  bool Next(httplib::DataSink& sink) {
    if (n == 0) {
      // A client that goes away is seen at once, not only at the next write.
      watcher = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) {
          // POLLRDHUP reports that the peer shut down its side; the watcher never reads from the
          // socket.
          pollfd p{fd, POLLRDHUP, 0};
          int r = ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
          if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            Stop("client closed the connection");
            return;
          }
        }
      });
    }
    ++n;
    // Chunk n is due at start + n seconds, so slow writes do not push later chunks back; for
    // example, the first chunk goes at start + 1 s and the second at start + 2 s. False means stop
    // was requested, either by Stop or by the server's stop.
    if (!impl->clock_->SleepUntil(start + n * kStreamInterval, stop.get_token())) {
      std::lock_guard lock(mu);
      log::Logger()->WithError(base::Error(reason)).Debug("Writing streaming REST canceled");
      return false;
    }
    // Only the first chunk is formatted as the first one.
    std::string chunk = FormatData(category, format, n == 1, selection);
    if (!sink.write(chunk.data(), chunk.size())) {
      log::Logger()
          ->WithError(base::Error::FromErrno(errno, "write"))
          .Debug("Writing streaming REST response error");
      return false;
    }
    return true;
  }

  Impl* impl;
  int fd;
  int category;
  Format format;
  Selection selection;
  base::SteadyTime start;
  // Number of chunks begun so far; it sets the pacing schedule.
  int64_t n = 0;
  std::mutex mu;
  std::string reason;
  std::stop_source stop;
  std::stop_callback<std::function<void()>> on_close;
  std::jthread watcher;
};

base::Status Server::Impl::Listen(const std::string& host, int port) {
  // Port 0 is allowed and means any free port.
  if (port < 0 || port > 65535) {
    return base::Error(base::Sprintf("listen tcp %s:%d: invalid port", host, port));
  }
  struct Want {
    std::string ip;
    bool required;
    bool dual_stack;
  };
  std::vector<Want> wants;
  if (host == "localhost") {
    // Loopback only, both families when the host has IPv6.
    wants = {{"127.0.0.1", true, false}, {"::1", false, false}};
  } else if (host.empty()) {
    wants = {{"::", false, true}, {"0.0.0.0", true, false}};
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // A bracketed IPv6 literal is bound without its brackets.
    wants = {{host.substr(1, host.size() - 2), true, false}};
  } else {
    wants = {{host, true, false}};
  }
  for (const auto& want : wants) {
    auto l = std::make_unique<Listener>(this, want.dual_stack);
    int bound = port_ != 0 ? port_ : port;
    // Cleared so that a failed bind without errno set is reported as EADDRNOTAVAIL instead of a
    // stale error.
    errno = 0;
    bool ok =
        bound == 0 ? (bound = l->bind_to_any_port(want.ip)) > 0 : l->bind_to_port(want.ip, bound);
    if (!ok) {
      if (!want.required) continue;
      // When a required address fails, listeners already bound are stopped and released when the
      // Impl is destroyed.
      return base::Error::FromErrno(errno ? errno : EADDRNOTAVAIL,
                                    base::Sprintf("listen tcp %s:%d", want.ip, bound));
    }
    port_ = bound;
    // IPv6 addresses are bracketed so that the port stays unambiguous, as in "[::1]:8080".
    addresses_.push_back(want.ip.find(':') != std::string::npos
                             ? base::Sprintf("[%s]:%d", want.ip, bound)
                             : base::Sprintf("%s:%d", want.ip, bound));
    listeners_.push_back(std::move(l));
    if (host.empty()) break;  // the dual-stack socket covers IPv4 too
  }
  for (auto& l : listeners_) {
    Listener* lp = l.get();
    tasks_.push_back(sched::Run(
        [this, lp] {
          // Runs this listener's accept loop until stop is called or accepting fails.
          bool ok = lp->listen_after_bind();
          lp->exited = true;
          // Exits that Close caused are expected and not logged.
          if (!stop_.stop_requested()) {
            log::Logger()
                ->WithError(base::Error(ok ? "server stopped" : "accepting connections failed"))
                .Error("REST API server exited");
          }
        },
        {sched::WithFuncName("REST server")}));
  }
  // Close must find the servers running, or their accept loops would start after it.
  auto give_up = SteadyClock::now() + std::chrono::seconds(10);
  for (auto& l : listeners_) {
    // Waiting ends when the server runs, when its loop has already exited, or after 10 seconds.
    while (!l->is_running() && !l->exited && SteadyClock::now() < give_up) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
  return {};
}

void Server::Impl::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  // Stop is requested first, so that connections and streams notice within one poll slice while
  // the accept loops are stopped.
  stop_.request_stop();
  for (auto& l : listeners_) l->stop();
  // Join before destroying the listeners, whose accept loops run on these tasks.
  tasks_.clear();  // joins
  listeners_.clear();
}

std::variant<ParsedRequest, Refusal> Server::Impl::ReadRequest(Connection& conn,
                                                               SteadyClock::time_point deadline,
                                                               RequestContext& ctx) {
  std::string& buf = conn.buf();
  // Empty lines before a request are allowed.
  size_t skip = 0;
  size_t head_end = std::string::npos;
  size_t sep_len = 0;
  for (;;) {
    while (skip < buf.size() && (buf[skip] == '\r' || buf[skip] == '\n')) ++skip;
    size_t line_end = buf.find('\n', skip);
    // The request line is limited from its first character up to and including its LF; while no LF
    // has arrived, all pending bytes count against the limit.
    if ((line_end == std::string::npos ? buf.size() - skip : line_end + 1 - skip) >
        kMaxRequestLineBytes) {
      return Refusal{414, "URI Too Long"};
    }
    if (line_end != std::string::npos) {
      // The search starts at the request line's CR, so a request with no header fields, "GET /
      // HTTP/1.1\r\n\r\n", is found. line_end is at least 1 here because skip stops before any LF.
      size_t crlf = buf.find("\r\n\r\n", line_end - 1);
      size_t lf = buf.find("\n\n", line_end);
      // Whichever empty line, CRLF or bare LF, comes first ends the head.
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        head_end = crlf;
        sep_len = 4;
      } else if (lf != std::string::npos) {
        head_end = lf;
        sep_len = 2;
      }
      if (head_end != std::string::npos) break;
      // The header block is limited from the end of the request line; a longer head is refused
      // before its end arrives.
      if (buf.size() - line_end > kMaxHeaderBytes) {
        return Refusal{431, "Request Header Fields Too Large"};
      }
    }
    switch (conn.ReadMore(deadline)) {
      case ReadResult::kData:
        continue;
      case ReadResult::kTimeout:
      case ReadResult::kClosed:
        return Refusal{};
    }
  }

  // The head excludes the blank line that ends it; the leading empty lines are not part of it
  // either.
  std::string_view head(buf.data() + skip, head_end - skip);
  std::vector<std::string_view> lines;
  for (std::string_view rest = head; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.empty()) return Refusal{400, "Bad Request"};

  ParsedRequest p;
  {
    std::string_view rl = lines[0];
    size_t a = rl.find(' ');
    size_t b = a == std::string_view::npos ? a : rl.find(' ', a + 1);
    // The request line must contain exactly two spaces, as in "GET /x HTTP/1.1".
    if (b == std::string_view::npos || rl.find(' ', b + 1) != std::string_view::npos) {
      return Refusal{400, "Bad Request"};
    }
    p.method = std::string(rl.substr(0, a));
    p.target = std::string(rl.substr(a + 1, b - a - 1));
    p.version = std::string(rl.substr(b + 1));
    if (p.method.empty() || p.target.empty() ||
        (p.version != "HTTP/1.1" && p.version != "HTTP/1.0")) {
      return Refusal{400, "Bad Request"};
    }
  }

  std::optional<size_t> content_length;
  bool chunked = false;
  bool expect_continue = false;
  bool keep_alive_token = false;
  bool close_token = false;
  size_t header_bytes = 0;
  std::string kept;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Each line counts with its line end as two bytes, whether it came with CRLF or with a bare
    // LF.
    header_bytes += line.size() + 2;
    if (line.size() + 2 > kMaxHeaderLineBytes || header_bytes > kMaxHeaderBytes) {
      return Refusal{431, "Request Header Fields Too Large"};
    }
    size_t colon = line.find(':');
    // Continuation lines (a leading space or tab), empty names and whitespace before the colon are
    // refused.
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t' ||
        Trim(line.substr(0, colon)).size() != colon) {
      return Refusal{400, "Bad Request"};
    }
    std::string name = Lower(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (name == "content-length") {
      // At most 12 digits keeps stoull far from overflow; repeated headers must agree in value.
      if (!AllDigits(value) || value.size() > 12) return Refusal{400, "Bad Request"};
      size_t len = std::stoull(std::string(value));
      if (content_length && *content_length != len) return Refusal{400, "Bad Request"};
      content_length = len;
      continue;
    }
    if (name == "transfer-encoding") {
      std::string v = Lower(value);
      // Any value ending in "chunked", such as "gzip, chunked", is taken as chunked framing.
      if (!v.ends_with("chunked")) return Refusal{400, "Bad Request"};
      chunked = true;
      // Headers that end in continue (framing and Expect) are consumed here and not passed to the
      // library.
      continue;
    }
    if (name == "expect") {
      if (Lower(value) == "100-continue") expect_continue = true;
      continue;
    }
    // Responses go out as they are: no ranges, no compression (a stream's chunks must not
    // wait in a compressor).
    if (name == "accept-encoding" || name == "range") continue;
    if (name == "connection") {
      for (std::string_view tok : base::SplitString(value, ',')) {
        std::string t = Lower(Trim(tok));
        if (t == "close") close_token = true;
        if (t == "keep-alive") keep_alive_token = true;
      }
    }
    // Every other header, Connection included, is passed on to the library unchanged.
    kept.append(line);
    kept.append("\r\n");
  }
  // Both framings at once is how requests are smuggled past proxies.
  if (chunked && content_length) return Refusal{400, "Bad Request"};
  if (content_length && *content_length > kMaxBodyBytes) {
    return Refusal{413, "Request Entity Too Large"};
  }
  // HTTP/1.0 closes by default unless keep-alive is asked for; a close token wins over keep-alive.
  p.close_after = close_token || (p.version == "HTTP/1.0" && !keep_alive_token);

  const size_t body_start = head_end + sep_len;
  const bool has_body = chunked || (content_length && *content_length > 0);
  // 100 Continue is sent only while no body byte has arrived; a client that sent its body anyway
  // gets no interim answer.
  if (has_body && expect_continue && buf.size() == body_start) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    SendAll(ctx.fd, kContinue.data(), kContinue.size(), options_.idle_timeout, *ctx.stop);
  }
  size_t wire_len = 0;
  // Each pass retries framing on all pending bytes; body reads wait up to the idle timeout each,
  // not the header deadline.
  for (;;) {
    std::string_view in(buf);
    in.remove_prefix(body_start);
    if (chunked) {
      ChunkState s = ParseChunked(in, wire_len, ctx.body);
      if (s == ChunkState::kDone) break;
      if (s == ChunkState::kBad) return Refusal{400, "Bad Request"};
      if (s == ChunkState::kTooLarge) return Refusal{413, "Request Entity Too Large"};
    } else {
      wire_len = content_length.value_or(0);
      if (in.size() >= wire_len) {
        ctx.body = std::string(in.substr(0, wire_len));
        break;
      }
    }
    if (conn.ReadMore(SteadyClock::now() + options_.idle_timeout) != ReadResult::kData) {
      return Refusal{};
    }
  }

  // The library sees a request without a body: nothing here takes one, and so no method can
  // make it wait for one or read it as the next request.
  std::string method = p.method == "HEAD" ? "HEAD" : "GET";
  p.head = method + " " + p.target + " " + p.version + "\r\n" + kept + "\r\n";
  // Only this request's bytes are removed, so a pipelined next request stays in the buffer.
  buf.erase(0, body_start + wire_len);
  return p;
}

void Server::Impl::ServeConnection(
    int fd, const std::function<bool(httplib::Stream&, bool, bool&)>& serve) {
  const std::stop_token stop = stop_.get_token();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const bool loopback = LocalAddressIsLoopback(fd);
  const Endpoints ends(fd);
  Connection conn(fd, stop);
  const auto accepted = SteadyClock::now();
  bool first = true;
  for (size_t served = 0; served < kMaxRequestsPerConnection && !stop.stop_requested(); ++served) {
    // The header deadline runs from the connection's start, then from each request's first
    // byte: a client trickling its headers cannot hold a thread.
    auto deadline = accepted + options_.header_timeout;
    if (conn.buf().empty()) {
      // Before the first request, the wait is bounded by the connection's header deadline; between
      // requests, an idle client is dropped after the idle timeout.
      auto wait = first ? deadline : SteadyClock::now() + options_.idle_timeout;
      if (conn.ReadMore(wait) != ReadResult::kData) break;
    }
    // From the second request on, the header deadline runs from the request's first byte.
    if (!first) deadline = SteadyClock::now() + options_.header_timeout;
    first = false;

    RequestContext ctx;
    ctx.fd = fd;
    ctx.local_loopback = loopback;
    ctx.stop = &stop;
    auto read = ReadRequest(conn, deadline, ctx);
    if (auto* refusal = std::get_if<Refusal>(&read)) {
      if (refusal->status != 0) {
        WriteSimple(fd, refusal->status, refusal->reason, stop);
        DrainBeforeClose(fd);
      }
      break;
    }
    auto& p = std::get<ParsedRequest>(read);
    ctx.method = p.method;
    ctx.target = p.target;
    // The request that reaches the per-connection limit is told to close the connection.
    ctx.close_after = p.close_after || served + 1 == kMaxRequestsPerConnection;
    RequestStream strm(ctx, ends, std::move(p.head), options_.idle_timeout);
    bool closed = false;
    // ctx lives in this frame, and t_request is cleared again before ctx goes out of scope.
    t_request = &ctx;
    bool ok = false;
    try {
      ok = serve(strm, ctx.close_after, closed);
    } catch (const std::exception& e) {
      log::Logger()->WithError(base::Error(e.what())).Error("REST request failed");
    }
    t_request = nullptr;
    // Sends a held head of an answer without a body; a failure ends the connection.
    if (!strm.Flush()) ok = false;
    if (!ok || closed || ctx.close_after) break;
  }
}

void Server::Impl::Data(const httplib::Request& req, httplib::Response& res, int category,
                        std::optional<std::set<std::string>> names) {
  RequestContext* ctx = t_request;
  res.set_header("Cache-Control", "no-cache");
  // A connection that will close gets no keep-alive header; with no context, keep-alive is
  // assumed.
  if (ctx == nullptr || !ctx->close_after) res.set_header("Connection", "keep-alive");
  const Format format = ParseFormat(req.get_param_value("format"));
  // Any non-empty skip_zeros value turns zero-skipping on; likewise, any non-empty stream value
  // asks for a stream.
  Selection selection{.skip_zeros = !req.get_param_value("skip_zeros").empty(),
                      .names = std::move(names)};
  if (req.get_param_value("stream").empty()) {
    res.set_content(FormatData(category, format, true, selection), kJSONType);
    return;
  }
  // Counting up before checking reserves a slot without a lock. With max_streams 2, a third caller
  // sees 2, undoes its increment and gets 503.
  if (streams_.fetch_add(1) >= options_.max_streams) {
    streams_.fetch_sub(1);
    res.status = 503;
    res.set_content(
        base::Sprintf("503 too many streams: at most %d at once\n", options_.max_streams),
        kTextType);
    return;
  }
  // Must be set before the provider's first chunk, so that RequestStream sends chunks at once
  // instead of holding the first.
  if (ctx) ctx->streaming = true;
  auto state = std::make_shared<StreamState>(this, ctx ? ctx->fd : -1, category, format,
                                             std::move(selection));
  // The provider's copy of the shared_ptr keeps StreamState alive for as long as the response
  // exists.
  res.set_chunked_content_provider(
      kStreamType, [state](size_t, httplib::DataSink& sink) { return state->Next(sink); });
}

void Server::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  RequestContext* ctx = t_request;
  // A page in a browser may reach a loopback server under a name that an attacker's DNS
  // resolves to 127.0.0.1; only loopback names are answered there.
  if (ctx != nullptr && ctx->local_loopback && !IsLoopbackHost(req.get_header_value("Host"))) {
    res.status = 403;
    res.set_content("403 Forbidden: the Host header does not name this loopback server\n",
                    kTextType);
    return;
  }
  const std::string& path = req.path;
  if (cfg_.Info) {
    // The only sub-paths of /info/orvixclient/ answered; each selects one name from the agent-info
    // category.
    static const char* const kInfoNames[] = {"sluice_connectivity", "is_registered",
                                             "registration_error", "otel_endpoint_access"};
    if (path == "/info/orvixclient") return Data(req, res, diag::kCategoryAgentInfo, {});
    if (path == "/info/plugins") return Data(req, res, diag::kCategoryPlugins, {});
    constexpr std::string_view kInfoPrefix = "/info/orvixclient/";
    if (path.starts_with(kInfoPrefix)) {
      const std::string_view rest = std::string_view(path).substr(kInfoPrefix.size());
      for (const char* name : kInfoNames) {
        if (rest == name) {
          return Data(req, res, diag::kCategoryAgentInfo, std::set<std::string>{name});
        }
      }
    }
  }
  if (cfg_.Stats && path == "/stats") return Data(req, res, diag::kCategoryStatistics, {});
  if (cfg_.PProf && path.starts_with("/debug/pprof")) {
    res.set_header("X-Content-Type-Options", "nosniff");
    if (path == "/debug/pprof") {
      // Redirects so that the index's relative links resolve under /debug/pprof/.
      res.status = 301;
      res.set_header("Location", "/debug/pprof/");
      return;
    }
    if (path == "/debug/pprof/") {
      res.set_content(ProfilingIndex(), "text/html; charset=utf-8");
      return;
    }
    if (path == "/debug/pprof/cmdline") {
      res.set_content(CommandLine(), kTextType);
      return;
    }
    if (path == "/debug/pprof/symbol") {
      // Addresses come in the query ("?0x1234+0x5678") or in a POST body.
      std::string addresses;
      if (ctx != nullptr) {
        if (size_t q = ctx->target.find('?'); q != std::string::npos) {
          addresses = ctx->target.substr(q + 1);
        }
        // A POST body replaces any addresses given in the query.
        if (ctx->method == "POST") addresses = ctx->body;
      }
      res.set_content(Symbolize(addresses), kTextType);
      return;
    }
    if (path == "/debug/pprof/profile" || path == "/debug/pprof/trace") {
      res.status = 501;
      const bool profile = path.ends_with("profile");
      res.set_content(
          base::Sprintf("%s are not available in orvixclient: it has no sampling runtime. Use "
                        "perf(1) on the agent's process instead.\n",
                        profile ? "CPU profiles" : "Execution traces"),
          kTextType);
      return;
    }
    // Any other path under the profiling prefix gets a short text 404 of its own.
    if (path.starts_with("/debug/pprof/")) {
      res.status = 404;
      res.set_content("Unknown profile\n", kTextType);
      return;
    }
  }
  if (cfg_.RuntimeStats) {
    // Both forms are served because the page's data path is absolute.
    if (path == "/debug/runtime-stats" || path == "/debug/runtime-stats/") {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(RuntimeStatsPage("/debug/runtime-stats/data"), "text/html; charset=utf-8");
      return;
    }
    if (path == "/debug/runtime-stats/data") {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(RuntimeStats().dump() + "\n", kJSONType);
      return;
    }
  }
  // Paths that are unknown, or belong to a disabled group, get the same plain 404.
  NotFound(res);
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destruction closes the server first, so listeners stop before the Impl goes.
Server::~Server() { Close(); }
void Server::Close() { impl_->Close(); }
std::vector<std::string> Server::Addresses() const { return impl_->Addresses(); }
int Server::Port() const { return impl_->Port(); }

// Returns a null Server, not an error, when the server is disabled or no endpoint group is on;
// only a missing config is an error.
base::Result<std::unique_ptr<Server>> Server::Setup(const config::REST* config, Options options) {
  if (config == nullptr) return base::Error("missing config");
  if (!config->Enable) {
    log::Logger()->Info("Internal REST API server disabled");
    return std::unique_ptr<Server>();
  }
  if (!config->Info && !config->PProf && !config->RuntimeStats && !config->Stats) {
    log::Logger()->Warn("All REST API endpoints disabled, not starting server");
    return std::unique_ptr<Server>();
  }
  std::string host = config->Host;
  int port = config->Port;
  if (auto env_host = options.env("REST_API_HOST")) {
    host = *env_host;
    log::Logger()
        ->WithField("rest_api_host", host)
        .Info("Informational REST API host overridden by REST_API_HOST env variable");
  }
  if (auto env_port = options.env("REST_API_PORT")) {
    std::string_view digits = *env_port;
    // A sign is allowed, and at most 9 digits keep stoi from overflowing. For example, "+8080"
    // gives 8080, "80a" is logged and ignored, and a negative port then fails Listen's range
    // check.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (AllDigits(digits) && digits.size() <= 9) {
      port = std::stoi(*env_port);
      log::Logger()
          ->WithField("rest_api_port", port)
          .Info("Informational REST API port overridden by REST_API_PORT env variable");
    } else {
      log::Logger()
          ->WithError(base::Error(
              base::Sprintf("parsing %s: not a decimal integer", base::Quote(*env_port))))
          .Info("Invalid value of REST_API_PORT variable, skipping");
    }
  }
  auto impl = std::make_unique<Impl>(*config, std::move(options));
  log::Logger()
      ->WithField("rest-address", base::Sprintf("%s:%d", host, port))
      .Info("Starting REST API server");
  // On a listen failure, impl is destroyed here, which closes any listener already bound.
  if (auto s = impl->Listen(host, port); !s) return s.error();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace orvix::restapi
