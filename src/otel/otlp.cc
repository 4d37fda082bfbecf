/*
 * Validates and handles OTLP export requests for traces, metrics and logs, and cuts them into
 * pieces of one resource entry each. CheckRequest first walks the raw bytes against per-type
 * rules, built once from the descriptors, and refuses what protobuf's decode would refuse. After
 * that check, Request decodes the whole message on an arena. ForwardRequest instead decodes only
 * each entry's resource and keeps the other fields as views into the input bytes. Both count items
 * per entry (spans, data points or log records) and emit pieces: each entry encoded as a top-level
 * field 1 with its tag and length, plus the other top-level fields. SplitPiece cuts an oversized
 * entry piece at record boundaries, and the Shape structs let one template body serve all three
 * signals.
 */
#include "otel/otlp.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/parse_context.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "log/logger.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace orvix::otel {
namespace {

namespace pb = ::google::protobuf;
namespace col_trace = ::opentelemetry::proto::collector::trace::v1;
namespace col_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace col_logs = ::opentelemetry::proto::collector::logs::v1;
namespace metrics = ::opentelemetry::proto::metrics::v1;
namespace common = ::opentelemetry::proto::common::v1;
using pb::internal::WireFormatLite;

// SignalOfMethod compares these gRPC method paths exactly, so any difference in case or spelling
// yields no signal.
constexpr std::string_view kTraceMethod =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
constexpr std::string_view kMetricsMethod =
    "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
constexpr std::string_view kLogsMethod =
    "/opentelemetry.proto.collector.logs.v1.LogsService/Export";

// Counts only the data kind that is set. A metric with no data kind counts 0.
int64_t DataPoints(const metrics::Metric& m) {
  switch (m.data_case()) {
    case metrics::Metric::kGauge:
      return m.gauge().data_points_size();
    case metrics::Metric::kSum:
      return m.sum().data_points_size();
    case metrics::Metric::kHistogram:
      return m.histogram().data_points_size();
    case metrics::Metric::kExponentialHistogram:
      return m.exponential_histogram().data_points_size();
    case metrics::Metric::kSummary:
      return m.summary().data_points_size();
    default:
      return 0;
  }
}

// The shape of each signal's request: entries, their scopes and the records of a scope.
struct TraceShape {
  using Req = col_trace::ExportTraceServiceRequest;
  // The mutable accessors serve SplitEntry, which edits copies of the request. The const ones
  // serve Request's const counting methods.
  static auto& Entries(Req& r) { return *r.mutable_resource_spans(); }
  static const auto& Entries(const Req& r) { return r.resource_spans(); }
  template <typename E>
  static auto& Scopes(E& e) {
    return *e.mutable_scope_spans();
  }
  template <typename E>
  static const auto& ConstScopes(const E& e) {
    return e.scope_spans();
  }
  template <typename S>
  static auto& Records(S& s) {
    return *s.mutable_spans();
  }
  template <typename S>
  static const auto& ConstRecords(const S& s) {
    return s.spans();
  }
  template <typename R>
  static int64_t RecordItems(const R&) {
    // Each span counts as one item.
    return 1;
  }
};

struct MetricsShape {
  using Req = col_metrics::ExportMetricsServiceRequest;
  static auto& Entries(Req& r) { return *r.mutable_resource_metrics(); }
  static const auto& Entries(const Req& r) { return r.resource_metrics(); }
  template <typename E>
  static auto& Scopes(E& e) {
    return *e.mutable_scope_metrics();
  }
  template <typename E>
  static const auto& ConstScopes(const E& e) {
    return e.scope_metrics();
  }
  template <typename S>
  static auto& Records(S& s) {
    return *s.mutable_metrics();
  }
  template <typename S>
  static const auto& ConstRecords(const S& s) {
    return s.metrics();
  }
  // A metric counts as its number of data points, so a metric without points adds 0 to the item
  // totals.
  static int64_t RecordItems(const metrics::Metric& m) { return DataPoints(m); }
};

struct LogsShape {
  using Req = col_logs::ExportLogsServiceRequest;
  static auto& Entries(Req& r) { return *r.mutable_resource_logs(); }
  static const auto& Entries(const Req& r) { return r.resource_logs(); }
  template <typename E>
  static auto& Scopes(E& e) {
    return *e.mutable_scope_logs();
  }
  template <typename E>
  static const auto& ConstScopes(const E& e) {
    return e.scope_logs();
  }
  template <typename S>
  static auto& Records(S& s) {
    return *s.mutable_log_records();
  }
  template <typename S>
  static const auto& ConstRecords(const S& s) {
    return s.log_records();
  }
  template <typename R>
  static int64_t RecordItems(const R&) {
    return 1;
  }
};

// Calls fn with the shape of the signal.
template <typename Fn>
decltype(auto) WithShape(Signal s, Fn&& fn) {
  // Any value not listed falls through to logs, the same as in SignalLabel, ExportMethod and
  // ItemName.
  switch (s) {
    case Signal::kTraces:
      return fn(TraceShape{});
    case Signal::kMetrics:
      return fn(MetricsShape{});
    case Signal::kLogs:
      break;
  }
  return fn(LogsShape{});
}

// Writes base-128 groups low bits first, with the high bit set on every byte but the last. For
// example, 300 becomes 0xAC 0x02.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A top-level entry (field 1) with its tag and length.
template <typename E>
std::string EncodeEntry(const E& e) {
  std::string out;
  size_t size = e.ByteSizeLong();
  // The 6 extra bytes cover one tag byte plus up to five length bytes, which is enough for any
  // size below 2^35. The reserve is only a capacity hint.
  out.reserve(size + 6);
  out.push_back(
      static_cast<char>(WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED)));
  AppendVarint(out, size);
  // The result is exactly one repeated field-1 element of the request. Concatenated pieces
  // therefore decode as one request.
  e.AppendToString(&out);
  return out;
}

// What CheckMessage needs of one message type, taken from its descriptor once: a descriptor lookup
// per field (a hash probe) cost more than the rest of the check.
struct TypeRules {
  struct Field {
    const pb::FieldDescriptor* descriptor = nullptr;  // nullptr: an unknown number
    WireFormatLite::WireType wire = WireFormatLite::WIRETYPE_VARINT;
    bool packable = false;
    // Strings must be UTF-8 (as protobuf's own decode of these proto3 types demands).
    bool utf8 = false;
    // The element size of a packable fixed-width field (4 or 8), 0 for varints.
    int fixed_size = 0;
    const TypeRules* nested = nullptr;  // set for message fields
  };
  // Slot 0 and any number the type does not declare keep a null descriptor, and Find reports those
  // as unknown.
  std::vector<Field> by_number;  // indexed by field number, up to the largest declared one

  const Field* Find(int number) const {
    // Negative numbers, zero and numbers past the largest declared one are unknown, with no
    // out-of-range indexing.
    if (number <= 0 || static_cast<size_t>(number) >= by_number.size()) return nullptr;
    const Field& f = by_number[static_cast<size_t>(number)];
    return f.descriptor != nullptr ? &f : nullptr;
  }
};

// The rules of `type` and every type it reaches, built once per type and kept for the process.
const TypeRules& RulesFor(const pb::Descriptor& type) {
  static std::mutex mu;
  // The map is never freed, so every returned reference stays valid for the rest of the process.
  // All lookups and builds run under mu.
  static auto* built = new std::unordered_map<const pb::Descriptor*, std::unique_ptr<TypeRules>>();
  std::lock_guard lock(mu);
  // The lambda receives itself as self because a lambda cannot name itself when it recurses into
  // nested message types.
  auto build = [&](auto& self, const pb::Descriptor& t) -> const TypeRules* {
    auto [it, inserted] = built->try_emplace(&t);
    // The slot is inserted before it is filled. A type that refers back to itself, directly or
    // through other types, then gets the pointer of the half-built rules instead of recursing
    // without end. The pointer stays stable because the map holds unique_ptrs.
    if (!inserted) return it->second.get();  // done, or being built higher up (a cycle)
    it->second = std::make_unique<TypeRules>();
    TypeRules* rules = it->second.get();
    int max_number = 0;
    for (int i = 0; i < t.field_count(); ++i)
      max_number = std::max(max_number, t.field(i)->number());
    // Numbers of OTLP types are small; a type with a huge number would only cost memory once.
    rules->by_number.resize(static_cast<size_t>(max_number) + 1);
    for (int i = 0; i < t.field_count(); ++i) {
      const pb::FieldDescriptor* f = t.field(i);
      TypeRules::Field& r = rules->by_number[static_cast<size_t>(f->number())];
      r.descriptor = f;
      // This is the declared wire type, such as varint for int64 or fixed64 for double.
      // CheckMessage compares each received tag against it.
      r.wire = pb::internal::WireFormat::WireTypeForFieldType(f->type());
      r.packable = f->is_packable();
      r.utf8 = f->type() == pb::FieldDescriptor::TYPE_STRING;
      if (r.wire == WireFormatLite::WIRETYPE_FIXED32) r.fixed_size = 4;
      if (r.wire == WireFormatLite::WIRETYPE_FIXED64) r.fixed_size = 8;
      // Only message fields are walked recursively by CheckMessage. Strings and packed values are
      // checked in place.
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) r.nested = self(self, *f->message_type());
    }
    return rules;
  };
  return *build(build, type);
}

// Packed elements: whole fixed-width values, or varints of at most 10 bytes each.
bool PackedValid(std::string_view value, int fixed_size) {
  // For example, with fixed_size 8, a value of 24 bytes holds three elements and passes, while 20
  // bytes fails.
  if (fixed_size > 0) return value.size() % static_cast<size_t>(fixed_size) == 0;
  size_t run = 0;
  for (char c : value) {
    // run counts the bytes of the current varint. An 11th byte without a terminating byte fails.
    if (++run > 10) return false;
    if ((static_cast<unsigned char>(c) & 0x80) == 0) run = 0;
  }
  // A trailing byte that still has its high bit set leaves run above 0 and fails. An empty value
  // passes.
  return run == 0;
}

base::Status CheckMessage(const TypeRules& type, pb::io::CodedInputStream& in, int depth) {
  // Stops deeply nested input before the walk goes deeper, as protobuf's decode refuses excessive
  // nesting too.
  if (depth > 100) return base::Error("message nesting is too deep");
  while (true) {
    const int before = in.CurrentPosition();
    uint32_t tag = in.ReadTag();
    if (tag == 0) {
      // The message ends exactly at its limit; a tag cut short or of field 0 is malformed.
      if (in.CurrentPosition() == before && in.BytesUntilLimit() == 0) return {};
      return base::Error("malformed field tag");
    }
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const auto wire = WireFormatLite::GetTagWireType(tag);
    if (const TypeRules::Field* f = type.Find(number)) {
      // A packable repeated scalar may arrive as one length-delimited run instead of its declared
      // wire type, and protobuf accepts both forms.
      const bool packed = f->packable && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      if (wire != f->wire && !packed) {
        return base::Errorf("field %s has wire type %d instead of %d", f->descriptor->full_name(),
                            static_cast<int>(wire), static_cast<int>(f->wire));
      }
      // The nested message is checked inside a pushed limit, so it cannot read past its own length
      // and it ends where CheckMessage expects.
      if (f->nested != nullptr) {
        uint32_t length = 0;
        if (!in.ReadVarint32(&length)) {
          return base::Errorf("field %s: bad length", f->descriptor->full_name());
        }
        auto limit = in.PushLimit(static_cast<int>(length));
        // PushLimit never extends past the outer limit. A length larger than what is left shows up
        // here as fewer bytes until the limit.
        if (in.BytesUntilLimit() < static_cast<int>(length)) {
          return base::Errorf("field %s: truncated", f->descriptor->full_name());
        }
        ORVIX_RETURN_IF_ERROR(CheckMessage(*f->nested, in, depth + 1));
        in.PopLimit(limit);
        continue;
      }
      // Packed runs and strings are checked without copying, through a pointer into the stream's
      // buffer. Bytes fields, which have no UTF-8 rule, fall through and are only skipped.
      if (packed || (f->utf8 && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED)) {
        // What protobuf's decode would refuse in the value itself, checked in place.
        uint32_t length = 0;
        const void* data = nullptr;
        int available = 0;
        // A zero length skips the buffer lookup and leaves an empty view. Otherwise, a length
        // beyond the bytes available in the buffer counts as truncation.
        if (!in.ReadVarint32(&length) ||
            (length > 0 && (!in.GetDirectBufferPointer(&data, &available) ||
                            static_cast<uint32_t>(available) < length))) {
          return base::Errorf("field %s: truncated", f->descriptor->full_name());
        }
        std::string_view value(static_cast<const char*>(data), length);
        if (packed ? !PackedValid(value, f->fixed_size)
                   : !pb::internal::VerifyUTF8(value, f->descriptor->full_name().c_str())) {
          return base::Errorf("field %s: %s", f->descriptor->full_name(),
                              packed ? "malformed packed values" : "invalid UTF-8");
        }
        in.Skip(static_cast<int>(length));
        continue;
      }
    }
    // Unknown numbers, plain scalars and bytes fields are only skipped by their wire type.
    // SkipField fails on a cut-short value or a wire type it cannot skip.
    if (!WireFormatLite::SkipField(&in, tag)) return base::Error("malformed field");
  }
}

// Checks a whole encoded message (see CheckMessage).
base::Status CheckEncoded(const TypeRules& type, std::string_view bytes) {
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                              static_cast<int>(bytes.size()));
  // Sets the stream's own recursion limit to the same value as the depth check in CheckMessage.
  in.SetRecursionLimit(100);
  // A limit at the end of the input lets the top-level message end the same way a nested one does,
  // with ReadTag returning 0 at the limit.
  in.PushLimit(static_cast<int>(bytes.size()));
  return CheckMessage(type, in, 0);
}

// Splits one entry, given without its outer tag and length, into pieces. Each piece repeats the
// entry's fields other than its scopes and takes whole records in order while an estimated size
// stays within max_bytes. A flush happens only once the current piece already holds a record, so a
// single record larger than max_bytes still travels, alone. The result is empty only when the
// entry does not decode.
template <typename Shape>
std::vector<Request::Piece> SplitEntry(std::string_view entry_bytes, size_t max_bytes) {
  using Entry =
      std::remove_cvref_t<decltype(Shape::Entries(std::declval<typename Shape::Req&>())[0])>;
  Entry whole;
  std::vector<Request::Piece> out;
  if (!whole.ParseFromArray(entry_bytes.data(), static_cast<int>(entry_bytes.size()))) return out;
  Entry base = whole;
  Shape::Scopes(base).Clear();
  // The +6 is the same tag-and-length allowance used by EncodeEntry, applied here to the entry, to
  // each scope and to each record. For sizes below 2^35 the estimate is never below the encoded
  // size.
  const size_t base_size = base.ByteSizeLong() + 6;
  Entry cur = base;
  size_t cur_size = base_size;
  int64_t cur_items = 0;
  bool cur_has_records = false;
  auto flush = [&] {
    out.push_back({EncodeEntry(cur), cur_items});
    cur = base;
    cur_size = base_size;
    cur_items = 0;
    cur_has_records = false;
  };
  for (auto& scope : Shape::Scopes(whole)) {
    auto scope_base = scope;
    Shape::Records(scope_base).Clear();
    const size_t scope_size = scope_base.ByteSizeLong() + 6;
    // The scope in cur that receives this scope's records. It is null until the scope is opened in
    // the current piece.
    decltype(&scope) into = nullptr;
    auto open_scope = [&] {
      into = Shape::Scopes(cur).Add();
      *into = scope_base;
      cur_size += scope_size;
    };
    for (auto& record : Shape::Records(scope)) {
      const size_t record_size = record.ByteSizeLong() + 6;
      // For example, with max_bytes 100, base_size 20, scope_size 16 and records of 30: the first
      // record opens the scope and reaches 66, the second reaches 96, and the third would reach
      // 126, so it flushes. The new piece reopens the scope at 36 and reaches 66 after the third
      // record.
      if (cur_has_records && cur_size + (into ? 0 : scope_size) + record_size > max_bytes) {
        flush();
        // After a flush, cur holds no scopes, so the scope must be opened again, with its own
        // fields, in the next piece.
        into = nullptr;
      }
      if (into == nullptr) open_scope();
      cur_items += Shape::RecordItems(record);
      *Shape::Records(*into).Add() = std::move(record);
      cur_size += record_size;
      cur_has_records = true;
    }
    if (into == nullptr) open_scope();  // a scope without records still travels
  }
  // The last piece is always flushed, so an entry with no scopes still yields one piece.
  flush();
  return out;
}

// State shared by ProtobufLogHandler and guarded by protobuf_log_mu. At most one protobuf message
// is logged per interval, and the count of dropped ones is reported with the next message that
// gets through.
std::mutex protobuf_log_mu;
std::chrono::steady_clock::time_point protobuf_log_last;
bool protobuf_log_any = false;
int64_t protobuf_log_skipped = 0;
constexpr auto kProtobufLogInterval = std::chrono::minutes(1);

void ProtobufLogHandler(pb::LogLevel level, const char* /*file*/, int /*line*/,
                        const std::string& message) {
  int64_t skipped = 0;
  {
    std::lock_guard lock(protobuf_log_mu);
    auto now = std::chrono::steady_clock::now();
    // The first message is always logged. Any message within the interval after the last logged
    // one is only counted.
    if (protobuf_log_any && now - protobuf_log_last < kProtobufLogInterval) {
      ++protobuf_log_skipped;
      return;
    }
    protobuf_log_any = true;
    protobuf_log_last = now;
    skipped = protobuf_log_skipped;
    protobuf_log_skipped = 0;
  }
  // Logging happens after the lock is released, so a slow logger does not block other callers of
  // the handler.
  auto entry = log::Logger()->WithField("source", "protobuf");
  if (skipped > 0) entry = entry.WithField("suppressed", skipped);
  // Protobuf errors and fatal messages become warnings, and everything below error becomes debug
  // output.
  if (level >= pb::LOGLEVEL_ERROR) {
    entry.Warn(message);
  } else {
    entry.Debug(message);
  }
}

}  // namespace

std::string_view SignalLabel(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "traces";
    case Signal::kMetrics:
      return "metrics";
    case Signal::kLogs:
      break;
  }
  return "logs";
}

std::string_view ExportMethod(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return kTraceMethod;
    case Signal::kMetrics:
      return kMetricsMethod;
    case Signal::kLogs:
      break;
  }
  return kLogsMethod;
}

std::optional<Signal> SignalOfMethod(std::string_view method) {
  for (Signal s : kSignals) {
    if (method == ExportMethod(s)) return s;
  }
  return std::nullopt;
}

std::string_view ItemName(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return "spans";
    case Signal::kMetrics:
      return "data points";
    case Signal::kLogs:
      break;
  }
  return "log records";
}

Request::Request(Signal signal) : Request(signal, std::make_unique<pb::Arena>()) {}

Request::Request(Signal signal, std::unique_ptr<pb::Arena> arena)
    : signal_(signal), arena_(std::move(arena)) {
  // The message is created on arena_, which owns it. msg_ stays valid as long as arena_ lives,
  // including after the Request is moved.
  msg_ = WithShape(signal_, [&](auto shape) -> pb::Message* {
    using Req = typename decltype(shape)::Req;
    return pb::Arena::CreateMessage<Req>(arena_.get());
  });
}

namespace {

// Everything Request::Parse refuses short of protobuf's own decode.
base::Status CheckRequest(Signal signal, std::string_view bytes) {
  // CodedInputStream and ParseFromArray take int sizes, so anything larger than INT32_MAX is
  // refused before any cast.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return base::Error("request is too large");
  // Built once, on first use, from a throwaway Request per signal that supplies the descriptor.
  // The table is indexed by the signal's numeric value.
  static const std::array<const TypeRules*, kSignalCount> kRules = [] {
    std::array<const TypeRules*, kSignalCount> rules{};
    for (Signal s : kSignals) {
      rules[static_cast<int>(s)] = &RulesFor(*Request(s).message().GetDescriptor());
    }
    return rules;
  }();
  if (auto s = CheckEncoded(*kRules[static_cast<int>(signal)], bytes); !s) {
    return s.error().Wrap("invalid export request");
  }
  return {};
}

}  // namespace

base::Result<Request> Request::Parse(Signal signal, std::string_view bytes) {
  ORVIX_RETURN_IF_ERROR(CheckRequest(signal, bytes));
  // The decoded objects of a request take a few times its encoded size: one block for a typical
  // request instead of a series of small ones.
  pb::ArenaOptions arena;
  // The start block is four times the input, clamped between 1 KiB and 1 MiB. A 10 KB request
  // starts with 40 KB, a 100-byte request with 1 KiB, and a 1 MB request with 1 MiB.
  arena.start_block_size = std::clamp<size_t>(bytes.size() * 4, size_t{1} << 10, size_t{1} << 20);
  arena.max_block_size = std::max<size_t>(arena.start_block_size, size_t{64} << 10);
  Request r(signal, std::make_unique<pb::Arena>(arena));
  // The decode can still refuse what the check does not look at.
  if (!r.msg_->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Error("invalid export request: the message does not decode");
  }
  return r;
}

int Request::EntryCount() const {
  return WithShape(signal_, [&](auto shape) {
    using Shape = decltype(shape);
    return Shape::Entries(static_cast<const typename Shape::Req&>(*msg_)).size();
  });
}

// entry must be in [0, EntryCount()). No bounds check is made, and the resource is created if the
// entry has none.
Resource* Request::MutableResource(int entry) {
  return WithShape(signal_, [&](auto shape) {
    using Shape = decltype(shape);
    return Shape::Entries(static_cast<typename Shape::Req&>(*msg_))[entry].mutable_resource();
  });
}

const Resource* Request::ResourceOf(int entry) const {
  return WithShape(signal_, [&](auto shape) -> const Resource* {
    using Shape = decltype(shape);
    const auto& e = Shape::Entries(static_cast<const typename Shape::Req&>(*msg_))[entry];
    // Unlike MutableResource, this adds nothing: an entry without a resource field gives nullptr.
    return e.has_resource() ? &e.resource() : nullptr;
  });
}

int64_t Request::EntryItems(int entry) const {
  return WithShape(signal_, [&](auto shape) -> int64_t {
    using Shape = decltype(shape);
    const auto& e = Shape::Entries(static_cast<const typename Shape::Req&>(*msg_))[entry];
    int64_t n = 0;
    for (const auto& scope : Shape::ConstScopes(e)) {
      for (const auto& record : Shape::ConstRecords(scope)) n += Shape::RecordItems(record);
    }
    return n;
  });
}

int64_t Request::Items() const {
  int64_t n = 0;
  for (int i = 0, count = EntryCount(); i < count; ++i) n += EntryItems(i);
  return n;
}

// Produces one piece per entry, in order, plus a final piece holding the top-level unknown fields
// with 0 items. Because repeated fields may be written apart, the concatenated pieces decode as
// the same request.
std::vector<Request::Piece> Request::Pieces() const {
  std::vector<Piece> out;
  WithShape(signal_, [&](auto shape) {
    using Shape = decltype(shape);
    const auto& req = static_cast<const typename Shape::Req&>(*msg_);
    const auto& entries = Shape::Entries(req);
    out.reserve(entries.size() + 1);
    for (int i = 0; i < entries.size(); ++i)
      out.push_back({EncodeEntry(entries[i]), EntryItems(i)});
    // Fields the schema does not know survive the parse as unknown fields. Here they are written
    // back as raw fields.
    const auto& unknown = req.GetReflection()->GetUnknownFields(req);
    if (!unknown.empty()) {
      Piece p;
      unknown.SerializeToString(&p.bytes);
      out.push_back(std::move(p));
    }
  });
  return out;
}

std::string Request::Serialize() const { return msg_->SerializeAsString(); }

namespace {

// Calls fn(number, wire type, value, whole field) for every field of a message already validated
// (CheckMessage); value is the payload of a length-delimited field, else empty.
template <typename Fn>
void ForEachField(std::string_view message, Fn&& fn) {
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(message.data()),
                              static_cast<int>(message.size()));
  while (true) {
    const int start = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    // A zero tag marks the end of the input. Any failed read also just ends the walk.
    if (tag == 0) return;
    const int number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    const auto wire = WireFormatLite::GetTagWireType(tag);
    std::string_view value;
    if (wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return;
      // value is a view into message, so it is only valid while the caller's bytes live.
      value = message.substr(static_cast<size_t>(in.CurrentPosition()), length);
      if (!in.Skip(static_cast<int>(length))) return;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return;
    }
    // The whole field spans from its tag to its end, so appending it reproduces the field byte for
    // byte.
    fn(number, wire, value,
       message.substr(static_cast<size_t>(start),
                      static_cast<size_t>(in.CurrentPosition() - start)));
  }
}

// The field number shared by the three signals: an entry's resource and scopes, a scope's
// records, a metric's data kinds (gauge, sum, histogram, exponential histogram, summary) and their
// data points.
constexpr int kEntryField = 1;
constexpr int kResourceField = 1;
constexpr int kScopesField = 2;
constexpr int kRecordsField = 2;
constexpr int kDataPointsField = 1;
constexpr int kMetricDataFields[] = {5, 7, 9, 10, 11};

// Counts the length-delimited occurrences of one field number, which is how a repeated message
// field appears.
int64_t CountField(std::string_view message, int wanted) {
  int64_t n = 0;
  ForEachField(message, [&](int number, auto wire, std::string_view, std::string_view) {
    if (number == wanted && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) ++n;
  });
  return n;
}

// A metric's data points as its decode would hold them: its data kinds are a oneof, so a later
// kind replaces an earlier one and a repeated kind merges into it.
int64_t MetricDataPoints(std::string_view metric) {
  int kind = 0;
  int64_t points = 0;
  ForEachField(metric, [&](int number, auto wire, std::string_view value, std::string_view) {
    if (wire != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
        std::find(std::begin(kMetricDataFields), std::end(kMetricDataFields), number) ==
            std::end(kMetricDataFields)) {
      return;
    }
    // Traced: a gauge (5) with 2 points, then a sum (7) with 3, then another sum with 1. The gauge
    // gives 2, the sum resets the count to 3, and the repeated sum adds 1, giving 4.
    if (number != kind) points = 0;
    kind = number;
    points += CountField(value, kDataPointsField);
  });
  return points;
}

// For example, 127 needs 1 byte, 128 needs 2 and 16384 needs 3, which matches AppendVarint's
// output.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// rest holds views into the bytes given to Parse, so those bytes must outlive the ForwardRequest
// and every copy of its pieces' source.
struct ForwardRequest::Entry {
  Resource resource;
  // The entry's fields other than its resource, as received.
  std::vector<std::string_view> rest;
  size_t rest_bytes = 0;
  int64_t items = 0;
};

ForwardRequest::ForwardRequest(Signal signal) : signal_(signal) {}
ForwardRequest::~ForwardRequest() = default;
ForwardRequest::ForwardRequest(ForwardRequest&&) noexcept = default;
ForwardRequest& ForwardRequest::operator=(ForwardRequest&&) noexcept = default;

base::Result<ForwardRequest> ForwardRequest::Parse(Signal signal, std::string_view bytes) {
  ORVIX_RETURN_IF_ERROR(CheckRequest(signal, bytes));
  ForwardRequest r(signal);
  bool resource_ok = true;
  // Top-level fields other than length-delimited field 1 are copied whole into other_, in the
  // order received.
  ForEachField(bytes, [&](int number, auto wire, std::string_view value, std::string_view field) {
    if (number != kEntryField || wire != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      r.other_.append(field);
      return;
    }
    Entry& e = r.entries_.emplace_back();
    ForEachField(value, [&](int n, auto w, std::string_view v, std::string_view f) {
      if (w == WireFormatLite::WIRETYPE_LENGTH_DELIMITED && n == kResourceField) {
        pb::io::CodedInputStream rin(reinterpret_cast<const uint8_t*>(v.data()),
                                     static_cast<int>(v.size()));
        // Repeated resource fields merge, as a full decode would merge them. A failed merge is
        // remembered, the walk goes on, and the error is returned after it.
        resource_ok = e.resource.MergeFromCodedStream(&rin) && resource_ok;
        return;
      }
      // Every entry field other than the resource is kept as received, as a view in its original
      // order, scopes included.
      e.rest.push_back(f);
      e.rest_bytes += f.size();
      if (w != WireFormatLite::WIRETYPE_LENGTH_DELIMITED || n != kScopesField) return;
      ForEachField(v, [&](int rn, auto rw, std::string_view record, std::string_view) {
        if (rn != kRecordsField || rw != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return;
        // For metrics, this uses the same oneof rule as the full decode, so both parse paths count
        // the same items.
        e.items += signal == Signal::kMetrics ? MetricDataPoints(record) : 1;
      });
    });
  });
  if (!resource_ok) return base::Error("invalid export request: a resource does not decode");
  return r;
}

int ForwardRequest::EntryCount() const { return static_cast<int>(entries_.size()); }
Resource& ForwardRequest::MutableResource(int entry) {
  return entries_[static_cast<size_t>(entry)].resource;
}
int64_t ForwardRequest::EntryItems(int entry) const {
  return entries_[static_cast<size_t>(entry)].items;
}
int64_t ForwardRequest::Items() const {
  int64_t n = 0;
  for (const auto& e : entries_) n += e.items;
  return n;
}
bool ForwardRequest::HasOtherFields() const { return !other_.empty(); }

std::vector<Request::Piece> ForwardRequest::Pieces() const {
  std::vector<Request::Piece> out;
  out.reserve(entries_.size() + 1);
  const char kLengthDelimited1 =
      static_cast<char>(WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
  for (const auto& e : entries_) {
    const size_t resource = e.resource.ByteSizeLong();
    // The body holds the resource's one-byte tag, its length varint, the resource itself and the
    // kept fields. The resource is always written, so an entry that had none gains an empty one.
    const size_t body = 1 + VarintSize(resource) + resource + e.rest_bytes;
    Request::Piece p;
    p.items = e.items;
    p.bytes.reserve(1 + VarintSize(body) + body);
    p.bytes.push_back(kLengthDelimited1);  // the entry
    AppendVarint(p.bytes, body);
    p.bytes.push_back(kLengthDelimited1);  // its resource
    AppendVarint(p.bytes, resource);
    e.resource.AppendToString(&p.bytes);
    // The resource now comes first, followed by the other fields in their received order.
    for (std::string_view f : e.rest) p.bytes.append(f);
    out.push_back(std::move(p));
  }
  // The other top-level fields travel as one piece that counts no items.
  if (!other_.empty()) out.push_back({other_, 0});
  return out;
}

void SetStringAttribute(Resource& resource, std::string_view key, std::string_view value) {
  auto* attrs = resource.mutable_attributes();
  // Deletes every earlier value of the key, scanning backwards so removals do not shift unvisited
  // indices. The key then appears once, last.
  for (int i = attrs->size() - 1; i >= 0; --i) {
    if ((*attrs)[i].key() == key) attrs->DeleteSubrange(i, 1);
  }
  common::KeyValue* kv = attrs->Add();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

std::optional<std::string> StringAttribute(const Resource& resource, std::string_view key) {
  for (const auto& kv : resource.attributes()) {
    // Returns the first match with a string value. A key whose value has another type is passed
    // over.
    if (kv.key() == key && kv.value().value_case() == common::AnyValue::kStringValue) {
      return kv.value().string_value();
    }
  }
  return std::nullopt;
}

base::Status CheckWireTypes(const pb::Descriptor& type, std::string_view bytes) {
  return CheckEncoded(RulesFor(type), bytes);
}

std::vector<Request::Piece> SplitPiece(Signal signal, const Request::Piece& piece,
                                       size_t max_bytes) {
  // A piece that already fits, or that holds at most one item, cannot be usefully cut and is
  // returned unchanged.
  if (piece.bytes.size() <= max_bytes || piece.items <= 1) return {piece};
  // An entry piece: its tag, its length, then the entry.
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(piece.bytes.data()),
                              static_cast<int>(piece.bytes.size()));
  uint32_t length = 0;
  // Pieces that do not start with an entry tag, such as the piece of other top-level fields, are
  // returned unchanged.
  if (in.ReadTag() != WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED) ||
      !in.ReadVarint32(&length)) {
    return {piece};
  }
  std::string_view entry(piece.bytes);
  // Everything after the tag and length is taken as the entry, which matches pieces built by
  // Pieces.
  entry.remove_prefix(static_cast<size_t>(in.CurrentPosition()));
  auto parts =
      WithShape(signal, [&](auto shape) { return SplitEntry<decltype(shape)>(entry, max_bytes); });
  // Empty parts means the entry did not decode, and the original piece is kept.
  if (parts.empty()) return {piece};
  return parts;
}

void RouteProtobufLogs() {
  static std::once_flag once;
  // Only the first call installs the handler. Later calls do nothing.
  std::call_once(once, [] { pb::SetLogHandler(&ProtobufLogHandler); });
}

}  // namespace orvix::otel
