#include "devcloud.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include "base/strings.h"
#include "base/uuid.h"
#include "configuration-service/grpc/cfg_service.grpc.pb.h"
#include "files.h"
#include "listen.h"
#include "log/logger.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"
#include "otel/rpc.h"
#include "plugins_health.h"
#include "tls.h"

namespace orvix::devcloud {
namespace {

namespace reg = ::quorvane::orvix::service::contract::internal;
namespace cfg = ::quorvane::orvix::configurationservice::contract::internal;

// Full gRPC paths, written into each recorded call's "method" and matched against armed faults,
// which may also name just the part after the last slash.
constexpr char kRegisterClientMethod[] =
    "/quorvane.orvix.service.contract.internal.OrvixClientService/RegisterClient";
constexpr char kSyncConfigurationMethod[] =
    "/quorvane.orvix.configurationservice.contract.internal.ConfigurationExternalService/"
    "SyncConfiguration";

// Response header names for SyncConfiguration. A fault's omit_headers list is matched against
// exactly these strings.
constexpr char kRevisionHeader[] = "qv-orvixclient-plugin-config-revision";
constexpr char kRevisionHashHeader[] = "qv-orvixclient-plugin-config-revision-hash";
constexpr char kFullHeader[] = "qv-orvixclient-plugin-config-full";

// Status codes and the names used in fault requests and call records. The size 17 must match the
// number of entries. ParseCodeName scans it one way and CodeName the other.
constexpr std::array<std::pair<grpc::StatusCode, const char*>, 17> kCodeNames = {{
    {grpc::StatusCode::OK, "OK"},
    {grpc::StatusCode::CANCELLED, "Canceled"},
    {grpc::StatusCode::UNKNOWN, "Unknown"},
    {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument"},
    {grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
    {grpc::StatusCode::NOT_FOUND, "NotFound"},
    {grpc::StatusCode::ALREADY_EXISTS, "AlreadyExists"},
    {grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
    {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted"},
    {grpc::StatusCode::FAILED_PRECONDITION, "FailedPrecondition"},
    {grpc::StatusCode::ABORTED, "Aborted"},
    {grpc::StatusCode::OUT_OF_RANGE, "OutOfRange"},
    {grpc::StatusCode::UNIMPLEMENTED, "Unimplemented"},
    {grpc::StatusCode::INTERNAL, "Internal"},
    {grpc::StatusCode::UNAVAILABLE, "Unavailable"},
    {grpc::StatusCode::DATA_LOSS, "DataLoss"},
    {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
}};

}  // namespace

// Turns the client's request metadata into a JSON object for the call record. A key sent once maps
// to its string. A repeated key becomes an array in arrival order: values "a", "b", "c" for one
// key give ["a","b","c"], the second value turning the string into an array and the third being
// appended.
nlohmann::json MetadataJson(const grpc::ServerContextBase& ctx) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : ctx.client_metadata()) {
    std::string key(k.data(), k.size());
    std::string value(v.data(), v.size());
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = value;
    } else if (it->is_array()) {
      it->push_back(value);
    } else {
      *it = nlohmann::json::array({*it, value});
    }
  }
  return out;
}

// Converts a protobuf message to nlohmann JSON by way of protobuf's JSON printer, so field names
// appear in lowerCamelCase, which BeginCall relies on when it reads "pluginId". A printer failure
// yields {"error": message}. Text that does not parse comes back as a plain JSON string instead of
// throwing.
nlohmann::json MessageJson(const google::protobuf::Message& msg) {
  std::string text;
  auto status = google::protobuf::util::MessageToJsonString(msg, &text);
  if (!status.ok()) return nlohmann::json{{"error", std::string(status.message())}};
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return text;
  return parsed;
}

// Formats a time as UTC ISO 8601 with milliseconds. For example, 1234 ms after the epoch gives
// "1970-01-01T00:00:01" from strftime plus ".234Z" from the remainder of 1234 divided by 1000.
std::string TimeText(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 40> buf{};
  size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::array<char, 8> frac{};
  std::snprintf(frac.data(), frac.size(), ".%03dZ", static_cast<int>(ms));
  return std::string(buf.data(), n) + frac.data();
}

namespace {

// Answers RegisterClient by checking the shared access token and returning a signed token that
// carries the client identifier and an expiry.
class OrvixClientServiceImpl final : public reg::OrvixClientService::Service {
 public:
  explicit OrvixClientServiceImpl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // The fault is taken and the call recorded before the token check, so an armed fault applies,
  // and is used up, even when the request would fail authentication.
  grpc::Status RegisterClient(grpc::ServerContext* ctx, const reg::RegisterClientRequest* request,
                              reg::RegisterClientResponse* response) override {
    // The recorded copy has its access token replaced by kMaskedToken, so the record file and
    // /calls never hold the real token. An empty token is left as it is, so the record still shows
    // that it was missing.
    reg::RegisterClientRequest masked = *request;
    auto* masked_req = masked.mutable_register_client_req();
    if (!masked_req->access_token().empty()) masked_req->set_access_token(kMaskedToken);
    if (auto fault = BeginCall(*shared_, *ctx, kRegisterClientMethod, MessageJson(masked))) {
      return *fault;
    }

    const auto& req = request->register_client_req();
    // An empty token is rejected even when the configured one is also empty. Start also refuses to
    // run without one.
    if (req.access_token().empty() || req.access_token() != shared_->options.access_token) {
      return {grpc::StatusCode::UNAUTHENTICATED, "invalid access token"};
    }
    // A client that does not say who it is becomes a new client, as the real cloud may decide:
    // an agent that forgets to send its stored identifier shows up as a second client.
    std::string client_id = req.client_id_override();
    if (client_id.empty()) {
      auto id = base::NewRandomUUID();
      if (!id) return {grpc::StatusCode::INTERNAL, id.error().Text()};
      client_id = base::UUIDString(*id);
    }
    // The lifetime is read at each registration, so a change through /token-lifetime applies only
    // to tokens issued afterwards. For example, with now = 1000 s and a lifetime of 3600 the
    // claims hold iat 1000 and exp 4600.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    nlohmann::json claims = {
        {"orvix", {{"orvix_client_id", client_id}}},
        {"iat", now},
        {"exp", now + shared_->token_lifetime_s.load()},
    };
    auto token = shared_->signer.Sign(claims);
    if (!token) return {grpc::StatusCode::INTERNAL, token.error().Text()};
    response->set_result(*token);
    log::Logger()->WithField("client-id", client_id).Info("Client registered");
    return grpc::Status::OK;
  }

 private:
  // Shared with every other service and with the control handlers. It outlives this object for as
  // long as any of them holds it.
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Runs BeginCall and then the bearer check, in that order. An armed fault is therefore taken,
// recorded and slept even for a call without a valid token, and an injected failure wins over an
// authentication error. The out parameters are filled only when a fault was taken.
std::optional<grpc::Status> BeginAuthorizedCall(Shared& shared, const grpc::ServerContext& ctx,
                                                std::string_view method,
                                                nlohmann::json request_json,
                                                std::vector<std::string>* omit_headers,
                                                std::optional<int64_t>* drop_after_bytes,
                                                std::optional<Fault>* taken) {
  if (auto fault = BeginCall(shared, ctx, method, std::move(request_json), omit_headers,
                             drop_after_bytes, taken)) {
    return fault;
  }
  return CheckBearer(shared, ctx);
}

namespace {

// Streams configuration records for one plugin instance from the shared configuration store,
// starting after the revision the client says it already has.
class ConfigurationServiceImpl final : public cfg::ConfigurationExternalService::Service {
 public:
  explicit ConfigurationServiceImpl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  grpc::Status SyncConfiguration(
      grpc::ServerContext* ctx,
      const cfg::ConfigurationExternalServiceSyncConfigurationRequest* req,
      grpc::ServerWriter<cfg::ConfigurationExternalServiceSyncConfigurationResponse>* writer)
      override {
    std::vector<std::string> omit;
    // omit receives the header names of an armed fault, so one fault can make the response lack
    // chosen revision headers.
    if (auto s = BeginAuthorizedCall(*shared_, *ctx, kSyncConfigurationMethod, MessageJson(*req),
                                     &omit)) {
      return *s;
    }
    // The store decides which records to send, and whether the answer is a full set or only
    // changes, from the client's revision, plugin and instance.
    ConfigAnswer answer =
        shared_->config.Answer(req->revision(), req->plugin_id(), req->instance_id());
    // Adds a response header unless the fault listed its name. Names must match the constants
    // above exactly.
    auto header = [&](const char* name, const std::string& value) {
      if (std::find(omit.begin(), omit.end(), name) == omit.end()) {
        ctx->AddInitialMetadata(name, value);
      }
    };
    header(kRevisionHeader, std::to_string(answer.revision));
    header(kRevisionHashHeader, answer.hash);
    // The full header is only ever sent as "true". Its absence is how a client learns the answer
    // is not a full set.
    if (answer.full) header(kFullHeader, "true");
    // With no records there is no Write to carry the headers, so they are sent on their own ahead
    // of the status.
    if (answer.records.empty()) writer->SendInitialMetadata();
    for (const auto& rec : answer.records) {
      cfg::ConfigurationExternalServiceSyncConfigurationResponse resp;
      auto* item = resp.mutable_configuration();
      item->set_key(rec.key);
      item->set_type(rec.type);
      item->set_payload(rec.payload);
      item->set_revision(rec.revision);
      // Write fails once the client has gone. The remaining records are dropped and the call ends
      // as CANCELLED.
      if (!writer->Write(resp)) return {grpc::StatusCode::CANCELLED, "stream closed by the client"};
    }
    log::Logger()
        ->WithField("plugin-id", req->plugin_id())
        .WithField("revision", req->revision())
        .WithField("answer-revision", answer.revision)
        .WithField("records", static_cast<int64_t>(answer.records.size()))
        .Debug("Configuration served");
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Writes a JSON reply with a trailing newline. The replace handler turns invalid UTF-8 in recorded
// strings into replacement characters instead of throwing inside a handler.
void ReplyJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                  "application/json");
}

}  // namespace

base::Result<int> ParseLoopbackAddress(std::string_view address) {
  // The last colon splits host from port, so every character before it must spell exactly
  // 127.0.0.1.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Errorf("address %q: missing port", std::string(address));
  }
  if (address.substr(0, colon) != "127.0.0.1") {
    return base::Errorf("address %q: only 127.0.0.1 is served", std::string(address));
  }
  std::string_view port_text = address.substr(colon + 1);
  // At most five digits keeps stoi within int range and rules out signs and spaces. The 65535
  // limit is checked right after.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Errorf("address %q: invalid port", std::string(address));
  }
  int port = std::stoi(std::string(port_text));
  if (port > 65535) return base::Errorf("address %q: invalid port", std::string(address));
  return port;
}

// Matches a name exactly as spelled in kCodeNames, so case matters. "Cancelled" is also taken as
// CANCELLED. Any other name, including an empty string, gives nullopt.
std::optional<grpc::StatusCode> ParseCodeName(std::string_view name) {
  for (const auto& [code, text] : kCodeNames) {
    if (name == text) return code;
  }
  if (name == "Cancelled") return grpc::StatusCode::CANCELLED;
  return std::nullopt;
}

// The reverse lookup. A code not in the table is reported as "Unknown".
const char* CodeName(grpc::StatusCode code) {
  for (const auto& [c, text] : kCodeNames) {
    if (c == code) return text;
  }
  return "Unknown";
}

// Opens the record file for appending, so earlier runs' lines are kept. Until this succeeds, Add
// keeps calls in memory only.
base::Status Recorder::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  file_.open(path, std::ios::app);
  if (!file_) return base::Errorf("open record file %s: cannot write", path);
  return base::OkStatus();
}

// Each call goes to the file as one JSON line, flushed at once so a reader following the file sees
// it right away. It is also kept in memory for /calls, which grows for the life of the process.
void Recorder::Add(nlohmann::json call) {
  std::lock_guard lock(mu_);
  if (file_.is_open()) {
    file_ << call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    file_.flush();
  }
  calls_.push_back(std::move(call));
}

// Returns the recorded calls in arrival order, filtered by method. An empty filter returns all of
// them. A call with path "/a.Svc/RegisterClient" matches either that path or "RegisterClient". A
// path without a slash gives npos + 1 = 0, so its bare name is the whole path.
nlohmann::json Recorder::Calls(std::string_view method) const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& call : calls_) {
    // A full path or the bare method name, as faults take it.
    std::string full = call.value("method", "");
    std::string_view bare = std::string_view(full).substr(full.rfind('/') + 1);
    if (method.empty() || full == method || bare == method) out.push_back(call);
  }
  return out;
}

// Faults are kept in arming order, and Take returns the first match, so the faults from one
// "codes" list fire in their listed order.
void Faults::Add(Fault fault) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(fault));
}

// Returns a copy of the first pending fault that matches the method, by full path or bare name,
// and the plugin. A fault without a plugin matches any plugin, including the empty one used for
// calls without a mailbox poll.
std::optional<Fault> Faults::Take(std::string_view method, std::string_view plugin) {
  std::string_view bare = method.substr(method.rfind('/') + 1);
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A timed fault whose window has passed is removed while scanning, whether or not it matches
    // this call.
    if (it->until && now >= *it->until) {
      it = pending_.erase(it);
      continue;
    }
    if ((it->method != method && it->method != bare) ||
        (!it->plugin.empty() && it->plugin != plugin)) {
      ++it;
      continue;
    }
    Fault fault = *it;
    // A timed fault stays until its window ends and applies to every matching call in it. A
    // counted fault loses one use per call and is removed at zero. For example, with count 2 the
    // first call leaves 1 and the second removes it. The copy is taken before the decrement, so it
    // shows the uses left before this call.
    if (!it->until && --it->count <= 0) pending_.erase(it);
    return fault;
  }
  return std::nullopt;
}

// Returns nullopt when the "authorization" metadata holds "Bearer " followed by a token that this
// instance's signer verifies and whose integer exp is still in the future. Every other case
// becomes UNAUTHENTICATED with a reason. exp equal to the current second already counts as
// expired.
std::optional<grpc::Status> CheckBearer(const Shared& shared, const grpc::ServerContext& ctx) {
  const auto& md = ctx.client_metadata();
  auto it = md.find("authorization");
  if (it == md.end())
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing bearer token");
  std::string_view value(it->second.data(), it->second.size());
  constexpr std::string_view kPrefix = "Bearer ";
  // Both the prefix and its case must match exactly, and "Bearer " with nothing after it is
  // refused before any verification is tried.
  if (value.substr(0, kPrefix.size()) != kPrefix || value.size() == kPrefix.size()) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "authorization is not a bearer token");
  }
  auto claims = shared.signer.Verify(value.substr(kPrefix.size()));
  if (!claims) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                        "invalid bearer token: " + claims.error().Text());
  }
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bearer token has no expiry");
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (exp->get<int64_t>() <= now) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bearer token has expired");
  }
  return std::nullopt;
}

// Common start of every handled call. It picks the plugin from the request, takes one matching
// fault, records the call with the details of that fault, sleeps its delay, hands its serving
// options to the caller, and returns the injected status unless the fault's code is OK. When no
// fault matches, the out parameters are left untouched.
std::optional<grpc::Status> BeginCall(Shared& shared, const grpc::ServerContext& ctx,
                                      std::string_view method, nlohmann::json request_json,
                                      std::vector<std::string>* omit_headers,
                                      std::optional<int64_t>* drop_after_bytes,
                                      std::optional<Fault>* taken) {
  // A mailbox poll is for the plugin of its first entry.
  std::string plugin;
  // The JSON comes from MessageJson, hence the lowerCamelCase "pluginId". Requests without a
  // non-empty "plugins" list of objects leave the plugin empty, which only plugin-less faults
  // match.
  if (request_json.is_object() && request_json.contains("plugins") &&
      request_json["plugins"].is_array() && !request_json["plugins"].empty() &&
      request_json["plugins"][0].is_object()) {
    plugin = request_json["plugins"][0].value("pluginId", std::string());
  }
  // The fault is taken before the record is built so the record can show what was injected.
  auto fault = shared.faults.Take(method, plugin);
  nlohmann::json call = {
      {"time", TimeText(std::chrono::system_clock::now())},
      {"method", std::string(method)},
      {"metadata", MetadataJson(ctx)},
      {"request", std::move(request_json)},
  };
  // A fault with code OK only changes how the call is served, so no "fault" name is recorded for
  // it.
  if (fault && fault->code != grpc::StatusCode::OK) call["fault"] = CodeName(fault->code);
  if (fault && fault->delay.count() > 0) call["delay_ms"] = fault->delay.count();
  if (fault && !fault->omit_headers.empty()) call["omit_headers"] = fault->omit_headers;
  if (fault && fault->drop_after_bytes) call["drop_after_bytes"] = *fault->drop_after_bytes;
  if (fault && fault->drop_after_chunks) call["drop_after_chunks"] = *fault->drop_after_chunks;
  if (fault && fault->ignore_ack) call["ignore_ack"] = true;
  if (fault && fault->retry_after) call["retry_after_ms"] = fault->retry_after->count();
  shared.recorder.Add(std::move(call));
  log::Logger()->WithField("method", std::string(method)).Debug("Call received");
  if (!fault) return std::nullopt;
  // The delay runs on the handler's thread after the call is recorded, so /calls shows the call
  // while it is still waiting.
  if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
  if (omit_headers != nullptr) *omit_headers = fault->omit_headers;
  if (drop_after_bytes != nullptr) *drop_after_bytes = fault->drop_after_bytes;
  if (taken != nullptr) *taken = fault;
  // A fault with code OK lets the handler go on serving, with the omitted headers, drop point or
  // other options it copied out above.
  if (fault->code == grpc::StatusCode::OK) return std::nullopt;
  return FaultStatus(*fault);
}

// Builds the injected status with a message such as "injected fault: Unavailable". With
// retry_after set, retry information is attached through otel::WithRetryInfo.
grpc::Status FaultStatus(const Fault& fault) {
  std::string message = base::Sprintf("injected fault: %s", CodeName(fault.code));
  if (fault.retry_after) return otel::WithRetryInfo(fault.code, message, *fault.retry_after);
  return grpc::Status(fault.code, message);
}

// The faults of one control request: {"method", "code" | "codes": [...], "delay_ms",
// "omit_headers": [...], "drop_after_bytes", "drop_after_chunks", "ignore_ack", "plugin",
// "retry_after_ms", "partial_success": {"rejected", "error_message"}, "count" | "for_ms"}. A list
// of codes arms one fault per code, in order.
base::Result<std::vector<Fault>> ParseFault(const nlohmann::json& body) {
  // One template fault is filled from the body, then copied once per code name at the end. Each
  // copy shares the count, window, delay and other options.
  Fault f;
  f.method = body.value("method", std::string());
  if (f.method.empty()) return base::Error("method is required");
  if (body.contains("count")) {
    if (!body["count"].is_number_integer()) return base::Error("count must be an integer");
    f.count = body["count"].get<int>();
    if (f.count < 1) return base::Error("count must be at least 1");
  }
  if (body.contains("for_ms")) {
    if (!body["for_ms"].is_number_integer() || body["for_ms"].get<int64_t>() < 1) {
      return base::Error("for_ms must be a positive integer");
    }
    if (body.contains("count")) return base::Error("for_ms and count exclude each other");
    if (body.contains("codes")) return base::Error("for_ms takes one code, not codes");
    // The window starts when the fault is armed, not at the first matching call.
    f.until = std::chrono::steady_clock::now() +
              std::chrono::milliseconds(body["for_ms"].get<int64_t>());
  }
  if (body.contains("delay_ms")) {
    if (!body["delay_ms"].is_number_integer() || body["delay_ms"].get<int64_t>() < 0) {
      return base::Error("delay_ms must be a non-negative integer");
    }
    f.delay = std::chrono::milliseconds(body["delay_ms"].get<int64_t>());
  }
  if (body.contains("omit_headers")) {
    if (!body["omit_headers"].is_array()) return base::Error("omit_headers must be a list");
    for (const auto& h : body["omit_headers"]) {
      if (!h.is_string()) return base::Error("omit_headers must be a list of names");
      f.omit_headers.push_back(h.get<std::string>());
    }
  }
  if (body.contains("drop_after_bytes")) {
    if (!body["drop_after_bytes"].is_number_integer() ||
        body["drop_after_bytes"].get<int64_t>() < 0) {
      return base::Error("drop_after_bytes must be a non-negative integer");
    }
    // drop_after_bytes requires SendMessage as the bare name, whether or not the method was given
    // as a full path. It cannot be combined with a code because the call is ended by the drop.
    std::string_view bare = std::string_view(f.method).substr(f.method.rfind('/') + 1);
    if (bare != "SendMessage") return base::Error("drop_after_bytes applies to SendMessage only");
    if (body.contains("code") || body.contains("codes")) {
      return base::Error("drop_after_bytes ends the call itself; code and codes do not apply");
    }
    f.drop_after_bytes = body["drop_after_bytes"].get<int64_t>();
  }
  // Mailbox polls are recognised by suffix, so both full paths and bare names of either poll
  // method count.
  const bool mailbox =
      f.method.ends_with("GetMessagesForPlugin") || f.method.ends_with("GetMessages");
  if (body.contains("drop_after_chunks")) {
    if (!body["drop_after_chunks"].is_number_integer() ||
        body["drop_after_chunks"].get<int64_t>() < 0) {
      return base::Error("drop_after_chunks must be a non-negative integer");
    }
    if (!mailbox) return base::Error("drop_after_chunks applies to mailbox polls only");
    f.drop_after_chunks = body["drop_after_chunks"].get<int64_t>();
  }
  if (body.contains("ignore_ack")) {
    if (!body["ignore_ack"].is_boolean()) return base::Error("ignore_ack must be true or false");
    if (!mailbox) return base::Error("ignore_ack applies to mailbox polls only");
    f.ignore_ack = body["ignore_ack"].get<bool>();
  }
  if (body.contains("plugin")) {
    if (!body["plugin"].is_string()) return base::Error("plugin must be a string");
    if (!mailbox) return base::Error("plugin applies to mailbox polls only");
    f.plugin = body["plugin"].get<std::string>();
  }
  // OTLP methods are recognised by the bare "Export" or by the full-path prefix. partial_success
  // is refused for anything else.
  const bool otlp = f.method == "Export" || f.method.starts_with(kOtlpMethodPrefix);
  if (body.contains("retry_after_ms")) {
    if (!body["retry_after_ms"].is_number_integer() || body["retry_after_ms"].get<int64_t>() < 0) {
      return base::Error("retry_after_ms must be a non-negative integer");
    }
    // retry_after only makes sense on a failure, so an explicit code or codes entry is required.
    if (!body.contains("code") && !body.contains("codes")) {
      return base::Error("retry_after_ms needs a code to fail the call with");
    }
    f.retry_after = std::chrono::milliseconds(body["retry_after_ms"].get<int64_t>());
  }
  if (body.contains("partial_success")) {
    const auto& p = body["partial_success"];
    if (!otlp) return base::Error("partial_success applies to OTLP Export calls only");
    if (body.contains("code") || body.contains("codes")) {
      return base::Error("partial_success answers the call; code and codes do not apply");
    }
    if (!p.is_object() || !p.contains("rejected") || !p["rejected"].is_number_integer() ||
        p["rejected"].get<int64_t>() < 0 ||
        (p.contains("error_message") && !p["error_message"].is_string())) {
      return base::Error(
          "partial_success must be {\"rejected\": N (0 or more), \"error_message\": text}");
    }
    f.partial_success = Fault::PartialSuccess{p["rejected"].get<int64_t>(),
                                              p.value("error_message", std::string())};
  }
  // Whether the fault changes how a call is served without failing it. Only such a fault may carry
  // code OK or leave out the code.
  const bool serves = f.delay.count() > 0 || !f.omit_headers.empty() || f.drop_after_bytes ||
                      f.drop_after_chunks || f.ignore_ack || f.partial_success;
  std::vector<std::string> names;
  if (body.contains("codes")) {
    if (!body["codes"].is_array() || body["codes"].empty()) {
      return base::Error("codes must be a non-empty list");
    }
    // Entries that are not strings become empty names, which ParseCodeName rejects below, failing
    // the whole request.
    for (const auto& c : body["codes"]) names.push_back(c.is_string() ? c.get<std::string>() : "");
  } else if (body.contains("code")) {
    names.push_back(body.value("code", std::string()));
  } else if (!serves) {
    return base::Error(
        "one of code, codes, delay_ms, omit_headers, drop_after_bytes, drop_after_chunks, "
        "ignore_ack or partial_success is required");
  } else {
    // With no code given, a serving-only fault gets code OK. For example,
    // {"method":"Export","delay_ms":500} arms one OK fault that only delays.
    names.push_back("OK");
  }
  std::vector<Fault> out;
  for (const auto& name : names) {
    auto code = ParseCodeName(name);
    if (!code) return base::Error("unknown status code: " + name);
    // OK is refused for a fault that changes nothing, so {"method":"X","code":"OK"} fails as an
    // unknown status code.
    if (*code == grpc::StatusCode::OK && !serves) {
      return base::Error("unknown status code: " + name);
    }
    // All names are checked before anything is returned, so one bad name arms none of them. The
    // caller arms the list only after a full success.
    Fault one = f;
    one.code = *code;
    out.push_back(std::move(one));
  }
  return out;
}

// Options move into the shared state. The token lifetime goes into a separate seconds value that
// /token-lifetime can change while calls read it.
DevCloud::DevCloud(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
  shared_->token_lifetime_s = shared_->options.token_lifetime.count();
}

// Stop runs at most once, so destroying an instance that was already stopped, or never started, is
// harmless.
DevCloud::~DevCloud() { Stop(); }

// Starts in order: validate options, metadata server, record file, signer, TLS, configuration
// revisions, the gRPC server, then the control server. On failure it returns at once. Anything
// already started is left for Stop, which only touches what exists.
base::Status DevCloud::Start() {
  const Options& opts = shared_->options;
  if (opts.access_token.empty()) return base::Error("an access token is required");
  ORVIX_ASSIGN_OR_RETURN(int grpc_port, ParseLoopbackAddress(opts.listen));
  ORVIX_ASSIGN_OR_RETURN(int control_port, ParseLoopbackAddress(opts.control));
  if (opts.metadata_provider != MetadataProvider::kNone) {
    metadata_ = std::make_unique<MetadataServer>(opts.metadata_provider);
    ORVIX_RETURN_IF_ERROR(metadata_->Start(opts.metadata));
  }
  if (!opts.record.empty()) ORVIX_RETURN_IF_ERROR(shared_->recorder.Open(opts.record));
  // Uploaded files are kept beside the record, where tests and demos look for it.
  shared_->sluice.SetDirectory(
      opts.record.empty()
          ? ""
          : (std::filesystem::path(opts.record).parent_path() / "sluice-files").string());
  // Each start draws a new random signing key, and every bearer token is verified against this
  // signer.
  ORVIX_ASSIGN_OR_RETURN(shared_->signer, TokenSigner::NewRandom());

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // With TLS a fresh loopback certificate is generated and its CA written to ca_file, truncating
  // it, for clients to trust. Client certificates are not requested.
  if (opts.tls) {
    if (opts.ca_file.empty()) return base::Error("TLS needs a file to write the CA certificate to");
    ORVIX_ASSIGN_OR_RETURN(TlsMaterial tls, GenerateLoopbackTls());
    std::ofstream ca(opts.ca_file, std::ios::trunc);
    ca << tls.ca_pem;
    ca.close();
    if (!ca) return base::Errorf("write CA certificate %s: cannot write", opts.ca_file);
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    ssl.pem_key_cert_pairs.push_back({tls.key_pem, tls.cert_pem});
    creds = grpc::SslServerCredentials(ssl);
  }

  // Scenario revisions are appended in file order. A revision the store rejects stops start-up.
  // The moved-from list is then cleared.
  for (auto& rev : shared_->options.scenario) {
    ORVIX_RETURN_IF_ERROR(shared_->config.Append(std::move(rev)));
  }
  shared_->options.scenario.clear();

  services_.push_back(std::make_unique<OrvixClientServiceImpl>(shared_));
  services_.push_back(std::make_unique<ConfigurationServiceImpl>(shared_));
  // The hold is set before the mailbox service is built from the shared state.
  shared_->mailbox.SetHold(opts.mailbox_hold);
  services_.push_back(NewMailboxService(shared_));
  services_.push_back(NewSluiceService(shared_));
  shared_->otlp.SetKeepBytes(opts.otlp_keep_bytes);
  otlp_service_ = NewOtlpService(shared_);
  grpc::ServerBuilder builder;
  // grpc_port_ receives the port actually bound, which differs from grpc_port when that was 0. A
  // result of 0 means no port was bound, which the check below treats as failure.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(grpc_port), creds, &grpc_port_);
  for (auto& service : services_) builder.RegisterService(service.get());
  // OTLP is served as a generic callback service rather than through generated stubs, so it is
  // registered separately.
  builder.RegisterCallbackGenericService(otlp_service_.get());
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || grpc_port_ == 0) {
    return base::Errorf("listen on %s: gRPC server did not start", opts.listen);
  }

  http_ = std::make_unique<httplib::Server>();
  SetUpControl();
  // An optional TUF repository directory is served over the control HTTP server. If that fails,
  // the already running gRPC server is shut down.
  if (!opts.tuf_repo.empty()) {
    if (auto s = ServeDirectory(*http_, "/tuf/repository", opts.tuf_repo); !s) {
      server_->Shutdown();
      server_.reset();
      return s;
    }
  }
  // Port 0 lets the system choose a free port. The chosen or requested port ends up in
  // control_port_, and a value of 0 or less means binding failed.
  if (control_port == 0) {
    control_port_ = http_->bind_to_any_port("127.0.0.1");
  } else if (http_->bind_to_port("127.0.0.1", control_port)) {
    control_port_ = control_port;
  }
  if (control_port_ <= 0) {
    server_->Shutdown();
    server_.reset();
    return base::Errorf("listen on %s: control server did not start", opts.control);
  }
  // The HTTP server only starts accepting after every route is registered, on its own thread,
  // which Stop joins.
  http_thread_ = ListenInBackground(*http_);
  return base::OkStatus();
}

// Registers the control endpoints. Each lambda holds its own shared_ptr to the state.
void DevCloud::SetUpControl() {
  auto shared = shared_;
  http_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain");
  });
  http_->Get("/calls", [shared](const httplib::Request& req, httplib::Response& res) {
    ReplyJson(res, 200, shared->recorder.Calls(req.get_param_value("method")));
  });
  // The full reply holds the completed messages themselves.
  http_->Get("/sluice/messages", [shared](const httplib::Request& req, httplib::Response& res) {
    // ?count: only how many completed, for pollers that wait for a number of messages.
    if (req.has_param("count")) return ReplyJson(res, 200, {{"count", shared->sluice.Count()}});
    ReplyJson(res, 200, shared->sluice.Messages());
  });
  http_->Get("/otlp/received", [shared](const httplib::Request& req, httplib::Response& res) {
    // An absent signal means all signals. An unknown name is a 400 rather than being ignored.
    std::optional<otel::Signal> signal;
    if (req.has_param("signal")) {
      signal = ParseSignalName(req.get_param_value("signal"));
      if (!signal) {
        return ReplyJson(res, 400, {{"error", "signal must be traces, metrics or logs"}});
      }
    }
    // ?count: only how many are kept, for pollers that wait for a number of requests.
    if (req.has_param("count")) {
      return ReplyJson(res, 200, {{"count", shared->otlp.KeptCount(signal)}});
    }
    ReplyJson(res, 200, shared->otlp.Received(signal));
  });
  http_->Get("/otlp/stats", [shared](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200, shared->otlp.Stats());
  });
  http_->Get("/plugins/health", [shared](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200, PluginsHealth(shared->sluice.Messages()));
  });
  http_->Get("/configuration", [shared](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200, shared->config.Json());
  });
  http_->Post("/configuration", [shared](const httplib::Request& req, httplib::Response& res) {
    auto rev = ParseRevisionText(req.body);
    if (!rev) return ReplyJson(res, 400, {{"error", rev.error().Text()}});
    // Number, hash and record count are copied before the revision is moved into the store, which
    // is needed for the log and the reply. A revision the store refuses gets 409.
    int64_t number = rev->revision;
    std::string hash = rev->hash;
    size_t records = rev->records.size();
    if (auto s = shared->config.Append(std::move(rev).value()); !s) {
      return ReplyJson(res, 409, {{"error", s.error().Text()}});
    }
    log::Logger()->WithField("revision", number).Info("Configuration revision added");
    ReplyJson(res, 200, {{"revision", number}, {"hash", hash}, {"records", records}});
  });
  http_->Post("/fault", [shared](const httplib::Request& req, httplib::Response& res) {
    // Every fault from the body is parsed and validated before any is armed, so a 400 leaves the
    // pending faults unchanged. The reply echoes the request body.
    auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object()) return ReplyJson(res, 400, {{"error", "body is not a JSON object"}});
    auto fault = ParseFault(body);
    if (!fault) return ReplyJson(res, 400, {{"error", fault.error().Text()}});
    for (auto& f : *fault) {
      log::Logger()
          ->WithField("method", f.method)
          .WithField("code", CodeName(f.code))
          .WithField("delay", f.delay)
          .WithField("count", f.count)
          .Info("Fault armed");
      shared->faults.Add(std::move(f));
    }
    ReplyJson(res, 200, body);
  });
  http_->Get("/mailbox", [shared](const httplib::Request&, httplib::Response& res) {
    ReplyJson(res, 200, shared->mailbox.Json());
  });
  http_->Post("/mailbox", [shared](const httplib::Request& req, httplib::Response& res) {
    auto msg = ParseMailboxMessage(req.body);
    if (!msg) return ReplyJson(res, 400, {{"error", msg.error().Text()}});
    // Fields are copied before the message is moved into the mailbox, which returns its
    // identifier.
    const std::string plugin = msg->plugin, instance = msg->instance;
    const size_t chunks = msg->chunks.size(), size = msg->size;
    uint64_t id = shared->mailbox.Enqueue(std::move(msg).value());
    log::Logger()
        ->WithField("id", id)
        .WithField("plugin", plugin)
        .WithField("instance", instance)
        .Debug("Mailbox message queued");
    ReplyJson(res, 200, {{"id", id}, {"chunks", chunks}, {"size", size}});
  });
  // Changes the lifetime of tokens issued afterwards. Tokens already given out keep their exp.
  // Anything but an integer of at least 1 is refused.
  http_->Post("/token-lifetime", [shared](const httplib::Request& req, httplib::Response& res) {
    auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!body.is_object() || !body.contains("seconds") || !body["seconds"].is_number_integer() ||
        body["seconds"].get<int64_t>() < 1) {
      return ReplyJson(res, 400, {{"error", "seconds must be a positive integer"}});
    }
    shared->token_lifetime_s = body["seconds"].get<int64_t>();
    ReplyJson(res, 200, body);
  });
}

// Runs once. The control server is stopped and its thread joined before the gRPC server goes down.
// Shutdown gives calls still running, such as held mailbox polls, one second before they are
// cancelled, and Wait returns once the server has finished.
void DevCloud::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (metadata_) metadata_->Stop();
  if (http_) {
    http_->stop();
    if (http_thread_.joinable()) http_thread_.join();
  }
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
}

}  // namespace orvix::devcloud
