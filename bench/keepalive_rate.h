// Requests per second of one GET path over keep-alive connections from a few client threads,
// for the benchmarks of HTTP servers.
#ifndef ORVIX_BENCH_KEEPALIVE_RATE_H_
#define ORVIX_BENCH_KEEPALIVE_RATE_H_

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvix::bench {

struct Rate {
  double per_second = 0;
  // An answer was missing, not 200, or (with a wanted body) a different body.
  bool wrong = false;
};

// GETs `path` with "Host: localhost" from `threads` clients for `run`.
inline Rate KeepAliveRate(int port, const std::string& path, std::chrono::milliseconds run,
                          int threads, const std::optional<std::string>& want = std::nullopt) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int64_t> done{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_tcp_nodelay(true);
      while (Clock::now() - start < run) {
        auto res = cli.Get(path, {{"Host", "localhost"}});
        if (!res || res->status != 200 || (want && res->body != *want)) wrong = true;
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& c : clients) c.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(done.load()) / secs, wrong.load()};
}

}  // namespace orvix::bench

#endif  // ORVIX_BENCH_KEEPALIVE_RATE_H_
