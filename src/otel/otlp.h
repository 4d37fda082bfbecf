// The OTLP export requests of the three signals, handled alike: their gRPC methods, a validating
// decode, the agent's resource attributes, item counts, and the request's top-level entries as
// encoded pieces. Concatenated encoded export requests of one signal are again a valid request
// (repeated fields merge), which is how batches stay encoded.
#ifndef ORVIX_OTEL_OTLP_H_
#define ORVIX_OTEL_OTLP_H_

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace opentelemetry::proto::resource::v1 {
class Resource;
}

namespace orvix::otel {

enum class Signal { kTraces = 0, kMetrics = 1, kLogs = 2 };
inline constexpr int kSignalCount = 3;
inline constexpr Signal kSignals[] = {Signal::kTraces, Signal::kMetrics, Signal::kLogs};

// "traces", "metrics", "logs".
std::string_view SignalLabel(Signal s);
// "/opentelemetry.proto.collector.trace.v1.TraceService/Export" and its siblings.
std::string_view ExportMethod(Signal s);
std::optional<Signal> SignalOfMethod(std::string_view method);
// What one item is: "spans", "data points", "log records".
std::string_view ItemName(Signal s);

// The resource attributes the agent puts on telemetry it forwards.
inline constexpr char kEntityIDAttribute[] = "qv.entity.zoltagent.id";
inline constexpr char kHostNameOverrideAttribute[] = "host.name.override";
// The resource attributes that name the plugin instance which sent the telemetry.
inline constexpr char kPluginIDAttribute[] = "plugin_id";
inline constexpr char kInstanceIDAttribute[] = "instance_id";

// The largest request the receiver takes and the largest the exporter sends: the default
// message limit of gRPC servers.
inline constexpr size_t kMaxRequestBytes = size_t{4} << 20;

using Resource = ::opentelemetry::proto::resource::v1::Resource;

// A decoded export request of one signal, held in an arena.
class Request {
 public:
  // Decodes and validates: protobuf's own decode (which refuses bad UTF-8 in strings) and a check
  // that every known field arrives with its declared wire type (protobuf would keep a mismatch as
  // an unknown field). Unknown fields are kept.
  static base::Result<Request> Parse(Signal signal, std::string_view bytes);
  // An empty request to fill in.
  explicit Request(Signal signal);

  Signal signal() const { return signal_; }
  google::protobuf::Message& message() { return *msg_; }
  const google::protobuf::Message& message() const { return *msg_; }

  int EntryCount() const;
  // The entry's resource; created when the entry has none.
  Resource* MutableResource(int entry);
  // nullptr when the entry has no resource.
  const Resource* ResourceOf(int entry) const;
  // Spans, data points or log records of one entry, or of the whole request.
  int64_t EntryItems(int entry) const;
  int64_t Items() const;

  // One encoded top-level field of the request with its tag, ready to be concatenated.
  struct Piece {
    std::string bytes;
    int64_t items = 0;
  };
  // Every entry as a piece, then the request's own unknown fields (no items) as one piece.
  std::vector<Piece> Pieces() const;

  std::string Serialize() const;

 private:
  Request(Signal signal, std::unique_ptr<google::protobuf::Arena> arena);
  Signal signal_;
  std::unique_ptr<google::protobuf::Arena> arena_;
  google::protobuf::Message* msg_ = nullptr;
};

// An export request on its way through: validated exactly as Request::Parse validates, but only
// the entries' resources are decoded (to be stamped); scopes, records and unknown fields stay the
// received bytes and travel as they are, byte for byte.
class ForwardRequest {
 public:
  // `bytes` must outlive the request.
  static base::Result<ForwardRequest> Parse(Signal signal, std::string_view bytes);
  ~ForwardRequest();
  ForwardRequest(ForwardRequest&&) noexcept;
  ForwardRequest& operator=(ForwardRequest&&) noexcept;

  Signal signal() const { return signal_; }
  int EntryCount() const;
  // The entry's resource, decoded (every occurrence merged, as a decode would); empty when the
  // entry has none. Pieces encodes it as it is then.
  Resource& MutableResource(int entry);
  int64_t EntryItems(int entry) const;
  int64_t Items() const;
  // Whether the request has top-level fields besides its entries.
  bool HasOtherFields() const;

  // Every entry as a piece (its resource encoded anew, the rest of its fields copied), then the
  // request's other top-level fields as one piece (no items).
  std::vector<Request::Piece> Pieces() const;

 private:
  struct Entry;
  explicit ForwardRequest(Signal signal);
  Signal signal_;
  std::vector<Entry> entries_;
  std::string other_;
};

// Sets a string attribute, replacing every attribute of that key.
void SetStringAttribute(Resource& resource, std::string_view key, std::string_view value);
// The string value of the first attribute of that key.
std::optional<std::string> StringAttribute(const Resource& resource, std::string_view key);

// Checks that every field number the message type (and its nested types) declares arrives with
// its wire type; unknown field numbers pass.
base::Status CheckWireTypes(const google::protobuf::Descriptor& type, std::string_view bytes);

// Splits one entry piece whose encoding exceeds `max_bytes` into pieces of the same resource and
// scopes, each with a share of the records (spans, metrics, log records) and within the limit
// where one record allows it. A piece within the limit comes back as it is.
std::vector<Request::Piece> SplitPiece(Signal signal, const Request::Piece& piece,
                                       size_t max_bytes);

// Sends protobuf's own log lines (such as the one about invalid UTF-8) to the agent's logger at
// most once per interval, with the number left out in between. Idempotent.
void RouteProtobufLogs();

}  // namespace orvix::otel

#endif  // ORVIX_OTEL_OTLP_H_
