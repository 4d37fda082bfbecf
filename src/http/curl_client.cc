// The libcurl client. Each request runs on its own easy handle inside its own multi handle, so
// the wait for the network can be woken at once when the caller's context ends.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "base/strings.h"
#include "http/client.h"

namespace orvix::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// State of one transfer shared with the callbacks.
struct Transfer {
  const Request* req = nullptr;
  const base::Context* ctx = nullptr;
  Response res;
  uint64_t received = 0;
  // Every byte in either direction (headers and bodies), for stall detection.
  uint64_t moved_in = 0;
  uint64_t moved_out = 0;
  uint64_t upload_now = 0;  // libcurl's upload count of the current request
  bool too_large = false;
  std::optional<base::Error> sink_error;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->received += len;
  t->moved_in += len;
  if (t->req->max_body_size > 0 && t->received > t->req->max_body_size) {
    t->too_large = true;
    return 0;  // anything short of len ends the transfer
  }
  if (t->req->body_sink) {
    if (auto s = t->req->body_sink(std::string_view(data, len)); !s) {
      t->sink_error = s.error();
      return 0;
    }
  } else {
    t->res.body.append(data, len);
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  t->moved_in += len;
  std::string_view line(data, len);
  // A status line starts a response; only the last one's headers are kept (after 100 Continue).
  if (line.starts_with("HTTP/")) {
    t->res.headers.clear();
    // "HTTP/1.1 404 Not Found": the reason is what follows the code.
    std::string_view rest = TrimSpace(line);
    size_t first = rest.find(' ');
    size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
    t->res.reason =
        second == std::string_view::npos ? "" : std::string(TrimSpace(rest.substr(second + 1)));
    return len;
  }
  line = TrimSpace(line);
  auto colon = line.find(':');
  if (line.empty() || colon == std::string_view::npos) return len;
  t->res.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                              std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // The count starts again for each request of a redirect chain.
  const auto now = static_cast<uint64_t>(std::max<curl_off_t>(ulnow, 0));
  t->moved_out += now >= t->upload_now ? now - t->upload_now : now;
  t->upload_now = now;
  return t->ctx->Done() ? 1 : 0;
}

// Fails a transfer that moves fewer than `limit` bytes per second over a whole window. Windows
// follow one another from the start; each check looks at the bytes moved since the window
// began, so one burst cannot carry a transfer through later silent windows.
class SpeedWatch {
 public:
  using Clock = std::chrono::steady_clock;

  SpeedWatch(uint64_t limit, base::Duration window)
      : limit_(limit),
        window_(std::chrono::duration_cast<std::chrono::milliseconds>(window)),
        start_(Clock::now()) {}

  bool enabled() const { return limit_ > 0 && window_.count() > 0; }

  // False when the window just ended too slow.
  bool Check(uint64_t moved) {
    if (!enabled()) return true;
    const auto now = Clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    if (elapsed < window_) return true;
    // Judged over the real elapsed time: a late wake-up asks for proportionally more bytes.
    const uint64_t needed = limit_ * static_cast<uint64_t>(elapsed.count()) / 1000;
    if (moved - moved_at_start_ < needed) return false;
    start_ = now;
    moved_at_start_ = moved;
    return true;
  }

  // How long the wait for the network may last before the next check is due.
  int WaitMs(int cap) const {
    if (!enabled()) return cap;
    auto left =
        window_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, cap));
  }

 private:
  uint64_t limit_;
  std::chrono::milliseconds window_;
  Clock::time_point start_;
  uint64_t moved_at_start_ = 0;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlClient : public Client {
 public:
  explicit CurlClient(CurlOptions options) : options_(std::move(options)) {}

  base::Result<Response> Do(const base::Context& ctx, const Request& req) override {
    auto fail = [&](const base::Error& cause) {
      return cause.Wrap(base::Sprintf("%s %q", req.method, req.url));
    };
    if (auto s = ctx.Err(); !s) return fail(s.error());

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return fail(base::Error("cannot create a libcurl handle"));
    CURL* h = easy.get();

    Transfer t;
    t.req = &req;
    t.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Larger pieces mean fewer calls into the body sink for large downloads.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (options_.proxy) curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy->c_str());
    auto set_ms = [h](CURLoption option, base::Duration d) {
      if (d <= base::Duration::zero()) return;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      curl_easy_setopt(h, option, static_cast<long>(std::max<int64_t>(ms, 1)));
    };
    set_ms(CURLOPT_TIMEOUT_MS, req.timeout);
    set_ms(CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout);
    if (req.max_body_size > 0) {
      // Refuses at once when the announced length is too large.
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body_size));
    }
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET" && req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      // Only what the caller asked for: no form content type, no 100-continue round trip.
      if (!FindHeader(req.headers, "Content-Type")) add_header("Content-Type:");
      if (!FindHeader(req.headers, "Expect")) add_header("Expect:");
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
      return fail(base::Error("cannot start the transfer"));
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    bool too_slow = false;
    SpeedWatch speed(req.low_speed_limit, req.low_speed_window);
    {
      // Wakes the wait below as soon as the context ends; destroyed before the handles.
      CURLM* m = multi.get();
      std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
      while (!finished) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
          curl_multi_remove_handle(m, h);
          return fail(base::Error(curl_multi_strerror(mc)));
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
          if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
            finished = true;
          }
        }
        if (finished) break;
        if (ctx.Done()) break;
        if (!speed.Check(t.moved_in + t.moved_out)) {
          too_slow = true;
          break;
        }
        curl_multi_poll(m, nullptr, 0, speed.WaitMs(1000), nullptr);
      }
      curl_multi_remove_handle(m, h);
    }

    if (too_slow) {
      return fail(ErrTooSlow().WrapAs(base::Sprintf("transfer too slow: under %d bytes/s for %v",
                                                    req.low_speed_limit, req.low_speed_window)));
    }
    if (!finished || (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done())) {
      auto err = ctx.Err();
      return fail(err ? base::ContextCanceled() : err.error());
    }
    if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return fail(ErrBodyTooLarge().WrapAs(
          base::Sprintf("response body exceeds %d bytes", req.max_body_size)));
    }
    if (t.sink_error) return fail(*t.sink_error);
    if (code != CURLE_OK) {
      return fail(base::Error(errbuf[0] != '\0' ? std::string(errbuf)
                                                : std::string(curl_easy_strerror(code))));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.res.status = static_cast<int>(status);
    return std::move(t.res);
  }

 private:
  CurlOptions options_;
};

}  // namespace

std::string_view StandardReason(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, why] : kReasons) {
    if (code == status) return why;
  }
  return "";
}

std::string Response::StatusText() const {
  std::string_view why = reason.empty() ? StandardReason(status) : std::string_view(reason);
  return why.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(why);
}

std::optional<std::string> FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

const base::Error& ErrBodyTooLarge() {
  static const base::Error err("response body too large");
  return err;
}

const base::Error& ErrTooSlow() {
  static const base::Error err("transfer too slow");
  return err;
}

std::unique_ptr<Client> NewCurlClient(CurlOptions options) {
  // libcurl's global set-up is not thread-safe; do it once before any client exists.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_unique<CurlClient>(std::move(options));
}

}  // namespace orvix::http
