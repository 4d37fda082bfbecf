// The agent's own gauge metrics (heartbeat, status, resource usage): one metrics export request
// with a single resource entry without attributes and one scope, carried to the relay as a Vellum
// message of content type "otel-metrics".
#ifndef ORVIX_OTEL_GAUGES_H_
#define ORVIX_OTEL_GAUGES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "vellum/vellum.h"

namespace orvix::otel {

struct Attribute {
  std::string key;
  std::variant<std::string, int64_t> value;
};
using Attributes = std::vector<Attribute>;

// Who the agent is, on every data point of its own metrics.
struct AgentIdentity {
  std::function<std::string()> client_id;
  std::string hostname;
  std::string version;
};

// The attributes qv.orvix.client.id, qv.orvix.agent.version, qv.orvix.agent.timestamp (seconds),
// then `extra`, then host.name.
Attributes AgentAttributes(const AgentIdentity& id, base::SysTime now,
                           const Attributes& extra = {});

// When a periodic metric service reports: first after `initial_delay`, then every `interval`.
struct Schedule {
  base::Duration initial_delay = std::chrono::seconds(5);
  base::Duration interval = std::chrono::minutes(1);
};

class GaugeRequest {
 public:
  explicit GaugeRequest(std::string scope_name);
  ~GaugeRequest();
  GaugeRequest(GaugeRequest&&) noexcept;

  // Each data point carries `now` as its time stamp.
  void AddInt(const std::string& name, const std::string& description, const std::string& unit,
              int64_t value, const Attributes& attributes, base::SysTime now);
  void AddDouble(const std::string& name, const std::string& description, const std::string& unit,
                 double value, const Attributes& attributes, base::SysTime now);
  int MetricCount() const;

  std::string Serialize() const;
  // The protobuf text form, for debug logs.
  std::string Text() const;
  // The encoded request with the single header qv-vellum-content-type: otel-metrics.
  vellum::VellumMessage Message() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace orvix::otel

#endif  // ORVIX_OTEL_GAUGES_H_
