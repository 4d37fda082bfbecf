/*
 * Tests the OTLP request helpers by feeding Request and ForwardRequest serialized messages and
 * hand-built wire bytes, then checking that both parses accept, refuse and count alike and that
 * pieces concatenate back into the same request. They also check that SplitPiece keeps records in
 * order within a limit, that string attributes replace earlier ones of their key, that retry
 * delays round-trip through a status, and that export methods map back to their signals. Varint
 * and Len build raw protobuf encodings, so tests can write what generated classes never emit:
 * wrong wire types, unknown field numbers, a resource sent in two parts and packed values cut
 * short.
 */
#include "otel/otlp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otel/rpc.h"

namespace orvix::otel {
namespace {

using ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using ::opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest;
using ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;
using ::testing::HasSubstr;

// Builds `entries` resource spans, each with service.name "svc-<e>", one scope named "scope" and
// `spans` spans named "span-<e>-<s>", so the request holds entries * spans items: Traces(2, 3)
// holds 6. Trace ids are 16 bytes of e + 1 and span ids 8 bytes of s + 1, so no id is all zero and
// ids differ per entry and per span.
ExportTraceServiceRequest Traces(int entries, int spans) {
  ExportTraceServiceRequest req;
  for (int e = 0; e < entries; ++e) {
    auto* rs = req.add_resource_spans();
    SetStringAttribute(*rs->mutable_resource(), "service.name", "svc-" + std::to_string(e));
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name("scope");
    for (int s = 0; s < spans; ++s) {
      auto* span = ss->add_spans();
      span->set_name("span-" + std::to_string(e) + "-" + std::to_string(s));
      span->set_trace_id(std::string(16, static_cast<char>(e + 1)));
      span->set_span_id(std::string(8, static_cast<char>(s + 1)));
    }
  }
  return req;
}

// Base-128 varint, low seven bits first, with the high bit set on every byte but the last; the
// char cast keeps only the low byte. For 150 the loop emits 0x96 (low bits 0x16 plus the
// continuation bit), shifts to 1, and ends with 0x01.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field: tag field << 3 | 2 (wire type 2), then the length as a varint, then
// the bytes. Len(1, "ab") is "\x0a\x02ab".
std::string Len(int field, const std::string& bytes) {
  return Varint(static_cast<uint64_t>(field) << 3 | 2) + Varint(bytes.size()) + bytes;
}

TEST(RequestTest, ParseRefusesWhatIsNotAValidRequest) {
  // Span (field 1 of ScopeSpans, field 2 of ResourceSpans, field 1 of the request) named with
  // the given bytes.
  auto span_named = [](const std::string& name_field) {
    // Outermost is request field 1 (resource_spans), then ResourceSpans field 2 (scope_spans),
    // then ScopeSpans field 2 (spans); name_field is what the span itself holds.
    return Len(1, Len(2, Len(2, name_field)));
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;  // "" when valid
  } cases[] = {
      {"valid", Traces(2, 3).SerializeAsString(), ""},
      {"empty", "", ""},
      {"truncated", Traces(1, 2).SerializeAsString().substr(0, 20), "truncated"},
      {"garbage", "\xff\xff\xff\xff", "invalid export request"},
      {"bad UTF-8 in a span name", span_named(Len(5, "ab\xc3\x28")), "invalid UTF-8"},
      {"entries as a varint", "\x08\x01", "has wire type 0 instead of 2"},
      {"span name as a varint", span_named("\x28\x05"), "Span.name has wire type 0"},
      {"unknown field numbers", Traces(1, 1).SerializeAsString() + Len(99, "future"), ""},
      {"binary trace id", span_named(Len(1, "\xff\xfe")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Request::Parse(Signal::kTraces, c.bytes);
    // The forwarding parse refuses exactly what the full decode refuses.
    auto f = ForwardRequest::Parse(Signal::kTraces, c.bytes);
    // Both readings are held to the same verdict and, on refusal, to the same words in the error.
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_TRUE(f.has_value()) << f.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
      ASSERT_FALSE(f.has_value());
      EXPECT_THAT(f.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST(RequestTest, CountsItemsOfEachSignal) {
  auto traces = Request::Parse(Signal::kTraces, Traces(2, 3).SerializeAsString());
  ASSERT_TRUE(traces.has_value());
  EXPECT_EQ(traces->EntryCount(), 2);
  EXPECT_EQ(traces->Items(), 6);

  ExportMetricsServiceRequest metrics;
  auto* sm = metrics.add_resource_metrics()->add_scope_metrics();
  auto* gauge = sm->add_metrics()->mutable_gauge();
  gauge->add_data_points()->set_as_int(1);
  gauge->add_data_points()->set_as_int(2);
  // Two metrics but three data points: the gauge's two and the histogram's one.
  sm->add_metrics()->mutable_histogram()->add_data_points();
  auto m = Request::Parse(Signal::kMetrics, metrics.SerializeAsString());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Items(), 3) << "metrics count data points";

  ExportLogsServiceRequest logs;
  auto* sl = logs.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 4; ++i) sl->add_log_records()->mutable_body()->set_string_value("x");
  auto l = Request::Parse(Signal::kLogs, logs.SerializeAsString());
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Items(), 4);
}

TEST(ForwardRequestTest, RefusesMalformedPackedValuesAsTheFullDecodeDoes) {
  // A histogram point's bucket counts (fixed64) and an exponential histogram's positive bucket
  // counts (varints), packed: request > entry > scope > metric > histogram (9) or exponential
  // histogram (10) > data point.
  auto histogram_point = [](const std::string& point) {
    // request > ScopeMetrics via fields 1, 2, 2, then Metric field 9 (histogram) and its data
    // point field 1; field 6 of the point holds the packed fixed64 counts, so 16 bytes are two
    // whole values and 9 bytes leave a one-byte tail.
    return Len(1, Len(2, Len(2, Len(9, Len(1, point)))));
  };
  auto exponential_counts = [](const std::string& packed) {
    // Metric field 10, its data point (1), the point's positive buckets (8) and their packed
    // counts (2); "\x01\x96\x01" is the varints 1 and 150, and "\x01\x96" ends on a byte whose
    // continuation bit is set.
    return Len(1, Len(2, Len(2, Len(10, Len(1, Len(8, Len(2, packed)))))));
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"two fixed64 counts", histogram_point(Len(6, std::string(16, '\x01'))), true},
      {"fixed64 counts cut short", histogram_point(Len(6, std::string(9, '\x01'))), false},
      {"varint counts", exponential_counts("\x01\x96\x01"), true},
      {"varint counts cut short", exponential_counts("\x01\x96"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = Request::Parse(Signal::kMetrics, c.bytes);
    auto f = ForwardRequest::Parse(Signal::kMetrics, c.bytes);
    EXPECT_EQ(full.has_value(), c.valid);
    EXPECT_EQ(f.has_value(), c.valid);
    // The error text is only checked when the forwarding parse refused.
    if (!c.valid && !f.has_value()) {
      EXPECT_THAT(f.error().Text(), HasSubstr("malformed packed values"));
    }
  }
}

TEST(ForwardRequestTest, CountsItemsAsTheFullDecodeDoes) {
  ExportMetricsServiceRequest metrics;
  auto* sm = metrics.add_resource_metrics()->add_scope_metrics();
  auto* gauge = sm->add_metrics()->mutable_gauge();
  gauge->add_data_points()->set_as_int(1);
  gauge->add_data_points()->set_as_int(2);
  sm->add_metrics()->mutable_histogram()->add_data_points();
  // An empty entry still counts as an entry and adds zero items.
  metrics.add_resource_metrics();  // an entry without anything
  // Metric 1 (of ScopeMetrics field 2) with two gauges (field 5, merged: 1 + 2 points), then a
  // metric whose sum (7, 1 point) is replaced by a summary (11, 2 points).
  const std::string point = Len(1, "");
  const std::string oneofs = Len(1, Len(2, Len(2, Len(5, point) + Len(5, point + point))) +
                                        Len(2, Len(2, Len(7, point) + Len(11, point + point))));
  ExportLogsServiceRequest logs;
  auto* sl = logs.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 4; ++i) sl->add_log_records()->mutable_body()->set_string_value("x");
  struct Case {
    const char* name;
    Signal signal;
    std::string bytes;
    int64_t items;
  } cases[] = {
      {"traces", Signal::kTraces, Traces(2, 3).SerializeAsString(), 6},
      {"metrics count data points", Signal::kMetrics, metrics.SerializeAsString(), 3},
      {"a metric's data kinds are a oneof", Signal::kMetrics, oneofs, 5},
      {"logs", Signal::kLogs, logs.SerializeAsString(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = Request::Parse(c.signal, c.bytes);
    auto f = ForwardRequest::Parse(c.signal, c.bytes);
    ASSERT_TRUE(full.has_value()) << full.error().Text();
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->EntryCount(), full->EntryCount());
    EXPECT_EQ(f->Items(), c.items);
    EXPECT_EQ(full->Items(), c.items);
    // Per-entry counts match as well, the empty entry's zero included.
    for (int i = 0; i < f->EntryCount(); ++i) EXPECT_EQ(f->EntryItems(i), full->EntryItems(i));
  }
}

TEST(ForwardRequestTest, PiecesCarryTheStampedResourceAndEverythingElseAsReceived) {
  ExportTraceServiceRequest a = Traces(2, 2);
  // An entry with no resource, unknown fields at every level, and a resource sent in two parts
  // (a decode merges them).
  const std::string entry_extra =
      Len(1, Len(2, Len(2, Len(88, "in-a-span")) + Len(66, "in-a-scope")) + Len(55, "in-entry"));
  // Entry > resource (field 1, twice) > attribute (1) > KeyValue key (1) and value (2) > AnyValue
  // string (1), one attribute per occurrence.
  const std::string split_resource =
      Len(1, Len(1, Len(1, Len(1, "k1") + Len(2, Len(1, "v1")))) +
                 Len(1, Len(1, Len(1, "k2") + Len(2, Len(1, "v2")))));
  const std::string bytes =
      a.SerializeAsString() + Len(77, "top-level") + entry_extra + split_resource;
  auto f = ForwardRequest::Parse(Signal::kTraces, bytes);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  // Two entries from Traces(2, 2), the one with unknown fields, and the one with the split
  // resource; field 77 at the top level is the other field.
  ASSERT_EQ(f->EntryCount(), 4);
  EXPECT_TRUE(f->HasOtherFields());
  // Index 3 is the split-resource entry: both occurrences are merged, so both attributes are
  // present.
  EXPECT_EQ(StringAttribute(f->MutableResource(3), "k1"), "v1");
  EXPECT_EQ(StringAttribute(f->MutableResource(3), "k2"), "v2");
  for (int i = 0; i < f->EntryCount(); ++i) {
    // The entry with no resource gets one created here, as mutable_resource does in `want` below.
    SetStringAttribute(f->MutableResource(i), kEntityIDAttribute, "entity");
  }
  std::string joined;
  int64_t items = 0;
  for (const auto& p : f->Pieces()) {
    joined += p.bytes;
    items += p.items;
  }
  // Four spans from Traces(2, 2) plus the one span of the unknown-fields entry; the other-fields
  // piece adds none.
  EXPECT_EQ(items, 5);
  for (const char* raw : {"top-level", "in-a-span", "in-a-scope", "in-entry"}) {
    EXPECT_NE(joined.find(raw), std::string::npos) << raw;
  }
  // What the receiver of the pieces decodes: the original with every resource stamped.
  ExportTraceServiceRequest want;
  ASSERT_TRUE(want.ParseFromString(bytes));
  for (auto& rs : *want.mutable_resource_spans()) {
    SetStringAttribute(*rs.mutable_resource(), kEntityIDAttribute, "entity");
  }
  ExportTraceServiceRequest got;
  ASSERT_TRUE(got.ParseFromString(joined));
  // Field order differs (the resource travels first, unknown fields keep their place in the
  // encoding), so the decoded messages are compared.
  ExportTraceServiceRequest want_sorted, got_sorted;
  // Both sides are serialized and decoded again, so their debug texts come from the same encoding
  // path before they are compared.
  ASSERT_TRUE(want_sorted.ParseFromString(want.SerializeAsString()));
  ASSERT_TRUE(got_sorted.ParseFromString(got.SerializeAsString()));
  EXPECT_EQ(got_sorted.DebugString(), want_sorted.DebugString());
}

TEST(RequestTest, AttributesAreSetOnceReplacingEarlierValues) {
  Resource r;
  SetStringAttribute(r, kEntityIDAttribute, "old");
  // A second attribute of the same key with an int value; the next set must remove it as well,
  // whatever its value type.
  auto* dup = r.add_attributes();
  dup->set_key(kEntityIDAttribute);
  dup->mutable_value()->set_int_value(7);
  SetStringAttribute(r, "other", "kept");
  SetStringAttribute(r, kEntityIDAttribute, "new");
  int seen = 0;
  for (const auto& kv : r.attributes()) seen += kv.key() == kEntityIDAttribute;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(StringAttribute(r, kEntityIDAttribute), "new");
  EXPECT_EQ(StringAttribute(r, "other"), "kept");
  EXPECT_EQ(StringAttribute(r, "missing"), std::nullopt);
}

TEST(RequestTest, PiecesConcatenateToTheSameRequestKeepingUnknownFields) {
  ExportTraceServiceRequest a = Traces(2, 2);
  // An unknown field inside a span (of a third entry) and one at the top level travel as they
  // came.
  std::string bytes = a.SerializeAsString() + Len(77, "top-level");
  // A third entry whose span holds unknown field 88, added after the top-level field 77.
  std::string span_extra = Len(1, Len(2, Len(2, Len(88, "in-a-span"))));
  auto r = Request::Parse(Signal::kTraces, bytes + span_extra);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::string joined;
  int64_t items = 0;
  for (const auto& p : r->Pieces()) {
    joined += p.bytes;
    items += p.items;
  }
  // The pieces' item counts sum to the request's count, the unknown-fields piece contributing
  // zero.
  EXPECT_EQ(items, r->Items());
  EXPECT_NE(joined.find(Len(77, "top-level")), std::string::npos);
  EXPECT_NE(joined.find(Len(88, "in-a-span")), std::string::npos);
  ExportTraceServiceRequest again;
  ASSERT_TRUE(again.ParseFromString(joined));
  ExportTraceServiceRequest want;
  ASSERT_TRUE(want.ParseFromString(bytes + span_extra));
  // Decoded and re-encoded, the joined pieces match the original byte for byte.
  EXPECT_EQ(again.SerializeAsString(), want.SerializeAsString());
}

TEST(RequestTest, OversizedPiecesSplitAtRecordBoundaries) {
  ExportTraceServiceRequest req = Traces(1, 50);
  for (auto& span : *req.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans()) {
    // Each span gains a 1000-byte string attribute, so a part within 8 KiB holds at most eight
    // spans and fifty spans need at least seven parts.
    span.mutable_attributes()->Add()->mutable_value()->set_string_value(std::string(1000, 'x'));
  }
  auto r = Request::Parse(Signal::kTraces, req.SerializeAsString());
  ASSERT_TRUE(r.has_value());
  auto pieces = r->Pieces();
  // One entry and no top-level unknown fields give a single piece.
  ASSERT_EQ(pieces.size(), 1u);
  const size_t limit = 8 << 10;
  auto parts = SplitPiece(Signal::kTraces, pieces[0], limit);
  ASSERT_GT(parts.size(), 5u);
  std::string joined;
  int64_t items = 0;
  for (const auto& p : parts) {
    EXPECT_LE(p.bytes.size(), limit);
    joined += p.bytes;
    items += p.items;
  }
  EXPECT_EQ(items, 50);
  ExportTraceServiceRequest back;
  ASSERT_TRUE(back.ParseFromString(joined));
  int spans = 0;
  for (const auto& rs : back.resource_spans()) {
    // Every part repeats the entry's resource and the scope around its share of the spans.
    EXPECT_EQ(StringAttribute(rs.resource(), "service.name"), "svc-0");
    for (const auto& ss : rs.scope_spans()) {
      EXPECT_EQ(ss.scope().name(), "scope");
      for (const auto& span : ss.spans()) {
        // Spans keep their order across the parts.
        EXPECT_EQ(span.name(), "span-0-" + std::to_string(spans));
        ++spans;
      }
    }
  }
  EXPECT_EQ(spans, 50);
  // Within the limit: unchanged.
  EXPECT_EQ(SplitPiece(Signal::kTraces, pieces[0], 1 << 20)[0].bytes, pieces[0].bytes);
}

TEST(RetryInfoTest, RoundTripsTheDelay) {
  for (auto delay : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1500000000),
                     std::chrono::nanoseconds(std::chrono::seconds(30))}) {
    grpc::Status s = WithRetryInfo(grpc::StatusCode::UNAVAILABLE, "busy", delay);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(RetryDelay(s), delay);
  }
  // A status without details yields no delay, and so do details that do not decode.
  EXPECT_EQ(RetryDelay(grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")), std::nullopt);
  EXPECT_EQ(RetryDelay(grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy", "\xff\xff")),
            std::nullopt);
}

TEST(SignalTest, MethodsMapBackToTheirSignals) {
  for (Signal s : kSignals) EXPECT_EQ(SignalOfMethod(ExportMethod(s)), s);
  // Another method of the same service maps to no signal.
  EXPECT_EQ(SignalOfMethod("/opentelemetry.proto.collector.trace.v1.TraceService/Other"),
            std::nullopt);
}

}  // namespace
}  // namespace orvix::otel
