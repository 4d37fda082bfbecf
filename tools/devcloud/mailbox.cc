/*
 * Turns a YAML message description into chunks for the mailbox, keeps queued messages and delivery
 * records under one mutex, and serves the two streaming poll methods. A poll goes through
 * recording, fault and bearer checks, acknowledges what the host reports received, waits until a
 * message is queued for the first plugin it names or the hold runs out, and streams each message
 * chunk by chunk, recording every delivery. Enqueue wakes waiting polls through the condition
 * variable.
 */
#include "mailbox.h"

#include <google/protobuf/util/json_util.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "devcloud.h"
#include "log/logger.h"
#include "mailbox/grpc/mbx_client_service.grpc.pb.h"
#include "scenario.h"
#include "vellum/headers.h"
#include "vellum/vellum.h"

namespace orvix::devcloud {
namespace {

namespace mbx = ::quorvane::orvix::mailbox::service::contract::internal;

constexpr char kGetMessagesMethod[] =
    "/quorvane.orvix.mailbox.service.contract.internal.MailboxClientService/GetMessages";
constexpr char kGetMessagesForPluginMethod[] =
    "/quorvane.orvix.mailbox.service.contract.internal.MailboxClientService/GetMessagesForPlugin";

// A status is accepted by name or number: BEGIN/0, CONTINUE/1, END/2; a non-scalar node reads as
// "" and fails.
base::Result<int> ParseStatus(const YAML::Node& node) {
  const std::string s = node.IsScalar() ? node.Scalar() : "";
  if (s == "BEGIN" || s == "0") return 0;
  if (s == "CONTINUE" || s == "1") return 1;
  if (s == "END" || s == "2") return 2;
  return base::Errorf("unknown status %q", s);
}

// Empty when the key is missing or not a scalar, so optional fields read as "".
std::string Text(const YAML::Node& map, const char* name) {
  YAML::Node v = map[name];
  return v && v.IsScalar() ? v.Scalar() : std::string();
}

nlohmann::json ChunksJson(const MailboxMessage& m) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : m.chunks) {
    out.push_back({{"size", c.data.size()}, {"statuses", c.statuses}});
  }
  return out;
}

}  // namespace

base::Result<MailboxMessage> ParseMailboxMessage(const std::string& text) {
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error("request: " + e.msg);
  }
  if (!node.IsMap()) return base::Error("request: a message must be a mapping");
  MailboxMessage m;
  m.plugin = Text(node, "plugin");
  m.instance = Text(node, "instance");
  if (m.plugin.empty()) return base::Error("request: \"plugin\" is required");
  // With raw_chunks each item's data and statuses are used as given, and size is the sum of the
  // decoded data; content_type, headers, payload and chunk_size are not read in this case.
  if (YAML::Node raw = node["raw_chunks"]) {
    if (!raw.IsSequence() || raw.size() == 0) {
      return base::Error("request: \"raw_chunks\" must be a non-empty list");
    }
    for (const auto& item : raw) {
      MailboxChunk c;
      auto data = base::Base64Decode(Text(item, "data_base64"));
      if (!data) return base::Error("request: \"data_base64\" is not base64");
      c.data = std::move(*data);
      if (YAML::Node st = item["statuses"]; st && st.IsSequence()) {
        for (const auto& s : st) {
          ORVIX_ASSIGN_OR_RETURN(int status, ParseStatus(s));
          c.statuses.push_back(status);
        }
      }
      m.size += c.data.size();
      m.chunks.push_back(std::move(c));
    }
    return m;
  }
  vellum::VellumMessage msg;
  if (std::string ct = Text(node, "content_type"); !ct.empty()) {
    msg.Headers.AppendValue(vellum::kContentType, ct);
  }
  // A header given as a list appends all its values under one name; any other value is taken as a
  // scalar.
  if (YAML::Node headers = node["headers"]; headers && headers.IsMap()) {
    for (const auto& h : headers) {
      const std::string name = h.first.Scalar();
      if (h.second.IsSequence()) {
        std::vector<std::string> values;
        for (const auto& v : h.second) values.push_back(v.Scalar());
        msg.Headers.AppendValues(name, values);
      } else {
        msg.Headers.AppendValue(name, h.second.Scalar());
      }
    }
  }
  std::string payload;
  // Without payload-json or payload-text the payload stays empty.
  if (node["payload-json"] || node["payload-text"]) {
    nlohmann::json shown;
    ORVIX_ASSIGN_OR_RETURN(payload, ParsePayload(node, "request", Text(node, "message"), &shown));
  }
  msg.Message = vellum::Payload(std::move(payload));
  const std::string bytes = vellum::Serialize(msg);
  m.size = bytes.size();
  // Defaults to a single chunk holding the whole serialized message.
  size_t chunk = bytes.size();
  if (YAML::Node cs = node["chunk_size"]) {
    try {
      chunk = cs.as<size_t>();
    } catch (const YAML::Exception&) {
      return base::Error("request: \"chunk_size\" must be a positive integer");
    }
    if (chunk == 0) return base::Error("request: \"chunk_size\" must be a positive integer");
  }
  // The at == 0 test makes even empty bytes produce one chunk, with statuses [0,2]. Example: 10
  // bytes with chunk 4 give chunks at 0, 4 and 8 of sizes 4, 4 and 2, with statuses [0], [1] and
  // [1,2]; with chunk 10 or more one chunk carries [0,2].
  for (size_t at = 0; at < bytes.size() || at == 0; at += chunk) {
    MailboxChunk c;
    c.data = bytes.substr(at, chunk);
    const bool first = at == 0;
    const bool last = at + chunk >= bytes.size();
    c.statuses.push_back(first ? 0 : 1);
    if (last) c.statuses.push_back(2);
    m.chunks.push_back(std::move(c));
    if (last) break;
  }
  return m;
}

void MailboxStore::SetHold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

// Ids come from a counter under the lock, so they rise in queue order; notify_all wakes every
// waiting poll, and each re-checks its own plugin.
uint64_t MailboxStore::Enqueue(MailboxMessage msg) {
  std::lock_guard lock(mu_);
  msg.id = next_id_++;
  msg.queued = std::chrono::system_clock::now();
  queued_.push_back(std::move(msg));
  cv_.notify_all();
  return queued_.back().id;
}

// An ack removes every queued message of that plugin and instance whose id is at most last: last 5
// removes ids 3 and 5 but keeps 7.
void MailboxStore::Acknowledge(const std::vector<Ack>& acks) {
  std::lock_guard lock(mu_);
  for (const auto& a : acks) {
    std::erase_if(queued_, [&](const MailboxMessage& m) {
      return m.plugin == a.plugin && m.instance == a.instance && m.id <= a.last;
    });
  }
}

// Caller holds mu_; matches are copied out in queue order.
std::vector<MailboxMessage> MailboxStore::PendingLocked(
    const std::string& plugin, const std::vector<std::string>& instances) const {
  std::vector<MailboxMessage> out;
  for (const auto& m : queued_) {
    if (m.plugin == plugin &&
        std::find(instances.begin(), instances.end(), m.instance) != instances.end()) {
      out.push_back(m);
    }
  }
  return out;
}

// The hold is read once here, so SetHold affects only polls that start afterwards.
std::vector<MailboxMessage> MailboxStore::Wait(const std::string& plugin,
                                               const std::vector<std::string>& instances,
                                               const std::function<bool()>& cancelled) {
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + hold_;
  while (true) {
    auto pending = PendingLocked(plugin, instances);
    // Returns as soon as anything is pending, the call is cancelled, or the hold has passed, in
    // the last two cases possibly with an empty list.
    if (!pending.empty() || cancelled() || std::chrono::steady_clock::now() >= until) {
      return pending;
    }
    // Waking at least every 50 ms lets a cancelled call be noticed even though cancellation does
    // not signal the condition variable.
    cv_.wait_until(
        lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

void MailboxStore::RecordDelivery(nlohmann::json delivery) {
  std::lock_guard lock(mu_);
  deliveries_.push_back(std::move(delivery));
}

nlohmann::json MailboxStore::Json() const {
  std::lock_guard lock(mu_);
  nlohmann::json queued = nlohmann::json::array();
  for (const auto& m : queued_) {
    queued.push_back({{"id", m.id},
                      {"plugin", m.plugin},
                      {"instance", m.instance},
                      {"size", m.size},
                      {"chunks", ChunksJson(m)},
                      {"queued", TimeText(m.queued)}});
  }
  return {{"queued", queued}, {"deliveries", deliveries_}};
}

namespace {

class MailboxServiceImpl final : public mbx::MailboxClientService::Service {
 public:
  explicit MailboxServiceImpl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  grpc::Status GetMessages(grpc::ServerContext* ctx, const mbx::GetMessagesRequest* req,
                           grpc::ServerWriter<mbx::GetMessagesResponse>* writer) override {
    return Serve(kGetMessagesMethod, ctx, req, writer);
  }

  grpc::Status GetMessagesForPlugin(grpc::ServerContext* ctx, const mbx::GetMessagesRequest* req,
                                    grpc::ServerWriter<mbx::GetMessagesResponse>* writer) override {
    return Serve(kGetMessagesForPluginMethod, ctx, req, writer);
  }

 private:
  // Both poll methods share this body; they differ only in the method name recorded and matched
  // against faults.
  grpc::Status Serve(const char* method, grpc::ServerContext* ctx,
                     const mbx::GetMessagesRequest* req,
                     grpc::ServerWriter<mbx::GetMessagesResponse>* writer) {
    std::string json;
    // If conversion fails, json stays empty and the non-throwing parse gives a discarded value,
    // which is recorded as it is.
    google::protobuf::util::MessageToJsonString(*req, &json).ok();
    std::optional<Fault> fault;
    // A returned status is an injected failure or an authentication error; the fault taken is kept
    // so its chunk limit and ack setting apply below.
    if (auto s =
            BeginAuthorizedCall(*shared_, *ctx, method, nlohmann::json::parse(json, nullptr, false),
                                nullptr, nullptr, &fault)) {
      return *s;
    }
    MailboxStore& store = shared_->mailbox;
    std::vector<MailboxStore::Ack> acks;
    std::string plugin;
    std::vector<std::string> instances;
    // Every entry is acknowledged, but only the first plugin named is waited on, over each of its
    // instances; entries for other plugins only acknowledge.
    for (const auto& p : req->plugins()) {
      acks.push_back({p.plugin_id(), p.plugin_instance_id(), p.last_received_message_id()});
      if (plugin.empty()) plugin = p.plugin_id();
      if (p.plugin_id() == plugin) instances.push_back(p.plugin_instance_id());
    }
    // Acknowledging before the wait keeps messages the host already has from being sent again in
    // this poll.
    if (!(fault && fault->ignore_ack)) store.Acknowledge(acks);
    // Headers go out before a wait that can last the whole hold time.
    writer->SendInitialMetadata();
    if (plugin.empty()) return grpc::Status::OK;
    auto messages = store.Wait(plugin, instances, [ctx] { return ctx->IsCancelled(); });
    // -1 means no limit; otherwise the count runs across all messages of this poll, e.g. 3 with
    // two two-chunk messages sends both chunks of the first and one of the second, then drops.
    int64_t chunks_left =
        fault && fault->drop_after_chunks ? *fault->drop_after_chunks : int64_t{-1};
    for (const auto& m : messages) {
      size_t sent = 0;
      for (const auto& c : m.chunks) {
        // The drop is stored with the chunks sent so far among the mailbox deliveries, but not in
        // the call recorder.
        if (chunks_left == 0) {
          store.RecordDelivery({{"time", TimeText(std::chrono::system_clock::now())},
                                {"id", m.id},
                                {"plugin", m.plugin},
                                {"instance", m.instance},
                                {"chunks_sent", sent},
                                {"dropped", true}});
          return {grpc::StatusCode::UNAVAILABLE, "injected stream drop"};
        }
        mbx::GetMessagesResponse resp;
        resp.set_component_name(m.plugin);
        resp.set_plugin_instance_id(m.instance);
        resp.set_message_id(m.id);
        resp.set_data(c.data);
        for (int s : c.statuses) resp.add_statuses(static_cast<mbx::SluiceMessageStatus>(s));
        // The message stays queued after a failed write, since only acknowledgements remove
        // messages.
        if (!writer->Write(resp))
          return {grpc::StatusCode::CANCELLED, "stream closed by the client"};
        ++sent;
        if (chunks_left > 0) --chunks_left;
      }
      auto now = std::chrono::system_clock::now();
      nlohmann::json delivery = {
          {"time", TimeText(now)},
          {"id", m.id},
          {"plugin", m.plugin},
          {"instance", m.instance},
          {"chunks_sent", sent},
          {"size", m.size},
          {"queued_unix_us",
           std::chrono::duration_cast<std::chrono::microseconds>(m.queued.time_since_epoch())
               .count()},
          {"queued_to_sent_us",
           std::chrono::duration_cast<std::chrono::microseconds>(now - m.queued).count()}};
      // The store keeps the delivery without a method key; the recorder's copy is tagged so it can
      // be told apart from the calls.
      store.RecordDelivery(delivery);
      delivery["method"] = kMailboxDeliveryRecord;
      shared_->recorder.Add(std::move(delivery));
    }
    return grpc::Status::OK;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewMailboxService(std::shared_ptr<Shared> shared) {
  return std::make_unique<MailboxServiceImpl>(std::move(shared));
}

}  // namespace orvix::devcloud
