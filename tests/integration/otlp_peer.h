// Telemetry sent through the OpenTelemetry JS SDKs (tests/peers/otlp-send.mjs, which reports
// each export and its result) and what orvix-devcloud's OTLP sink holds, side by side, so that a
// test can compare every acknowledged item with what arrived.
#ifndef ORVIX_TESTS_INTEGRATION_OTLP_PEER_H_
#define ORVIX_TESTS_INTEGRATION_OTLP_PEER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "otel/otlp.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix::testing {

// The SDK packages otlp-send.mjs needs.
inline ::testing::AssertionResult OtlpPeersAvailable() {
  return NodePeersAvailable(
      {"@opentelemetry/exporter-trace-otlp-grpc", "@opentelemetry/exporter-metrics-otlp-grpc",
       "@opentelemetry/exporter-logs-otlp-grpc", "@opentelemetry/sdk-trace-base",
       "@opentelemetry/sdk-metrics", "@opentelemetry/sdk-logs"});
}

// What otlp-send.mjs reported for one signal.
struct OtlpSent {
  int64_t items = 0;               // in exports the exporter saw succeed
  int64_t exports = 0;             // successful exports
  int64_t failed_items = 0;        // in exports that failed
  std::vector<std::string> names;  // span names and log bodies of the successful exports
  std::map<std::string, std::string> resource;
};

// Runs otlp-send.mjs (gzip on) against 127.0.0.1:`port` in `dir`; what it reported, per signal
// label ("traces", "metrics", "logs").
inline std::map<std::string, OtlpSent> SendOtlp(int port, const std::string& signal, int count,
                                                const std::string& prefix,
                                                const std::map<std::string, std::string>& resource,
                                                const std::string& dir) {
  auto node = core::LookPath("node");
  EXPECT_TRUE(node.has_value());
  std::vector<std::string> args = {std::string(kPeerDir) + "/otlp-send.mjs",
                                   "--endpoint",
                                   "127.0.0.1:" + std::to_string(port),
                                   "--signal",
                                   signal,
                                   "--count",
                                   std::to_string(count),
                                   "--prefix",
                                   prefix,
                                   "--gzip"};
  for (const auto& [k, v] : resource) {
    args.push_back("--resource");
    args.push_back(k + "=" + v);
  }
  auto outcome = RunProgram(node.value_or("node"), args, dir);
  EXPECT_EQ(outcome.code, 0) << outcome.out << outcome.err;
  std::map<std::string, OtlpSent> sent;
  std::istringstream in(outcome.out);
  bool done = false;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j["event"] == "done") done = true;
    if (j["event"] != "export") continue;
    OtlpSent& s = sent[j["signal"].get<std::string>()];
    if (j["code"] != 0) {
      s.failed_items += j["items"].get<int64_t>();
      continue;
    }
    s.items += j["items"].get<int64_t>();
    ++s.exports;
    if (j["signal"] != "metrics") {
      for (const auto& n : j["names"]) s.names.push_back(n.get<std::string>());
    }
    for (const auto& [k, v] : j["resource"].items()) s.resource[k] = v.get<std::string>();
  }
  EXPECT_TRUE(done) << outcome.out << outcome.err;
  return sent;
}

// A resource's attributes (string values as they are, others as JSON text); `entity_ids` counts
// the entity identifier attributes among them.
inline std::map<std::string, std::string> OtlpAttributes(const nlohmann::json& attrs,
                                                         int* entity_ids = nullptr) {
  std::map<std::string, std::string> out;
  for (const auto& a : attrs) {
    const std::string key = a.value("key", "");
    if (key == otel::kEntityIDAttribute && entity_ids != nullptr) ++*entity_ids;
    const auto& v = a["value"];
    out[key] = v.contains("stringValue") ? v["stringValue"].get<std::string>() : v.dump();
  }
  return out;
}

// The sink's requests of one signal (OTLP JSON, as listed at /otlp/received).
inline nlohmann::json OtlpReceived(const DevCloudProcess& cloud, const std::string& signal) {
  auto res = cloud.Control().Get("/otlp/received?signal=" + signal);
  EXPECT_TRUE(res && res->status == 200) << signal;
  if (!res || res->status != 200) return nlohmann::json::array();
  return nlohmann::json::parse(res->body, nullptr, false);
}

// The items of one resource entry: spans, log records or metric data points.
inline int64_t OtlpEntryItems(const nlohmann::json& entry) {
  int64_t n = 0;
  for (const auto& scope : entry.value("scopeSpans", nlohmann::json::array())) {
    n += static_cast<int64_t>(scope.value("spans", nlohmann::json::array()).size());
  }
  for (const auto& scope : entry.value("scopeLogs", nlohmann::json::array())) {
    n += static_cast<int64_t>(scope.value("logRecords", nlohmann::json::array()).size());
  }
  for (const auto& scope : entry.value("scopeMetrics", nlohmann::json::array())) {
    for (const auto& m : scope.value("metrics", nlohmann::json::array())) {
      for (const char* kind : {"gauge", "sum", "histogram", "exponentialHistogram", "summary"}) {
        if (m.contains(kind)) {
          n += static_cast<int64_t>(m[kind].value("dataPoints", nlohmann::json::array()).size());
        }
      }
    }
  }
  return n;
}

// What the sink holds of one signal, over the resource entries `keep` accepts (all by default).
struct OtlpKept {
  int64_t items = 0;
  std::vector<std::string> names;  // span names and log bodies
  std::vector<std::map<std::string, std::string>> resources;
  std::vector<int> entity_ids;  // per resource, how many entity identifier attributes it has
  std::vector<std::string> authorizations;  // per request
};

inline OtlpKept KeptOtlp(
    const DevCloudProcess& cloud, const std::string& signal,
    const std::function<bool(const std::map<std::string, std::string>&)>& keep = nullptr) {
  OtlpKept k;
  const char* entries = signal == "traces" ? "resourceSpans"
                        : signal == "logs" ? "resourceLogs"
                                           : "resourceMetrics";
  for (const auto& r : OtlpReceived(cloud, signal)) {
    k.authorizations.push_back(r["metadata"].value("authorization", ""));
    for (const auto& e : r["request"].value(entries, nlohmann::json::array())) {
      int ids = 0;
      auto attrs = OtlpAttributes(
          e.value("resource", nlohmann::json::object()).value("attributes", nlohmann::json()),
          &ids);
      if (keep && !keep(attrs)) continue;
      k.items += OtlpEntryItems(e);
      k.resources.push_back(std::move(attrs));
      k.entity_ids.push_back(ids);
      for (const auto& scope : e.value("scopeSpans", nlohmann::json::array())) {
        for (const auto& span : scope["spans"]) k.names.push_back(span["name"].get<std::string>());
      }
      for (const auto& scope : e.value("scopeLogs", nlohmann::json::array())) {
        for (const auto& rec : scope["logRecords"]) {
          k.names.push_back(rec["body"]["stringValue"].get<std::string>());
        }
      }
    }
  }
  return k;
}

}  // namespace orvix::testing

#endif  // ORVIX_TESTS_INTEGRATION_OTLP_PEER_H_
