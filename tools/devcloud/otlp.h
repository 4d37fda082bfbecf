// The OTLP ingestion endpoint of orvix-devcloud: the Export methods of the trace, metrics and logs
// services on the devcloud's gRPC server (gzip accepted; TLS with -tls), answering only callers
// with "authorization: Bearer <access token>". Every accepted request is kept as it arrived (the
// raw bytes, listed as OTLP JSON and, up to kOtlpInlineRaw, as base64) until the kept bytes reach
// a cap; later requests are only counted. Faults armed for "Export" (or one service's full path)
// apply as for any method, plus a RetryInfo delay and a partial success answer.
#ifndef ORVIX_TOOLS_DEVCLOUD_OTLP_H_
#define ORVIX_TOOLS_DEVCLOUD_OTLP_H_

#include <grpcpp/generic/async_generic_service.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "otel/otlp.h"

namespace orvix::devcloud {

struct Shared;

// Raw request bytes up to this size are listed base64 beside their JSON form.
inline constexpr size_t kOtlpInlineRaw = size_t{64} << 10;
// What the full path of each OTLP Export method begins with.
inline constexpr char kOtlpMethodPrefix[] = "/opentelemetry.proto.collector.";

// The accepted requests and the counts of everything that arrived, per signal.
class OtlpStore {
 public:
  // Requests are kept until their raw bytes add up to `keep_bytes`.
  explicit OtlpStore(size_t keep_bytes = size_t{128} << 20) : keep_bytes_(keep_bytes) {}
  void SetKeepBytes(size_t keep_bytes);

  // A span's identity: its span id and a digest of its trace id.
  struct SpanKey {
    uint64_t span_id = 0;
    uint64_t trace_digest = 0;
    bool operator==(const SpanKey&) const = default;
  };
  struct SpanKeyHash {
    size_t operator()(const SpanKey& k) const {
      return static_cast<size_t>(k.span_id * 0x9E3779B97F4A7C15ULL ^ k.trace_digest);
    }
  };
  // Span identities are remembered up to this many, so that a long run still tells duplicates
  // after its requests are only counted.
  static constexpr size_t kMaxSpanKeys = size_t{1} << 20;

  struct Accepted {
    otel::Signal signal = otel::Signal::kTraces;
    std::string time;
    nlohmann::json metadata;  // with the token masked
    std::string bytes;        // as received (after gRPC's own decompression)
    int64_t items = 0;
    int64_t resources = 0;
    // Items the answer said were rejected (an injected partial success).
    int64_t rejected = 0;
    // Traces: the identities of the spans that carry ids.
    std::vector<SpanKey> spans;
  };
  void Add(Accepted request);
  // A call answered with an error: `code` is the code's name.
  void Refused(otel::Signal signal, const std::string& code);

  // The kept requests of one signal (or of all), in arrival order:
  //   {"signal", "time", "metadata", "size", "items", "resources", "rejected_items",
  //    "request": OTLP JSON, "raw_base64" (up to kOtlpInlineRaw)}
  nlohmann::json Received(std::optional<otel::Signal> signal) const;
  // How many requests are kept (of one signal or of all).
  size_t KeptCount(std::optional<otel::Signal> signal) const;
  // Per signal: {"requests", "items", "bytes", "resources", "rejected_items", "kept",
  // "counted_only", "refused": {code: n}}; traces also {"distinct_spans", "duplicate_spans"}
  // (spans with ids, while at most kMaxSpanKeys are remembered; "spans_untracked" counts those
  // past it).
  nlohmann::json Stats() const;

 private:
  struct Totals {
    int64_t requests = 0;
    int64_t items = 0;
    int64_t bytes = 0;
    int64_t resources = 0;
    int64_t rejected = 0;
    int64_t kept = 0;
    int64_t counted_only = 0;
    std::map<std::string, int64_t> refused;
  };
  mutable std::mutex mu_;
  size_t keep_bytes_;
  size_t kept_bytes_ = 0;
  std::vector<Accepted> kept_;
  std::unordered_set<SpanKey, SpanKeyHash> span_keys_;
  int64_t duplicate_spans_ = 0;
  int64_t untracked_spans_ = 0;
  std::array<Totals, otel::kSignalCount> totals_{};
};

// The signal named by a ?signal= value: "traces", "metrics" or "logs".
std::optional<otel::Signal> ParseSignalName(std::string_view name);

// The three Export methods, served on the devcloud's gRPC server as its generic service (they are
// the only methods it serves that way; any other unknown method is UNIMPLEMENTED).
std::unique_ptr<grpc::CallbackGenericService> NewOtlpService(std::shared_ptr<Shared> shared);

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_OTLP_H_
