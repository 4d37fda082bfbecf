/*
 * Tests the libcurl client against a loopback server and against the SilentPort and BusyPort
 * addresses. The server's handlers echo what they receive, answer chosen statuses, redirect, or
 * send a body at a set pace. SetUp registers every handler before starting the server. The
 * destructor sets released_ so that handlers holding a connection open return, letting the server
 * stop. Each case sends requests through Do, then checks either the response or the wrapped
 * error's text and cause.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/test_server.h"

namespace orvix::http {
namespace {

using testing::BusyPort;
using ::testing::HasSubstr;
using testing::LoopbackServer;
using testing::SilentPort;
using namespace std::chrono_literals;

class CurlClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reflects X-Probe back as X-Seen, so the caller sees which request headers arrived.
    server_->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen", req.get_header_value("X-Probe"));
      res.set_content("hello", "text/plain");
    });
    server_->Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Method", req.method);
      // Reports whether any Content-Type reached the server; this checks that the client blanks
      // libcurl's default form content type.
      res.set_header("X-Content-Type", req.has_header("Content-Type") ? "set" : "none");
      res.set_content("got " + req.body, "text/plain");
    });
    // The number in the path becomes the status. A 302 also points at /echo, so the redirect test
    // can follow it, while the other tests see the 302 itself.
    server_->Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      if (res.status == 302) res.set_header("Location", "/echo");
      res.set_content("status body", "text/plain");
    });
    server_->Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      // The target is copied from the query unchanged, so a test can redirect to any scheme.
      res.set_header("Location", req.get_param_value("to"));
    });
    server_->Get("/loop", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // Redirects to itself, so following ends only when the client's cap of 10 redirects is
      // passed.
      res.set_header("Location", "/loop");
    });
    // 4 KiB in pieces of `piece` bytes every `gap` milliseconds, then, when `stall` is set,
    // nothing more until the test is over.
    server_->Get("/drip", [this](const httplib::Request& req, httplib::Response& res) {
      const size_t piece = std::stoul(req.get_param_value("piece"));
      const auto gap = std::chrono::milliseconds(std::stoi(req.get_param_value("gap")));
      const bool stall = req.has_param("stall");
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, piece, gap, stall](size_t offset, httplib::DataSink& sink) {
            // The provider receives the bytes sent so far. Below 4096 it sleeps gap and writes one
            // piece, so piece=10&gap=100 gives about 100 bytes/s.
            if (offset >= 4096) {
              if (!stall) {
                sink.done();
                return true;
              }
              // Returning true keeps the connection open without writing anything. Once the
              // destructor sets released_, the handler returns false and ends.
              std::this_thread::sleep_for(10ms);
              return !released_.load();
            }
            std::this_thread::sleep_for(gap);
            return sink.write(std::string(piece, 'd').data(), piece);
          });
    });
    // /big announces its 4096 bytes, so the client can refuse it from the announced length.
    // /big-chunked sends the same amount with no length, so only counting received bytes can
    // refuse it.
    server_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4096, 'x'), "text/plain");
    });
    server_->Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string piece(1024, 'y');
        for (int i = 0; i < 4; ++i) sink.write(piece.data(), piece.size());
        sink.done();
        return true;
      });
    });
    server_.Start();
  }

  // Ends the handlers that hold their connection open, so that the server can stop.
  ~CurlClientTest() override { released_ = true; }

  // An empty proxy keeps requests direct, so proxy variables on the test machine cannot divert
  // loopback traffic.
  std::unique_ptr<Client> client_ = NewCurlClient({.proxy = ""});
  base::Context ctx_ = base::Context::Background();
  // Declared before server_, so it outlives the server: members are destroyed in reverse order,
  // and the drip handler reads this flag until the server stops.
  std::atomic<bool> released_ = false;
  LoopbackServer server_;
};

TEST_F(CurlClientTest, GetSendsHeadersAndReturnsTheResponse) {
  Request req{.url = server_.URL("/echo")};
  req.headers.push_back({"X-Probe", "p1"});
  auto res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->Ok());
  EXPECT_EQ(res->body, "hello");
  // Header names are matched without regard to case.
  EXPECT_EQ(res->Header("x-seen"), "p1");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain");
  EXPECT_EQ(res->Header("X-Absent"), std::nullopt);
}

TEST_F(CurlClientTest, PutSendsTheBodyWithoutAddingAContentType) {
  // The empty body takes the body-carrying path too, because only a GET with an empty body is sent
  // as a plain GET. In both cases no Content-Type is added.
  for (const std::string body : {"", "payload"}) {
    Request req{.method = "PUT", .url = server_.URL("/echo"), .body = body};
    auto res = client_->Do(ctx_, req);
    ASSERT_TRUE(res.has_value()) << res.error().Text();
    EXPECT_EQ(res->body, "got " + body);
    EXPECT_EQ(res->Header("X-Method"), "PUT");
    EXPECT_EQ(res->Header("X-Content-Type"), "none");
  }
}

TEST_F(CurlClientTest, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  // 302 is among these statuses; without follow_redirects it comes back as it is, body included.
  for (int status : {201, 302, 404, 405, 500}) {
    auto res = client_->Do(ctx_, {.url = server_.URL("/status/" + std::to_string(status))});
    ASSERT_TRUE(res.has_value()) << status << ": " << res.error().Text();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->Ok(), status == 201) << status;
    EXPECT_EQ(res->body, "status body") << status;
  }
}

TEST_F(CurlClientTest, StatusTextCarriesTheReasonPhrase) {
  auto res = client_->Do(ctx_, {.url = server_.URL("/status/404")});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->StatusText(), "404 Not Found");
  // When no reason was sent, the standard phrase fills in. 599 has no standard phrase, so only the
  // code is shown.
  EXPECT_EQ((Response{.status = 503}).StatusText(), "503 Service Unavailable");
  EXPECT_EQ((Response{.status = 599}).StatusText(), "599");
}

TEST_F(CurlClientTest, RedirectsAreFollowedWhenAsked) {
  auto res = client_->Do(ctx_, {.url = server_.URL("/status/302"), .follow_redirects = true});
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  // The /echo handler sets X-Seen from an X-Probe this request never sent, so the header comes
  // back with an empty value.
  EXPECT_EQ(res->Header("X-Seen"), "") << "only the final response's headers are kept";
}

TEST_F(CurlClientTest, RedirectsStayWithinHttpAndEnd) {
  // The client allows only http and https, for redirects as for the first request. Each of these
  // targets therefore fails the request instead of being fetched, and the error still names the
  // first URL.
  for (const std::string to : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    Request req{.url = server_.URL("/redirect?to=" + to), .follow_redirects = true};
    auto res = client_->Do(ctx_, req);
    ASSERT_FALSE(res.has_value()) << to << " was followed";
    EXPECT_THAT(res.error().Text(), HasSubstr("GET \"" + req.url + "\": ")) << to;
  }
  auto loop = client_->Do(ctx_, {.url = server_.URL("/loop"), .follow_redirects = true});
  ASSERT_FALSE(loop.has_value());
  EXPECT_THAT(loop.error().Text(), HasSubstr("redirects"));
}

// The stall limit used below: under 1 KiB/s over 200 ms.
Request Watched(std::string url) {
  // At 1024 bytes/s over 200 ms, each window needs 1024*200/1000 = 204 bytes. A check that wakes
  // late, at 250 ms, asks for 256 bytes.
  return Request{.url = std::move(url), .low_speed_limit = 1024, .low_speed_window = 200ms};
}

TEST_F(CurlClientTest, StalledExchangesEnd) {
  SilentPort silent;
  // The slow drip moves about 20 bytes per 200 ms window, against 204 needed. The burst passes its
  // first window, but the count restarts after each passed check, so the silent second window
  // fails.
  const std::string urls[] = {
      "http://" + silent.Address() + "/",             // never answers
      server_.URL("/drip?piece=10&gap=100"),          // 100 bytes/s
      server_.URL("/drip?piece=1024&gap=1&stall=1"),  // 4 KiB at once, then nothing
  };
  for (const std::string& url : urls) {
    auto res = client_->Do(ctx_, Watched(url));
    ASSERT_FALSE(res.has_value()) << url;
    EXPECT_TRUE(res.error().Is(ErrTooSlow())) << res.error().Text();
    // The text is the method and quoted URL, followed by the limit and the window as Sprintf
    // formats them.
    EXPECT_EQ(res.error().Text(),
              "GET \"" + url + "\": transfer too slow: under 1024 bytes/s for 200ms");
  }
}

TEST_F(CurlClientTest, SlowButMovingExchangesComplete) {
  // 256 bytes every 20 ms, about 12 KiB/s: slow, but well above the limit; no overall time-out.
  auto res = client_->Do(ctx_, Watched(server_.URL("/drip?piece=256&gap=20")));
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(res->body, std::string(4096, 'd'));
}

TEST_F(CurlClientTest, BodiesOverTheLimitAreRefused) {
  for (const std::string path : {"/big", "/big-chunked"}) {
    // 1000 bytes is below the 4096-byte body. The same requests with a limit of exactly 4096
    // succeed, because only a count over the limit is refused.
    auto res = client_->Do(ctx_, {.url = server_.URL(path), .max_body_size = 1000});
    ASSERT_FALSE(res.has_value()) << path;
    EXPECT_TRUE(res.error().Is(ErrBodyTooLarge())) << res.error().Text();
    EXPECT_EQ(res.error().Text(),
              "GET \"" + server_.URL(path) + "\": response body exceeds 1000 bytes");

    auto fits = client_->Do(ctx_, {.url = server_.URL(path), .max_body_size = 4096});
    ASSERT_TRUE(fits.has_value()) << path << ": " << fits.error().Text();
    EXPECT_EQ(fits->body.size(), 4096u);
  }
}

TEST_F(CurlClientTest, BodySinkReceivesTheBody) {
  std::string streamed;
  Request req{.url = server_.URL("/big-chunked")};
  // The sink receives every piece, so the response body stays empty.
  req.body_sink = [&](std::string_view chunk) {
    streamed.append(chunk);
    return base::OkStatus();
  };
  auto res = client_->Do(ctx_, req);
  ASSERT_TRUE(res.has_value()) << res.error().Text();
  EXPECT_EQ(streamed, std::string(4096, 'y'));
  EXPECT_EQ(res->body, "");

  // A failing sink ends the transfer, and its error comes back after the method and URL.
  req.body_sink = [](std::string_view) -> base::Status { return base::Error("disk full"); };
  auto failed = client_->Do(ctx_, req);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Text(), HasSubstr(": disk full"));
}

TEST(CurlClientFailureTest, UnreachableServerIsAnError) {
  auto client = NewCurlClient({.proxy = ""});
  std::string url = "http://127.0.0.1:" + std::to_string(testing::ClosedPort()) + "/x";
  auto res = client->Do(base::Context::Background(), {.url = url});
  ASSERT_FALSE(res.has_value());
  // Whatever stops the connection, the error still starts with the method and the quoted URL.
  EXPECT_THAT(res.error().Text(), HasSubstr("GET \"" + url + "\": "));
}

TEST(CurlClientFailureTest, TimeOutEndsASilentExchange) {
  SilentPort silent;
  auto client = NewCurlClient({.proxy = ""});
  auto start = std::chrono::steady_clock::now();
  // The overall time-out covers the whole exchange, so a server that never answers is given up on
  // after about 100 ms. The 2 s bound allows for a slow machine.
  auto res = client->Do(base::Context::Background(),
                        {.url = "http://" + silent.Address() + "/", .timeout = 100ms});
  ASSERT_FALSE(res.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_THAT(res.error().Text(), HasSubstr("timed out"));
}

TEST(CurlClientFailureTest, ConnectTimeOutEndsAConnectionThatNeverCompletes) {
  BusyPort busy;
  auto client = NewCurlClient({.proxy = ""});
  const std::string url = "http://" + busy.Address() + "/";
  auto res = client->Do(base::Context::Background(), {.url = url, .connect_timeout = 100ms});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().Text(), HasSubstr("GET \"" + url + "\": "));
  // The pattern accepts the different wordings of libcurl's time-out message.
  EXPECT_THAT(res.error().Text(), ::testing::ContainsRegex("[Tt]ime(out| out|d out)"));
}

TEST(CurlClientFailureTest, EndOfTheContextStopsTheExchangeAtOnce) {
  SilentPort silent;
  auto client = NewCurlClient({.proxy = ""});
  const std::string url = "http://" + silent.Address() + "/";

  // A second thread cancels after 50 ms, while Do is waiting in a poll capped at 1000 ms. The
  // context's stop callback wakes that poll.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = client->Do(ctx, {.url = url});
  ASSERT_FALSE(res.has_value());
  // Well below libcurl's one-second progress interval: the wait is woken.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_TRUE(res.error().Is(base::ContextCanceled())) << res.error().Text();

  // A context that ends by its deadline yields DeadlineExceeded in the chain, not a cancellation.
  auto [short_ctx, c2] = base::WithTimeout(base::Context::Background(), 80ms);
  auto late = client->Do(short_ctx, {.url = url});
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(base::DeadlineExceeded())) << late.error().Text();

  // An ended context sends nothing.
  auto again = client->Do(ctx, {.url = url});
  ASSERT_FALSE(again.has_value());
  // The error holds only the prefix and the context's cause.
  EXPECT_EQ(again.error().Text(), "GET \"" + url + "\": context canceled");
}

}  // namespace
}  // namespace orvix::http
