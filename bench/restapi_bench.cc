// Requests per second of the diagnostic REST endpoints against a bare HTTP server of the same
// library sending the same bytes, measured side by side in one run: keep-alive connections, two
// client threads, 20 synthetic plugin instances in the registry (the plugin runtime's and health
// store's entries in their shape). Prints one line per endpoint with the ratio (goals: ratio
// >= 0.5 and >= 2000 requests/s).
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diag/registry.h"
#include "keepalive_rate.h"
#include "proc_stats.h"
#include "log/logger.h"
#include "restapi/format.h"
#include "restapi/server.h"

namespace {

using nlohmann::json;
// Each endpoint is measured twice for this long, once per server, so the five cases put about 20
// seconds of load on the two servers.
constexpr auto kRunTime = std::chrono::seconds(2);
constexpr int kClientThreads = 2;

// Gives the diagnostics registry a fixed list of entries. DataEntries returns a copy of that list
// on each call, so every request formats the same data the bare server's bodies were built from.
class Provider : public orvix::diag::DataEntryProvider {
 public:
  explicit Provider(std::vector<orvix::diag::DataEntry> e) : entries_(std::move(e)) {}
  std::vector<orvix::diag::DataEntry> DataEntries() const override { return entries_; }

 private:
  std::vector<orvix::diag::DataEntry> entries_;
};

// Registers four providers under their categories and returns them. main holds the returned vector
// for the whole run.
std::vector<std::shared_ptr<Provider>> RegisterSyntheticProviders() {
  std::vector<orvix::diag::DataEntry> info = {
      {"orvixclient_id", "3f1c9a6e-54d2-4e8b-9a57-0c1d2e3f4a5b"},
      {"access_token", "dt0c01.ABCD****"},
      {"entity_id", "HOST-0123456789ABCDEF"},
      {"is_registered", true},
      {"registration_error", ""},
      {"version", "1.4.2"},
      {"sluice_connectivity", "ok"},
      {"otel_endpoint_access", true},
  };
  std::vector<orvix::diag::DataEntry> runtime, health;
  // Twenty instances are spread over five plugin names by i % 5. For example, plugin 0 gets
  // instances 0, 5, 10 and 15, so each name appears four times per list, each time with its own
  // instance key.
  for (int i = 0; i < 20; ++i) {
    std::string plugin = "quorvane.sample-plugin-" + std::to_string(i % 5);
    std::string instance = "instance-" + std::to_string(i);
    runtime.push_back(
        {plugin,
         json{{instance, {{"version", "1.0." + std::to_string(i)}, {"state", "running"}}}}});
    health.push_back({plugin, json{{instance,
                                    {{"status_code", 1},
                                     {"status_message", "healthy"},
                                     {"status_updated_at", "2026-12-15T20:00:00Z"},
                                     {"status_since", "2026-12-15T19:00:00Z"}}}}});
  }
  std::vector<orvix::diag::DataEntry> stats;
  for (const char* n :
       {"enqueuing", "enqueued", "peeking", "peeked", "dequeuing", "dequeued", "sending", "sent"}) {
    // Eight counters named otel_client_messages_<stage>, all holding 12345.
    stats.push_back({std::string("otel_client_messages_") + n, int64_t{12345}});
  }
  std::vector<std::shared_ptr<Provider>> keep = {
      std::make_shared<Provider>(info), std::make_shared<Provider>(runtime),
      std::make_shared<Provider>(health), std::make_shared<Provider>(stats)};
  orvix::diag::RegisterDataProvider(orvix::diag::kCategoryAgentInfo, keep[0]);
  orvix::diag::RegisterDataProvider(orvix::diag::kCategoryPlugins, keep[1]);
  // Runtime and health both register under the plugins category, so /info/plugins is formatted
  // from entries of both providers.
  orvix::diag::RegisterDataProvider(orvix::diag::kCategoryPlugins, keep[2]);
  orvix::diag::RegisterDataProvider(orvix::diag::kCategoryStatistics, keep[3]);
  return keep;
}
}  // namespace

int main() {
  orvix::log::Logger()->SetLevel(orvix::log::Level::kError);
  auto providers = RegisterSyntheticProviders();

  // The port the benchmark measures is read back from the server through Port(), not from cfg.
  orvix::config::REST cfg{.Host = "127.0.0.1", .Port = 0, .Stats = true};
  orvix::restapi::Options options;
  // The env lookup answers no value for every name, so host variables reach the server through
  // neither option.
  options.env = [](const std::string&) { return std::optional<std::string>(); };
  // RSS and thread count are read before Setup and again after the 500 ms pause, so the printed
  // deltas are the idle server's own cost.
  const int64_t rss_before = orvix::bench::ProcValue("self", "VmRSS");
  const int64_t threads_before = orvix::bench::ProcValue("self", "Threads");
  auto server = orvix::restapi::Server::Setup(&cfg, options);
  // Setup fails in two ways: an error, whose text is printed, or an empty server, which is printed
  // as "disabled".
  if (!server || !*server) {
    std::fprintf(stderr, "REST server did not start: %s\n",
                 server ? "disabled" : server.error().Text().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("idle server: +%lld KiB VmRSS, +%lld threads\n",
              static_cast<long long>(orvix::bench::ProcValue("self", "VmRSS") - rss_before),
              static_cast<long long>(orvix::bench::ProcValue("self", "Threads") - threads_before));

  struct Case {
    std::string path;
    int category;
    orvix::restapi::Format format;
  } cases[] = {
      {"/info/orvixclient", orvix::diag::kCategoryAgentInfo, orvix::restapi::Format::kJSON},
      {"/info/plugins", orvix::diag::kCategoryPlugins, orvix::restapi::Format::kJSON},
      {"/stats", orvix::diag::kCategoryStatistics, orvix::restapi::Format::kJSON},
      {"/stats?format=csv", orvix::diag::kCategoryStatistics, orvix::restapi::Format::kCSV},
      {"/stats?format=text", orvix::diag::kCategoryStatistics, orvix::restapi::Format::kText},
  };

  // The bare server answers each path with the bytes the REST server gives, precomputed.
  httplib::Server bare;
  bare.set_keep_alive_max_count(1'000'000);
  bare.set_tcp_nodelay(true);
  std::map<std::string, std::string> bodies;
  for (const auto& c : cases) {
    // Each body is formatted once with the same FormatData, keyed by the full path including its
    // query. The bodies serve both as the bare server's answers and as the answer every
    // measurement expects.
    bodies[c.path] = orvix::restapi::FormatData(c.category, c.format, true, {});
  }
  bare.Get(".*", [&bodies](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.path;
    // The key is rebuilt from the path plus the format parameter, so "/stats?format=csv" finds its
    // own body. A path with no entry gets an empty body.
    if (req.has_param("format")) key += "?format=" + req.get_param_value("format");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Connection", "keep-alive");
    res.set_content(bodies[key], "application/json; charset=utf-8");
  });
  // Binding first gives the port at once. The loop below waits for is_running so the first
  // measurement cannot start before the listener does.
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("%-24s %12s %12s %7s\n", "endpoint", "rest req/s", "bare req/s", "ratio");
  bool ok = true;
  for (const auto& c : cases) {
    const std::string& want = bodies[c.path];
    auto measure = [&](int port) {
      // A mismatch with the expected body is only reported on stderr. It does not change ok.
      auto rate = orvix::bench::KeepAliveRate(port, c.path, kRunTime, kClientThreads, want);
      if (rate.wrong)
        std::fprintf(stderr, "unexpected answer on %s (port %d)\n", c.path.c_str(), port);
      return rate.per_second;
    };
    double rest = measure((*server)->Port());
    double plain = measure(bare_port);
    // For example, REST at 3000 req/s against bare at 5000 gives 0.60 and passes. REST at 1800
    // fails the 2000 floor even at a ratio of 0.9.
    double ratio = rest / plain;
    std::printf("%-24s %12.0f %12.0f %7.2f%s\n", c.path.c_str(), rest, plain, ratio,
                ratio >= 0.5 && rest >= 2000 ? "" : "  (below goal)");
    // Any case below goal makes main return 2, which is distinct from the 1 returned when the REST
    // server did not start.
    ok = ok && ratio >= 0.5 && rest >= 2000;
  }
  // stop ends listen_after_bind so the thread can be joined before the REST server closes.
  bare.stop();
  bare_thread.join();
  (*server)->Close();
  return ok ? 0 : 2;
}
