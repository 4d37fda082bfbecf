/*
 * Checks the relay's routing with one test double that implements the proxy, telemetry and plugin
 * interfaces and records each delivery as a string. A table of cases covers plugin and instance
 * parsing, broadcast, each telemetry kind, health responses, the proxy fallback, repeated headers,
 * and header text that would alter the serialized form. Each case gets a fresh double and relay,
 * builds a message by appending its headers in order, and sends it. A success case must leave
 * exactly one recorded hit equal to the expected one. An error case must fail with no hit and,
 * when text is given, with that exact error text.
 */
#include "sluice/relay.h"

#include <gtest/gtest.h>

#include "vellum/headers.h"

namespace orvix::sluice {
namespace {

// Records which collaborator a message reached.
struct Targets : Proxy, TelemetrySender, LocalPluginSender {
  // One entry per delivery reached; a correctly routed message leaves exactly one.
  std::vector<std::string> hits;
  bool HasConnectivity() const override { return true; }
  base::Status Send(const base::Context&, vellum::VellumMessage) override {
    hits.push_back("sluice");
    return {};
  }
  void ResendKept() override {}
  void Stop() override {}
  base::Status SendMetrics(const base::Context&, const vellum::VellumMessage&) override {
    hits.push_back("metrics");
    return {};
  }
  base::Status SendLogs(const base::Context&, const vellum::VellumMessage&) override {
    hits.push_back("logs");
    return {};
  }
  base::Status SendTrace(const base::Context&, const vellum::VellumMessage&) override {
    hits.push_back("trace");
    return {};
  }
  base::Status SendMessageToPlugin(const base::Context&, const vellum::VellumMessage&,
                                   const base::ComponentID& plugin,
                                   const std::optional<base::InstanceID>& instance) override {
    // The text after the slash is empty when no instance was given, so "plugin x/" means the relay
    // passed no instance.
    hits.push_back("plugin " + plugin.str() + "/" + (instance ? instance->str() : ""));
    return {};
  }
  base::Status SendMessageToTopic(const base::Context&, const vellum::VellumMessage&) override {
    hits.push_back("topic");
    return {};
  }
};

TEST(MessageRelayTest, RoutesByDestinationThenContentType) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    // A want starting with "error: " expects failure; any text after that prefix must equal the
    // whole error text.
    std::string want;  // the hit, or "error: <text part>"
  };
  const std::string dest = vellum::kMessageDestination, ct = vellum::kContentType,
                    pid = vellum::kDestinationPluginID, iid = vellum::kDestinationPluginInstanceID;
  // The "plugin, any instance" case also carries an otel-metrics content type, showing the
  // destination is checked before the content type.
  std::vector<Case> cases = {
      {"plugin and instance",
       {{dest, "orvix-client-local-plugin"}, {pid, "fathom-mysql-metrics"}, {iid, "mysql-prod"}},
       "plugin fathom-mysql-metrics/mysql-prod"},
      {"plugin, any instance",
       {{dest, "orvix-client-local-plugin"}, {pid, "fathom-mysql-metrics"}, {ct, "otel-metrics"}},
       "plugin fathom-mysql-metrics/"},
      {"plugin header missing", {{dest, "orvix-client-local-plugin"}}, "error: "},
      {"invalid plugin id", {{dest, "orvix-client-local-plugin"}, {pid, "9bad"}}, "error: "},
      {"invalid instance id",
       {{dest, "orvix-client-local-plugin"}, {pid, "fathom-mysql-metrics"}, {iid, "bad id"}},
       "error: "},
      {"broadcast", {{dest, "orvix-client-local-plugin-broadcast"}}, "topic"},
      {"metrics", {{ct, "otel-metrics"}}, "metrics"},
      {"logs", {{ct, "otel-logs"}, {dest, "orvix"}}, "logs"},
      {"trace", {{ct, "otel-trace"}}, "trace"},
      {"health", {{ct, "health-check-response"}}, "health"},
      {"notification", {{ct, "deployment-statuses"}, {dest, "orvix"}}, "sluice"},
      {"no headers", {}, "sluice"},
      {"two destinations count as none",
       {{dest, "orvix-client-local-plugin-broadcast"}, {dest, "orvix"}},
       "sluice"},
      {"two plugins",
       {{dest, "orvix-client-local-plugin"}, {pid, "fathom-mysql-metrics"}, {pid, "other"}},
       "error: header has multiple values"},
      {"two instances, not any instance",
       {{dest, "orvix-client-local-plugin"},
        {pid, "fathom-mysql-metrics"},
        {iid, "mysql-prod"},
        {iid, "mysql-test"}},
       "error: header has multiple values"},
      {"value that would add a header line",
       {{ct, "deployment-statuses\nqv-vellum-message-destination:orvix-client-local-plugin"}},
       "error: invalid message: invalid value of header \"qv-vellum-content-type\": it holds a "
       "line feed"},
      {"name that would end the header block",
       {{"x-a\n", "v"}, {ct, "deployment-statuses"}},
       "error: invalid message: invalid header name \"x-a\\n\": it holds a line feed"},
  };
  // Targets and relay are rebuilt per case, so hits from one case never leak into the next.
  for (const auto& c : cases) {
    Targets t;
    // The health lambda captures the double by reference, so health responses land in the same
    // hits list as the other routes.
    MessageRelay relay({.proxy = &t,
                        .telemetry = &t,
                        .health =
                            [&t](const vellum::VellumHeaders&, const vellum::Payload&) {
                              t.hits.push_back("health");
                              return base::Status();
                            },
                        .plugins = &t});
    vellum::VellumMessage m;
    // AppendValue keeps repeated names as several values, which is how the multiple-value cases
    // are built.
    for (const auto& [k, v] : c.headers) m.Headers.AppendValue(k, v);
    auto s = relay.Send(base::Context::Background(), m);
    // rfind with position 0 tests whether want starts with "error: ".
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(t.hits.empty()) << c.name;
      // 7 is the length of "error: "; a bare "error: " checks only that the send failed.
      if (c.want.size() > 7) {
        EXPECT_EQ(s.error().Text(), c.want.substr(7)) << c.name;
      }
    } else {
      // Prints the unexpected error text so a misrouted case shows why it failed.
      ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
      ASSERT_EQ(t.hits.size(), 1u) << c.name;
      EXPECT_EQ(t.hits[0], c.want) << c.name;
    }
  }
}

TEST(MessageRelayTest, MissingCollaboratorIsAnError) {
  // Every target in a default RelayTargets is null, so the otel-metrics message hits the telemetry
  // branch and fails there.
  MessageRelay relay({});
  vellum::VellumMessage m;
  m.Headers.AppendValue(vellum::kContentType, "otel-metrics");
  auto s = relay.Send(base::Context::Background(), m);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "the telemetry client is not available");
}

}  // namespace
}  // namespace orvix::sluice
