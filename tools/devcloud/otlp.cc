/*
 * Serves the OTLP Export calls as one generic gRPC service, with a new ExportReactor for each
 * call. A reactor reads the single request and takes the fault armed for its method. It logs the
 * call to the shared recorder, waits out any fault delay on a grpc::Alarm, and then refuses the
 * call or accepts it. An accepted request is decoded, stored in the shared OtlpStore together with
 * its span identities, and answered with an Export response that can carry a partial success.
 * Every refusal is counted per signal and status code in the same store.
 */
#include "otlp.h"

#include <grpcpp/alarm.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "devcloud.h"
#include "log/logger.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "otel/rpc.h"

namespace orvix::devcloud {
namespace {

namespace col_trace = ::opentelemetry::proto::collector::trace::v1;
namespace col_metrics = ::opentelemetry::proto::collector::metrics::v1;
namespace col_logs = ::opentelemetry::proto::collector::logs::v1;

constexpr std::string_view kBearer = "Bearer ";

// The call's metadata with the credentials masked: whatever a caller sends as authorization may
// be a real token, right or wrong.
nlohmann::json MaskedMetadata(const grpc::ServerContextBase& ctx) {
  nlohmann::json md = MetadataJson(ctx);
  auto mask = [](nlohmann::json& v) {
    std::string text = v.is_string() ? v.get<std::string>() : "";
    // A value that starts with "Bearer " keeps that prefix so that the listing still shows the
    // scheme; any other value, including one that is not a string, becomes the mask alone.
    v = text.starts_with(kBearer) ? std::string(kBearer) + kMaskedToken : kMaskedToken;
  };
  if (auto it = md.find("authorization"); it != md.end()) {
    // A call can carry several authorization values, which then come back as an array and each one
    // is masked.
    if (it->is_array()) {
      for (auto& v : *it) mask(v);
    } else {
      mask(*it);
    }
  }
  return md;
}

// Only "Bearer <access token>", sent once, is let in.
std::optional<grpc::Status> CheckAccessToken(const Shared& shared,
                                             const grpc::ServerContextBase& ctx) {
  // Header names arrive in lower case, so this lookup finds every authorization value the caller
  // sent.
  auto [first, last] = ctx.client_metadata().equal_range("authorization");
  if (first == last) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing bearer token");
  // Two values are refused even if one of them holds the right token.
  if (std::next(first) != last) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "more than one authorization");
  }
  std::string_view value(first->second.data(), first->second.size());
  // The prefix is matched exactly and is case-sensitive.
  if (!value.starts_with(kBearer)) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization is not a bearer token");
  }
  if (value.substr(kBearer.size()) != shared.options.access_token) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid access token");
  }
  return std::nullopt;
}

// The Export answer, with the partial success an armed fault asks for.
std::string ExportResponse(otel::Signal signal, const std::optional<Fault::PartialSuccess>& p) {
  // The three response types differ only in the setter for the rejected count, which each case
  // passes in; the partial_success field is set only when a fault asks for it, so an ordinary
  // answer has no partial success at all.
  auto fill = [&](auto& resp, auto set_rejected) {
    if (p) {
      set_rejected(*resp.mutable_partial_success(), p->rejected);
      resp.mutable_partial_success()->set_error_message(p->error_message);
    }
    return resp.SerializeAsString();
  };
  switch (signal) {
    case otel::Signal::kTraces: {
      col_trace::ExportTraceServiceResponse r;
      return fill(r, [](auto& ps, int64_t n) { ps.set_rejected_spans(n); });
    }
    case otel::Signal::kMetrics: {
      col_metrics::ExportMetricsServiceResponse r;
      return fill(r, [](auto& ps, int64_t n) { ps.set_rejected_data_points(n); });
    }
    // Logs has no case body of its own and falls through to the code after the switch.
    case otel::Signal::kLogs:
      break;
  }
  col_logs::ExportLogsServiceResponse r;
  return fill(r, [](auto& ps, int64_t n) { ps.set_rejected_log_records(n); });
}

// Reads up to 8 bytes from `at` as a big-endian number; a shorter tail yields fewer bytes, e.g.
// the bytes 0x01 0x02 at 0 give 0x0102, and an `at` past the end gives 0.
uint64_t Load64(std::string_view bytes, size_t at) {
  uint64_t v = 0;
  for (size_t i = at; i < std::min(bytes.size(), at + 8); ++i) {
    v = (v << 8) | static_cast<uint8_t>(bytes[i]);
  }
  return v;
}

std::vector<OtlpStore::SpanKey> SpanKeys(const col_trace::ExportTraceServiceRequest& req) {
  std::vector<OtlpStore::SpanKey> keys;
  for (const auto& rs : req.resource_spans()) {
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& span : ss.spans()) {
        // Spans without a span id are not counted, so they never show up as duplicates.
        if (span.span_id().empty()) continue;
        const std::string& t = span.trace_id();
        // The two 8-byte halves of the trace id fold into one value that wraps modulo 2^64: halves
        // 1 and 2 give 1*31+2 = 33.
        keys.push_back({Load64(span.span_id(), 0), Load64(t, 0) * 31 + Load64(t, 8)});
      }
    }
  }
  return keys;
}

// One Export call: read the request, take the fault armed for it (waiting its delay on an alarm,
// not on a gRPC thread), check the token, decode, keep and answer.
class ExportReactor final : public grpc::ServerGenericBidiReactor {
 public:
  ExportReactor(std::shared_ptr<Shared> shared, grpc::GenericCallbackServerContext* ctx)
      : shared_(std::move(shared)), ctx_(ctx), method_(ctx->method()) {
    // The method path alone chooses the signal; any other path is finished here without reading,
    // and directly through Finish, because finish() needs a signal.
    signal_ = otel::SignalOfMethod(method_);
    if (!signal_) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + method_));
      return;
    }
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    // ok is false when the stream ended before a request arrived.
    if (!ok) return finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
    // Take consumes the fault, so each armed fault applies to one call only.
    fault_ = shared_->faults.Take(method_);
    nlohmann::json call = {
        {"time", TimeText(std::chrono::system_clock::now())},
        {"method", method_},
        {"metadata", MaskedMetadata(*ctx_)},
        {"request", {{"size", request_.Length()}}},
    };
    if (fault_ && fault_->code != grpc::StatusCode::OK) call["fault"] = CodeName(fault_->code);
    if (fault_ && fault_->delay.count() > 0) call["delay_ms"] = fault_->delay.count();
    if (fault_ && fault_->retry_after) call["retry_after_ms"] = fault_->retry_after->count();
    if (fault_ && fault_->partial_success) {
      call["partial_success"] = {{"rejected", fault_->partial_success->rejected},
                                 {"error_message", fault_->partial_success->error_message}};
    }
    // Every call that delivered a request is recorded here, before any refusal, so refused calls
    // appear in the log as well.
    shared_->recorder.Add(std::move(call));
    if (!fault_ || fault_->delay.count() <= 0) return answer();
    // The lock orders this step against OnCancel: either the cancellation was already seen, or
    // armed_ is set before the alarm, and a later OnCancel will then cancel it.
    std::lock_guard lock(mu_);
    if (cancelled_) {
      return finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
    }
    // A cancelled call cancels the alarm, which then fires at once with ok = false; a server
    // that stops is not held up by the delay.
    armed_ = true;
    alarm_.Set(std::chrono::system_clock::now() + fault_->delay, [this](bool fired) {
      if (!fired) return finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
      answer();
    });
  }

  // Can run on another thread while OnReadDone runs; mu_ keeps cancelled_ and armed_ consistent
  // between the two.
  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (armed_) alarm_.Cancel();
  }
  void OnWriteDone(bool) override {}
  // The reactor owns itself, and gRPC calls OnDone last, after Finish.
  void OnDone() override { delete this; }

 private:
  void answer() {
    // An armed error code is answered before the token is checked, so a fault also reaches callers
    // without a valid token.
    if (fault_ && fault_->code != grpc::StatusCode::OK) return finish(FaultStatus(*fault_));
    if (auto denied = CheckAccessToken(*shared_, *ctx_)) return finish(*denied);
    std::string bytes = otel::ByteBufferText(request_);
    auto req = otel::Request::Parse(*signal_, bytes);
    if (!req) return finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, req.error().Text()));
    std::optional<Fault::PartialSuccess> partial;
    if (fault_) partial = fault_->partial_success;
    OtlpStore::Accepted a;
    a.signal = *signal_;
    a.time = TimeText(std::chrono::system_clock::now());
    a.metadata = MaskedMetadata(*ctx_);
    a.items = req->Items();
    a.resources = req->EntryCount();
    // The rejected count is capped at the real item count: a fault asking for 10 rejected on a
    // request with 4 items records 4.
    a.rejected = partial ? std::min(partial->rejected, a.items) : 0;
    a.bytes = std::move(bytes);
    // Only a trace request carries span ids, and the parsed message's type shows which signal it
    // is.
    if (const auto* traces =
            dynamic_cast<const col_trace::ExportTraceServiceRequest*>(&req->message())) {
      a.spans = SpanKeys(*traces);
    }
    log::Logger()
        ->WithField("signal", std::string(otel::SignalLabel(*signal_)))
        .WithField("items", a.items)
        .WithField("size", static_cast<int64_t>(a.bytes.size()))
        .Debug("OTLP request received");
    shared_->otlp.Add(std::move(a));
    std::string resp = ExportResponse(*signal_, partial);
    grpc::Slice slice(resp);
    response_ = grpc::ByteBuffer(&slice, 1);
    // A single write carries the serialized response and ends the call with OK.
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void finish(const grpc::Status& status) {
    // Every error ending goes through here so that the store counts it under the code's name.
    shared_->otlp.Refused(*signal_, CodeName(status.error_code()));
    Finish(status);
  }

  std::shared_ptr<Shared> shared_;
  grpc::GenericCallbackServerContext* ctx_;
  const std::string method_;
  std::optional<otel::Signal> signal_;
  std::optional<Fault> fault_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  std::mutex mu_;
  bool cancelled_ = false;
  bool armed_ = false;
  grpc::Alarm alarm_;
};

class OtlpService final : public grpc::CallbackGenericService {
 public:
  explicit OtlpService(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    return new ExportReactor(shared_, ctx);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Compares against the label of each signal; any other name, including an empty one, gives
// nullopt.
std::optional<otel::Signal> ParseSignalName(std::string_view name) {
  for (otel::Signal s : otel::kSignals) {
    if (otel::SignalLabel(s) == name) return s;
  }
  return std::nullopt;
}

void OtlpStore::SetKeepBytes(size_t keep_bytes) {
  std::lock_guard lock(mu_);
  keep_bytes_ = keep_bytes;
}

void OtlpStore::Add(Accepted request) {
  std::lock_guard lock(mu_);
  // Totals count every accepted request, whether or not its bytes are kept.
  Totals& t = totals_[static_cast<int>(request.signal)];
  ++t.requests;
  t.items += request.items;
  t.bytes += static_cast<int64_t>(request.bytes.size());
  t.resources += request.resources;
  t.rejected += request.rejected;
  for (const SpanKey& k : request.spans) {
    // Once the set holds kMaxSpanKeys keys, a new key is counted as untracked; keys already in the
    // set still show up as duplicates.
    if (span_keys_.contains(k)) {
      ++duplicate_spans_;
    } else if (span_keys_.size() < kMaxSpanKeys) {
      span_keys_.insert(k);
    } else {
      ++untracked_spans_;
    }
  }
  // The keys have been folded into span_keys_, so the kept copy drops them.
  request.spans = {};
  // The cap is checked per request, not as a cutoff: with a cap of 100 and 90 kept, a 20-byte
  // request is only counted, while a later 10-byte one is still kept (90+10 is not over 100).
  if (kept_bytes_ + request.bytes.size() > keep_bytes_) {
    ++t.counted_only;
    return;
  }
  ++t.kept;
  kept_bytes_ += request.bytes.size();
  kept_.push_back(std::move(request));
}

void OtlpStore::Refused(otel::Signal signal, const std::string& code) {
  std::lock_guard lock(mu_);
  ++totals_[static_cast<int>(signal)].refused[code];
}

nlohmann::json OtlpStore::Received(std::optional<otel::Signal> signal) const {
  // Rendered on demand: the raw bytes are what is held.
  std::vector<Accepted> picked;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : kept_) {
      if (!signal || a.signal == *signal) picked.push_back(a);
    }
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : picked) {
    nlohmann::json entry = {
        {"signal", std::string(otel::SignalLabel(a.signal))},
        {"time", a.time},
        {"metadata", a.metadata},
        {"size", a.bytes.size()},
        {"items", a.items},
        {"resources", a.resources},
        {"rejected_items", a.rejected},
    };
    auto req = otel::Request::Parse(a.signal, a.bytes);
    // A stored request that does not parse again is listed with "request": null.
    entry["request"] = req ? MessageJson(req->message()) : nlohmann::json(nullptr);
    if (a.bytes.size() <= kOtlpInlineRaw) entry["raw_base64"] = base::Base64Encode(a.bytes);
    out.push_back(std::move(entry));
  }
  return out;
}

size_t OtlpStore::KeptCount(std::optional<otel::Signal> signal) const {
  std::lock_guard lock(mu_);
  if (!signal) return kept_.size();
  // The per-signal kept counter rises together with kept_, so it matches the number of that
  // signal's entries in kept_.
  return static_cast<size_t>(totals_[static_cast<int>(*signal)].kept);
}

nlohmann::json OtlpStore::Stats() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::object();
  for (otel::Signal s : otel::kSignals) {
    const Totals& t = totals_[static_cast<int>(s)];
    out[std::string(otel::SignalLabel(s))] = {
        {"requests", t.requests},
        {"items", t.items},
        {"bytes", t.bytes},
        {"resources", t.resources},
        {"rejected_items", t.rejected},
        {"kept", t.kept},
        {"counted_only", t.counted_only},
        {"refused", t.refused},
    };
  }
  // Span counts are shared by all trace requests, so they are added to the traces entry only.
  out["traces"]["distinct_spans"] = span_keys_.size();
  out["traces"]["duplicate_spans"] = duplicate_spans_;
  out["traces"]["spans_untracked"] = untracked_spans_;
  return out;
}

std::unique_ptr<grpc::CallbackGenericService> NewOtlpService(std::shared_ptr<Shared> shared) {
  return std::make_unique<OtlpService>(std::move(shared));
}

}  // namespace orvix::devcloud
