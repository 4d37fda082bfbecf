/*
 * Builds one OTLP metrics export request that holds the agent's own gauge readings. The
 * constructor creates the request's only resource entry and scope, and keeps a pointer to that
 * scope. AddInt and AddDouble each go through AddPoint, which appends a new metric with one gauge
 * data point, sets its time and copies its attributes. Serialize, Text and Message all read the
 * same request, so points added after a call do not appear in that call's output.
 */
#include "otel/gauges.h"

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "vellum/headers.h"

namespace orvix::otel {
namespace {

namespace col_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace metrics = ::opentelemetry::proto::metrics::v1;

// A new metric is appended on every call, even when a metric of that name already exists, so
// adding the same name twice gives two metrics. The single data point is returned so the caller
// can set an int or a double value.
metrics::NumberDataPoint* AddPoint(metrics::ScopeMetrics& scope, const std::string& name,
                                   const std::string& description, const std::string& unit,
                                   const Attributes& attributes, base::SysTime now) {
  auto* m = scope.add_metrics();
  m->set_name(name);
  m->set_description(description);
  m->set_unit(unit);
  auto* p = m->mutable_gauge()->add_data_points();
  // OTLP time_unix_nano counts nanoseconds since the epoch. For example, a clock one second past
  // the epoch gives 1000000000.
  p->set_time_unix_nano(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  for (const auto& a : attributes) {
    auto* kv = p->add_attributes();
    kv->set_key(a.key);
    // An attribute holds either a string or an int64, so any value that is not a string is read as
    // int64.
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      kv->mutable_value()->set_string_value(*s);
    } else {
      kv->mutable_value()->set_int_value(std::get<int64_t>(a.value));
    }
  }
  return p;
}

}  // namespace

struct GaugeRequest::Impl {
  col_metrics::ExportMetricsServiceRequest req;
  // Points into req, which owns the scope. Because Impl lives on the heap, the pointer stays valid
  // when a GaugeRequest is moved.
  metrics::ScopeMetrics* scope = nullptr;
};

GaugeRequest::GaugeRequest(std::string scope_name) : d_(std::make_unique<Impl>()) {
  // Every AddInt and AddDouble call writes into this one scope.
  d_->scope = d_->req.add_resource_metrics()->add_scope_metrics();
  d_->scope->mutable_scope()->set_name(std::move(scope_name));
}

GaugeRequest::~GaugeRequest() = default;
// A moved-from request has no Impl and may only be destroyed.
GaugeRequest::GaugeRequest(GaugeRequest&&) noexcept = default;

void GaugeRequest::AddInt(const std::string& name, const std::string& description,
                          const std::string& unit, int64_t value, const Attributes& attributes,
                          base::SysTime now) {
  AddPoint(*d_->scope, name, description, unit, attributes, now)->set_as_int(value);
}

void GaugeRequest::AddDouble(const std::string& name, const std::string& description,
                             const std::string& unit, double value, const Attributes& attributes,
                             base::SysTime now) {
  AddPoint(*d_->scope, name, description, unit, attributes, now)->set_as_double(value);
}

// Each Add call creates exactly one metric with one point, so this count is also the number of
// data points.
int GaugeRequest::MetricCount() const { return d_->scope->metrics_size(); }

std::string GaugeRequest::Serialize() const { return d_->req.SerializeAsString(); }

std::string GaugeRequest::Text() const { return d_->req.ShortDebugString(); }

Attributes AgentAttributes(const AgentIdentity& id, base::SysTime now, const Attributes& extra) {
  // client_id is called again on every build, so a changed id shows up in later points. An empty
  // function gives an empty string. The timestamp is whole seconds since the epoch.
  Attributes a{
      {"qv.orvix.client.id", id.client_id ? id.client_id() : std::string()},
      {"qv.orvix.agent.version", id.version},
      {"qv.orvix.agent.timestamp",
       static_cast<int64_t>(
           std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count())},
  };
  // The extra attributes keep their own order between the identity keys and host.name, which
  // always comes last.
  a.insert(a.end(), extra.begin(), extra.end());
  a.push_back({"host.name", id.hostname});
  return a;
}

vellum::VellumMessage GaugeRequest::Message() const {
  vellum::VellumMessage msg;
  msg.Headers.AppendValue(vellum::kContentType, vellum::kOtelMetrics);
  msg.Message = vellum::Payload(Serialize());
  return msg;
}

}  // namespace orvix::otel
