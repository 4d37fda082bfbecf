/*
 * Exercises the diagnostic HTTP server end to end over real loopback sockets. Fixed data providers
 * are registered once in the process-wide registry, and each test starts its own server on a port
 * the OS picks, with environment lookups that find nothing and a short header timeout. Requests go
 * either through an httplib client or as raw bytes, so that malformed and oversized requests can
 * be sent. Streaming tests pace the server with a FakeClock and read chunks on a StreamClient
 * thread. The Setup tests cover missing and disabled configuration, environment overrides, listen
 * addresses and a busy port.
 */
#include "restapi/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "diag/registry.h"
#include "log/capture.h"
#include "restapi/runtime.h"

namespace orvix::restapi {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Returns the same entries on every DataEntries call, so the expected bodies below can be written
// out literally.
class FixedProvider : public diag::DataEntryProvider {
 public:
  explicit FixedProvider(std::vector<diag::DataEntry> entries) : entries_(std::move(entries)) {}
  std::vector<diag::DataEntry> DataEntries() const override { return entries_; }

 private:
  std::vector<diag::DataEntry> entries_;
};

// The registry is process-wide: the providers are registered once for the whole test program.
void RegisterProviders() {
  // A function-local static initializer runs its lambda only once, even though every Start calls
  // RegisterProviders, because the registry outlives each server and each test.
  static bool done = [] {
    // The providers are static so that their shared_ptrs stay alive for the whole test program.
    static auto info = std::make_shared<FixedProvider>(std::vector<diag::DataEntry>{
        {"orvixclient_id", "cid-1"},
        {"access_token", "dt0c****"},
        {"is_registered", true},
        {"registration_error", ""},
        {"sluice_connectivity", "ok"},
        {"otel_endpoint_access", false},
    });
    // Two providers in the plugins category share the keys p1 and i1, and DataEndpoints expects
    // /info/plugins to merge their inner objects into one with state, status_code, status_message
    // and version.
    static auto plugins = std::make_shared<FixedProvider>(std::vector<diag::DataEntry>{
        {"p1", json{{"i1", {{"version", "1.2.3"}, {"state", "running"}}}}},
    });
    static auto health = std::make_shared<FixedProvider>(std::vector<diag::DataEntry>{
        {"p1", json{{"i1", {{"status_code", 1}, {"status_message", "fine"}}}}},
    });
    // Holds a zero, a nonzero number and a string containing a comma, to exercise skip_zeros and
    // CSV quoting.
    static auto stats = std::make_shared<FixedProvider>(std::vector<diag::DataEntry>{
        {"otel_client_messages_sent", 5},
        {"otel_client_messages_peeked", 0},
        {"note", "a,b"},
    });
    diag::RegisterDataProvider(diag::kCategoryAgentInfo, info);
    diag::RegisterDataProvider(diag::kCategoryPlugins, plugins);
    diag::RegisterDataProvider(diag::kCategoryPlugins, health);
    diag::RegisterDataProvider(diag::kCategoryStatistics, stats);
    return true;
  }();
  (void)done;
}

// Enables every endpoint group, and port 0 lets the OS choose a free port, which tests read back
// with Port().
config::REST AllOn() {
  return {.Enable = true,
          .Host = "127.0.0.1",
          .Port = 0,
          .Info = true,
          .PProf = true,
          .RuntimeStats = true,
          .Stats = true};
}

// The env lookup always returns nullopt, so REST_API_HOST or REST_API_PORT set in the test
// environment cannot move the server. The 300 ms header timeout keeps SlowHeadersAreCutOff short,
// and the 2000 ms idle timeout is below RawExchange's 3000 ms quiet wait, so the server closes a
// connection left open first.
Options NoEnv(base::Clock* clock = nullptr) {
  Options o;
  o.clock = clock;
  o.env = [](const std::string&) { return std::optional<std::string>(); };
  o.header_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::milliseconds(2000);
  return o;
}

// A Setup failure is reported through EXPECT with its error text, and the nullptr return makes the
// caller's ASSERT_TRUE end the test.
std::unique_ptr<Server> Start(config::REST cfg, Options options = NoEnv()) {
  RegisterProviders();
  auto s = Server::Setup(&cfg, std::move(options));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  if (!s) return nullptr;
  return std::move(*s);
}

// Connects over IPv4 loopback only and returns -1, with the socket closed, when the connect fails.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads until the server closes or nothing comes for `quiet`.
std::string RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(3000)) {
  // Raw sockets let these tests send bytes no HTTP client would produce, such as an unfinished
  // request line or two framings at once.
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  size_t off = 0;
  while (off < request.size()) {
    // The loop resends the rest because send may write only part of the data. MSG_NOSIGNAL turns a
    // write to a connection the server already closed, for example after a 414, into an error
    // instead of SIGPIPE.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // When nothing arrives for `quiet`, reading stops, so a response on a kept-alive connection is
    // returned after that pause.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // A return of 0 means the server closed the connection, and a negative return is a receive
    // error; both end the read.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Every case goes through one keep-alive client, which is why each response must carry Connection:
// keep-alive.
TEST(ServerTest, DataEndpoints) {
  auto server = Start(AllOn());
  ASSERT_TRUE(server);
  // All requests on one kept-alive connection.
  httplib::Client cli("127.0.0.1", server->Port());
  cli.set_keep_alive(true);
  // In these cases, format=text pads the name to 50 columns (13 characters plus 37 spaces) and
  // ends with a blank line. CSV quotes "a,b". skip_zeros=yes drops the 0 statistic, while an empty
  // skip_zeros keeps it, and false is kept even with skip_zeros=1. format=yaml still yields JSON.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/info/orvixclient",
       R"({"access_token":"dt0c****","is_registered":true,"orvixclient_id":"cid-1",)"
       R"("otel_endpoint_access":false,"registration_error":"","sluice_connectivity":"ok"})"
       "\n"},
      {"/info/orvixclient/is_registered?format=text",
       "is_registered" + std::string(37, ' ') + "true\n\n"},
      {"/info/orvixclient/sluice_connectivity?format=csv", "sluice_connectivity\nok\n"},
      {"/info/orvixclient/registration_error", "{\"registration_error\":\"\"}\n"},
      {"/info/orvixclient/otel_endpoint_access?skip_zeros=1", "{\"otel_endpoint_access\":false}\n"},
      {"/info/plugins", R"({"p1":{"i1":{"state":"running","status_code":1,"status_message":"fine",)"
                        R"("version":"1.2.3"}}})"
                        "\n"},
      {"/stats?format=csv",
       "note,otel_client_messages_peeked,otel_client_messages_sent\n\"a,b\",0,5\n"},
      {"/stats?format=csv&skip_zeros=yes", "note,otel_client_messages_sent\n\"a,b\",5\n"},
      {"/stats?format=yaml", R"({"note":"a,b","otel_client_messages_peeked":0,)"
                             R"("otel_client_messages_sent":5})"
                             "\n"},
      {"/stats?skip_zeros=", R"({"note":"a,b","otel_client_messages_peeked":0,)"
                             R"("otel_client_messages_sent":5})"
                             "\n"},
  };
  for (const auto& c : cases) {
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->body, c.want) << c.path;
    // The JSON Content-Type is expected for every format, csv and text included.
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(res->get_header_value("Connection"), "keep-alive");
  }
}

// The defaults case sets only Host and Port and expects Info to be served while statistics,
// profiling and runtime pages are not. It also expects 404 for an encoded newline, a trailing
// slash, the access_token field and a path of 8000 p's.
TEST(ServerTest, OnlyEnabledGroupsAreServed) {
  struct Case {
    std::string name;
    config::REST cfg;
    std::map<std::string, int> want;
  } cases[] = {
      {"defaults",
       {.Host = "127.0.0.1", .Port = 0},
       {{"/info/orvixclient", 200},
        {"/info/plugins", 200},
        {"/stats", 404},
        {"/debug/pprof/", 404},
        {"/debug/pprof/cmdline", 404},
        {"/debug/runtime-stats", 404},
        {"/", 404},
        {"/info", 404},
        {"/info/orvixclient/access_token", 404},
        {"/info/orvixclient/", 404},
        {"/a%0Ab", 404},
        {"/" + std::string(8000, 'p'), 404}}},
      {"stats only",
       {.Host = "127.0.0.1", .Port = 0, .Info = false, .Stats = true},
       {{"/info/orvixclient", 404}, {"/info/plugins", 404}, {"/stats", 200}}},
      {"all",
       AllOn(),
       {{"/debug/pprof/", 200},
        {"/debug/pprof/cmdline", 200},
        {"/debug/pprof/symbol", 200},
        {"/debug/pprof/profile", 501},
        {"/debug/pprof/trace", 501},
        {"/debug/pprof/heap", 404},
        {"/debug/pprof", 301},
        {"/debug/runtime-stats", 200},
        {"/debug/runtime-stats/data", 200},
        {"/debug/runtime-stats/other", 404},
        {"/nothing", 404}}},
  };
  // A new server is started for each configuration, and each one is closed when `server` goes out
  // of scope at the end of its iteration.
  for (const auto& c : cases) {
    auto server = Start(c.cfg);
    ASSERT_TRUE(server) << c.name;
    httplib::Client cli("127.0.0.1", server->Port());
    for (const auto& [path, status] : c.want) {
      auto res = cli.Get(path);
      ASSERT_TRUE(res) << c.name << " " << path;
      EXPECT_EQ(res->status, status) << c.name << " " << path;
      // A 404 under /debug/pprof/ is not checked against the plain page text that the other 404s
      // must have.
      if (status == 404 && !path.starts_with("/debug/pprof/")) {
        EXPECT_EQ(res->body, "404 page not found\n") << c.name << " " << path;
      }
    }
  }
}

// Each request ends with Connection: close, so RawExchange returns as soon as the server closes
// instead of waiting out its quiet period.
TEST(ServerTest, EveryMethodAnswersTheSame) {
  auto server = Start(AllOn());
  ASSERT_TRUE(server);
  const std::string want = RawExchange(server->Port(),
                                       "GET /stats?format=csv HTTP/1.1\r\nHost: localhost\r\n"
                                       "Connection: close\r\n\r\n");
  ASSERT_THAT(want, StartsWith("HTTP/1.1 200"));
  // The substring starts at the blank line, so the comparison covers the separator and the whole
  // body.
  const std::string body = want.substr(want.find("\r\n\r\n"));
  // One Connection header, the closing one.
  EXPECT_THAT(want, HasSubstr("Connection: close\r\n"));
  // Searching again from just past the first Connection header must find nothing, so exactly one
  // Connection header is sent.
  EXPECT_EQ(want.find("Connection: ", want.find("Connection: ") + 1), std::string::npos);
  // Each of these methods carries a 5-byte body and must get the same status and body as GET.
  for (std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "CONNECT"}) {
    std::string got = RawExchange(server->Port(), method +
                                                      " /stats?format=csv HTTP/1.1\r\nHost: "
                                                      "localhost\r\nContent-Length: 5\r\n"
                                                      "Connection: close\r\n\r\nhello");
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200")) << method;
    EXPECT_EQ(got.substr(got.find("\r\n\r\n")), body) << method;
  }
  // HEAD: the same status and headers, no body.
  std::string head = RawExchange(server->Port(),
                                 "HEAD /stats?format=csv HTTP/1.1\r\nHost: localhost\r\n"
                                 "Connection: close\r\n\r\n");
  EXPECT_THAT(head, StartsWith("HTTP/1.1 200"));
  // Only the blank-line separator follows the headers, so no body bytes are sent for HEAD.
  EXPECT_EQ(head.substr(head.find("\r\n\r\n")), "\r\n\r\n");
  // A chunked body is taken in and the connection stays usable for the next request.
  std::string two = RawExchange(server->Port(),
                                "POST /stats HTTP/1.1\r\nHost: localhost\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
                                "GET /stats?format=csv HTTP/1.1\r\nHost: localhost\r\n"
                                "Connection: close\r\n\r\n");
  // The first response starts at offset 0, and a second status line must follow it. This shows
  // that the chunked body was consumed rather than parsed as the next request.
  EXPECT_EQ(two.find("HTTP/1.1 200"), 0u);
  EXPECT_NE(two.find("HTTP/1.1 200", 5), std::string::npos) << two;
  // body.substr(4) drops the separator, leaving the CSV body that the second response must
  // contain.
  EXPECT_THAT(two, HasSubstr(body.substr(4)));
}

TEST(ServerTest, LoopbackAnswersOnlyLoopbackHostNames) {
  auto server = Start(AllOn());
  ASSERT_TRUE(server);
  struct Case {
    std::string host;
    int want;
  } cases[] = {
      {"localhost", 200},
      {"localhost:2113", 200},
      {"LOCALHOST.", 200},
      {"app.localhost", 200},
      {"127.0.0.1", 200},
      {"127.1.2.3:80", 200},
      {"[::1]", 200},
      {"[::1]:2113", 200},
      {"[::ffff:127.0.0.1]", 200},
      {"evil.example", 403},
      {"evil.example:2113", 403},
      {"localhost.evil.example", 403},
      {"10.0.0.1", 403},
      {"[::2]", 403},
      {"127.0.0.1.nip.io", 403},
      {"localhost:x", 403},
      {"[::1", 403},
  };
  httplib::Client cli("127.0.0.1", server->Port());
  for (const auto& c : cases) {
    auto res = cli.Get("/info/orvixclient", {{"Host", c.host}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.want) << c.host;
    // A refusal's body is expected to mention the Host header, so the client can tell why it was
    // turned away.
    if (c.want == 403) {
      EXPECT_THAT(res->body, HasSubstr("Host")) << c.host;
    }
  }
  // An empty Host is checked through the function directly, since the httplib client always sends
  // a Host header.
  EXPECT_TRUE(IsLoopbackHost(""));
}

TEST(ServerTest, RequestLimits) {
  auto server = Start(AllOn());
  ASSERT_TRUE(server);
  const int port = server->Port();
  // "GET " (4) plus the 8009-byte target plus " HTTP/1.1" (9) makes 8022 bytes, which is within
  // the 8192-byte request-line limit. The same line with 9000 a's is 9022 bytes and gets a 414,
  // even before its line ends.
  const std::string ok_target = "/stats?x=" + std::string(8000, 'a');
  struct Case {
    std::string name;
    std::string request;
    std::string want_prefix;
  } cases[] = {
      {"long request line", "GET /stats?x=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414"},
      {"long request line, no end yet", "GET /stats?x=" + std::string(9000, 'a'), "HTTP/1.1 414"},
      {"request line just within", "GET " + ok_target + " HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      {"long header line", "GET /stats HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"many headers",
       [] {
         // Each header line is 708 or 709 bytes, under the 8192-byte line limit, but 100 of them
         // total 70890 bytes, over the 64 KiB header limit, so the answer is 431.
         std::string r = "GET /stats HTTP/1.1\r\n";
         for (int i = 0; i < 100; ++i)
           r += "X-H" + std::to_string(i) + ": " + std::string(700, 'c') + "\r\n";
         return r + "\r\n";
       }(),
       "HTTP/1.1 431"},
      {"announced body too large",
       "POST /stats HTTP/1.1\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'd'),
       "HTTP/1.1 413"},
      {"body at the limit",
       "POST /stats HTTP/1.1\r\nConnection: close\r\nContent-Length: 65536\r\n\r\n" +
           std::string(65536, 'd'),
       "HTTP/1.1 200"},
      {"chunked body too large",
       "POST /stats HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
           std::string(65537, 'e') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"both framings",
       "POST /stats HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400"},
      {"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400"},
  };
  // In the other cases, "X-Big: " plus 9000 b's is 9007 bytes, over the line limit. A body of
  // 65537 bytes, or a chunk of 0x10001 bytes, exceeds 64 KiB, while exactly 65536 bytes is still
  // accepted.
  for (const auto& c : cases) {
    EXPECT_THAT(RawExchange(port, c.request), StartsWith(c.want_prefix)) << c.name;
  }
}

// The 300 ms header deadline counts from the first byte, so trickling one header byte every 50 ms
// must not extend it.
TEST(ServerTest, SlowHeadersAreCutOff) {
  auto server = Start(AllOn());  // 300 ms for the headers
  ASSERT_TRUE(server);
  int fd = Connect(server->Port());
  ASSERT_GE(fd, 0);
  ASSERT_GT(::send(fd, "GET /stats HTTP/1.1\r\n", 21, MSG_NOSIGNAL), 0);
  // Trickle a header byte now and then, never finishing.
  std::string got;
  bool closed = false;
  // This tries for at most about 5 seconds (100 polls of 50 ms) before giving up on seeing the
  // close.
  for (int i = 0; i < 100 && !closed; ++i) {
    ::send(fd, "X", 1, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0)
        closed = true;
      else
        got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  // The connection must be closed without any response bytes being sent.
  EXPECT_EQ(got, "");
}

// Reads a stream's chunks on a thread of its own.
class StreamClient {
 public:
  // The response handler records the status and Content-Type before any chunk arrives. The content
  // receiver stores each chunk and returns false after stop_after chunks, which makes httplib
  // cancel the request and drop the connection.
  StreamClient(int port, std::string path, int stop_after)
      : thread_([this, port, path, stop_after] {
          httplib::Client cli("127.0.0.1", port);
          auto res = cli.Get(
              path,
              [&](const httplib::Response& r) {
                std::lock_guard lock(mu_);
                status_ = r.status;
                content_type_ = r.get_header_value("Content-Type");
                cv_.notify_all();
                return true;
              },
              [&](const char* data, size_t len) {
                std::lock_guard lock(mu_);
                chunks_.emplace_back(data, len);
                cv_.notify_all();
                return static_cast<int>(chunks_.size()) < stop_after;
              });
          // This runs whether the request finished, was canceled or failed, and setting done_
          // wakes WaitDone.
          std::lock_guard lock(mu_);
          if (res) status_ = res->status, body_ = res->body;
          done_ = true;
          cv_.notify_all();
        }) {}
  // Joining blocks until the request ends, so a stream must be stopped by stop_after or by closing
  // the server before the client is destroyed.
  ~StreamClient() { thread_.join(); }

  // The 10-second bound makes a missing chunk fail the test instead of hanging it.
  bool WaitChunks(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return chunks_.size() >= n; });
  }
  bool WaitDone() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done_; });
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  int status_ = 0;
  std::string content_type_;
  std::string body_;
  bool done_ = false;
  std::thread thread_;
};

// BlockUntilWaiters makes sure the stream is already waiting on the fake clock before time is
// advanced, so the advances cannot race the server.
TEST(ServerTest, StreamChunksComeEverySecondWithOneCSVHeader) {
  base::FakeClock clock;
  auto server = Start(AllOn(), NoEnv(&clock));
  ASSERT_TRUE(server);
  log::LogCapture capture;
  {
    StreamClient client(server->Port(), "/stats?format=csv&stream=1", 2);
    // The first chunk waits for a second to pass.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_TRUE(client.chunks().empty());
    // At 999 ms no chunk may exist yet, and the one extra millisecond releases the first chunk.
    clock.Advance(std::chrono::milliseconds(999));
    EXPECT_TRUE(client.chunks().empty());
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(client.WaitChunks(1));
    EXPECT_EQ(client.content_type(), "text/x-json-stream; charset=utf-8");
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(client.WaitChunks(2));
    // Only the first chunk carries the CSV header line, and later ticks send just the row.
    EXPECT_EQ(client.chunks(),
              (std::vector<std::string>{
                  "note,otel_client_messages_peeked,otel_client_messages_sent\n\"a,b\",0,5\n",
                  "\"a,b\",0,5\n"}));
    ASSERT_TRUE(client.WaitDone());
  }
  // The client went away: the stream ends without another tick and frees its place.
  for (int i = 0; i < 100 && !capture.Contains("Writing streaming REST canceled"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(capture.Contains("Writing streaming REST canceled")) << capture.Text();
}

// Each client's stop_after of 1000 keeps it reading, so all four hold stream slots until the
// server closes.
TEST(ServerTest, AtMostFourStreams) {
  base::FakeClock clock;
  auto server = Start(AllOn(), NoEnv(&clock));
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(
        std::make_unique<StreamClient>(server->Port(), "/info/plugins?stream=1", 1000));
  }
  // Waiting for four clock waiters makes sure every slot is taken before the fifth stream is
  // tried, which must get 503.
  ASSERT_TRUE(clock.BlockUntilWaiters(4));
  httplib::Client cli("127.0.0.1", server->Port());
  auto res = cli.Get("/stats?stream=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  // Plain answers are still served.
  auto plain = cli.Get("/stats");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  // One second of fake time gives each waiting stream its first chunk, which shows that all four
  // were being served.
  clock.Advance(std::chrono::seconds(1));
  for (auto& c : clients) ASSERT_TRUE(c->WaitChunks(1));
  // Closing the server ends the streams.
  server->Close();
  for (auto& c : clients) EXPECT_TRUE(c->WaitDone());
}

TEST(ServerTest, ProfilingAndRuntimePages) {
  auto server = Start(AllOn());
  ASSERT_TRUE(server);
  httplib::Client cli("127.0.0.1", server->Port());

  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  for (const char* name : {"cmdline", "profile", "symbol", "trace"}) {
    EXPECT_THAT(index->body, HasSubstr(std::string("href='") + name + "'"));
  }

  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The served command line lacks the trailing NUL that /proc/self/cmdline ends with, so it is
  // dropped here before comparing.
  cmdline.pop_back();
  auto cl = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->body, cmdline);

  char addr[32];
  // The address is formatted with %p, and the reply is expected to echo it in that same form next
  // to the demangled function name.
  std::snprintf(addr, sizeof(addr), "%p", reinterpret_cast<void*>(&ProfilingIndex));
  // The POST body joins addresses with '+'. Only the real address is expected to appear with a
  // name, and "+0x1" and "zz" are sent alongside it.
  auto sym = cli.Post("/debug/pprof/symbol", std::string(addr) + "+0x1+zz", "text/plain");
  ASSERT_TRUE(sym);
  EXPECT_THAT(sym->body, StartsWith("num_symbols: 1\n"));
  EXPECT_THAT(sym->body, HasSubstr(std::string(addr) + " orvix::restapi::ProfilingIndex"));
  auto sym_get = cli.Get(std::string("/debug/pprof/symbol?") + addr);
  ASSERT_TRUE(sym_get);
  EXPECT_EQ(sym_get->body, sym->body);
  // With no addresses given, the reply is only the count line.
  auto count = cli.Get("/debug/pprof/symbol");
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, "num_symbols: 1\n");

  // CPU profiling is answered with 501 and a "not available" message.
  auto profile = cli.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 501);
  EXPECT_THAT(profile->body, HasSubstr("not available"));

  auto page = cli.Get("/debug/runtime-stats");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, HasSubstr("/debug/runtime-stats/data"));
  auto data = cli.Get("/debug/runtime-stats/data");
  ASSERT_TRUE(data);
  json stats = json::parse(data->body);
  EXPECT_GT(stats["rss_bytes"].get<int64_t>(), 0);
  // Expects more than one thread, since the process's thread count is asked for while the server
  // is running.
  EXPECT_GT(stats["threads"].get<int64_t>(), 1);
  EXPECT_GT(stats["open_descriptors"].get<int64_t>(), 0);
  EXPECT_TRUE(stats["heap"].contains("in_use_bytes"));
}

// A null config is the only error case here. A disabled server and one with every group off both
// return nullptr without an error, and they differ in their log message and level.
TEST(SetupTest, DisabledAndMissing) {
  log::LogCapture capture;
  auto missing = restapi::Setup(nullptr, NoEnv());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "missing config");

  config::REST off{.Enable = false};
  auto disabled = restapi::Setup(&off, NoEnv());
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, nullptr);
  EXPECT_TRUE(capture.Contains("Internal REST API server disabled"));

  config::REST nothing{.Enable = true, .Info = false};
  auto empty = Server::Setup(&nothing, NoEnv());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);
  EXPECT_TRUE(capture.Contains("All REST API endpoints disabled, not starting server"));
  EXPECT_TRUE(capture.Contains("level=warning")) << capture.Text();
}

TEST(SetupTest, EnvironmentOverrides) {
  log::LogCapture capture;
  std::map<std::string, std::string> env;
  Options options = NoEnv();
  // The lambda captures env by reference, so each reassignment of env below changes what the next
  // Setup sees.
  options.env = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  // Not a number: the configured port stays.
  env = {{"REST_API_PORT", "21x3"}};
  config::REST cfg{.Host = "127.0.0.1", .Port = 0};
  auto s = Server::Setup(&cfg, options);
  ASSERT_TRUE(s && *s);
  EXPECT_NE((*s)->Port(), 0);
  EXPECT_TRUE(capture.Contains("Invalid value of REST_API_PORT variable, skipping"));
  // The port just released by Close is reused below as a port known to be free.
  const int free_port = (*s)->Port();
  (*s)->Close();

  // A number replaces the port.
  env = {{"REST_API_PORT", std::to_string(free_port)}};
  cfg.Port = 1;  // never bindable here
  // Setup succeeds only if the environment port replaces the configured port 1.
  auto p = Server::Setup(&cfg, options);
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().Text());
  EXPECT_EQ((*p)->Port(), free_port);
  EXPECT_TRUE(capture.Contains("rest_api_port=" + std::to_string(free_port)));
  (*p)->Close();

  // An empty host listens on every interface.
  env = {{"REST_API_HOST", ""}};
  cfg.Port = 0;
  cfg.Host = "localhost";
  auto any = Server::Setup(&cfg, options);
  ASSERT_TRUE(any && *any);
  ASSERT_EQ((*any)->Addresses().size(), 1u);
  EXPECT_THAT((*any)->Addresses()[0],
              ::testing::AnyOf(StartsWith("[::]:"), StartsWith("0.0.0.0:")));
  EXPECT_TRUE(
      capture.Contains("Informational REST API host overridden by REST_API_HOST env "
                       "variable"));
}

// "localhost" must give the IPv4 loopback first and, when the machine has IPv6, [::1] second, both
// on the same port.
TEST(SetupTest, LocalhostListensOnLoopbackOnly) {
  config::REST cfg{.Host = "localhost", .Port = 0};
  auto s = Start(cfg);
  ASSERT_TRUE(s);
  auto addresses = s->Addresses();
  ASSERT_GE(addresses.size(), 1u);
  EXPECT_EQ(addresses[0], "127.0.0.1:" + std::to_string(s->Port()));
  if (addresses.size() > 1) {
    EXPECT_EQ(addresses[1], "[::1]:" + std::to_string(s->Port()));
  }
  httplib::Client cli("127.0.0.1", s->Port());
  auto res = cli.Get("/info/orvixclient");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Binding the port that the first server holds must fail, with an error message in the form
// "listen tcp host:port".
TEST(SetupTest, BusyPortIsAnError) {
  auto first = Start(AllOn());
  ASSERT_TRUE(first);
  config::REST cfg = AllOn();
  cfg.Port = first->Port();
  auto second = Server::Setup(&cfg, NoEnv());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), HasSubstr("listen tcp 127.0.0.1:"));
}

}  // namespace
}  // namespace orvix::restapi
