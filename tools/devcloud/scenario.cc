/*
 * Reads configuration revisions from YAML scenario files or request bodies and keeps them in a
 * ConfigStore that answers agents' config queries. Each record carries a payload that is either
 * plain text or JSON, and the JSON is encoded into the named protobuf message through the
 * generated descriptor pool. Revisions must rise strictly both within a file and across Append
 * calls. Answer gives a delta after a known older revision and otherwise the full set. A record
 * from a later revision replaces an earlier one with the same component, instance and key.
 */
#include "scenario.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <utility>

#include "base/strings.h"
#include "configuration-service/messages/auto_update.pb.h"
#include "configuration-service/messages/desired_plugins.pb.h"
#include "configuration-service/messages/entity_id.pb.h"
#include "configuration-service/messages/log_level.pb.h"
#include "configuration-service/messages/plugin_instances.pb.h"
#include "mailbox/messages/restart_plugin_instances.pb.h"
#include "orvix-client/messages/collect_logs.pb.h"
#include "orvix-client/messages/deactivate_client.pb.h"

namespace orvix::devcloud {
namespace {

namespace cfgmsg = ::quorvane::orvix::configurationservice::contract::internal::messages;

// Touches the payload messages so that their descriptors are linked into the program and
// registered in the generated pool.
void LinkPayloadTypes() {
  // The static initializer runs once, on the first call, and can run from any thread.
  static const bool linked = [] {
    (void)cfgmsg::AutoUpdate::descriptor();
    (void)cfgmsg::DesiredPlugins::descriptor();
    (void)cfgmsg::EntityID::descriptor();
    (void)cfgmsg::LogLevel::descriptor();
    (void)cfgmsg::PluginInstances::descriptor();
    (void)::quorvane::orvixclient::messages::CollectLogsRequest::descriptor();
    (void)::quorvane::orvixclient::messages::DeactivateClient::descriptor();
    (void)::quorvane::orvix::mailbox::service::contract::internal::messages::
        RestartPluginInstances::descriptor();
    return true;
  }();
  (void)linked;
}

// "where:line:column" of a node (yaml-cpp counts from 0).
std::string At(const std::string& where, const YAML::Mark& mark) {
  if (mark.is_null()) return where;
  return base::Sprintf("%s:%d:%d", where, mark.line + 1, mark.column + 1);
}

base::Error Fail(const std::string& where, const YAML::Node& node, const std::string& reason) {
  return base::Error(At(where, node.Mark()) + ": " + reason);
}

// A YAML node as JSON: plain scalars that read as booleans, integers or numbers become those,
// quoted scalars stay text.
nlohmann::json YamlToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& item : node) out[item.first.as<std::string>()] = YamlToJson(item.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) out.push_back(YamlToJson(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // yaml-cpp tags a quoted scalar "!", so "42" in quotes stays the text "42" while a plain 42
      // becomes the number 42.
      if (node.Tag() == "!") return text;
      if (text == "true" || text == "false") return text == "true";
      if (text == "null" || text == "~") return nullptr;
      // Without exceptions, text that is not JSON comes back as a discarded value, so is_number is
      // false and the text is kept as a string.
      auto number = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (number.is_number()) return number;
      return text;
    }
    default:
      return nullptr;
  }
}

base::Result<std::string> ScalarField(const YAML::Node& map, const char* name,
                                      const std::string& where, bool required) {
  YAML::Node value = map[name];
  // An absent key and an explicit null both count as missing; an optional field then reads as an
  // empty string.
  if (!value || value.IsNull()) {
    if (required) return Fail(where, map, base::Sprintf("missing %q", name));
    return std::string();
  }
  if (!value.IsScalar()) return Fail(where, value, base::Sprintf("%q must be text", name));
  return value.Scalar();
}

base::Result<ConfigRecord> ParseRecord(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap()) return Fail(where, node, "a record must be a mapping");
  static const std::vector<std::string> kKnown = {
      "component", "instance", "key", "type", "message", "payload-json", "payload-text"};
  // Unknown field names are refused, so a misspelt field is reported instead of being ignored.
  for (const auto& item : node) {
    std::string name = item.first.Scalar();
    if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
      return Fail(where, item.first, base::Sprintf("unknown record field %q", name));
    }
  }
  ConfigRecord rec;
  ORVIX_ASSIGN_OR_RETURN(rec.component, ScalarField(node, "component", where, true));
  ORVIX_ASSIGN_OR_RETURN(rec.instance, ScalarField(node, "instance", where, false));
  ORVIX_ASSIGN_OR_RETURN(rec.key, ScalarField(node, "key", where, true));
  ORVIX_ASSIGN_OR_RETURN(rec.type, ScalarField(node, "type", where, true));
  ORVIX_ASSIGN_OR_RETURN(rec.message, ScalarField(node, "message", where, false));
  // Presence was checked above, and this check also refuses a value given as an empty string.
  if (rec.component.empty()) return Fail(where, node, "\"component\" must not be empty");
  if (rec.key.empty()) return Fail(where, node, "\"key\" must not be empty");
  ORVIX_ASSIGN_OR_RETURN(rec.payload, ParsePayload(node, where, rec.message, &rec.shown));
  return rec;
}

std::string RecordIdentity(const ConfigRecord& rec) {
  // A JSON array escapes each field, so the three parts stay distinct whatever characters they
  // contain; it serves as the key by which later records replace earlier ones.
  return nlohmann::json::array({rec.component, rec.instance, rec.key}).dump();
}

nlohmann::json RecordJson(const ConfigRecord& rec) {
  nlohmann::json out = {{"component", rec.component},
                        {"instance", rec.instance},
                        {"key", rec.key},
                        {"type", rec.type}};
  // The record shows the form it was given in: text alone, or the message name together with its
  // JSON.
  if (rec.message.empty()) {
    out["payload-text"] = rec.shown;
  } else {
    out["message"] = rec.message;
    out["payload-json"] = rec.shown;
  }
  return out;
}

}  // namespace

base::Result<std::string> ParsePayload(const YAML::Node& node, const std::string& where,
                                       const std::string& message, nlohmann::json* shown) {
  YAML::Node json = node["payload-json"];
  YAML::Node text = node["payload-text"];
  // Exactly one of the two payload forms is allowed; text goes with no message, and JSON needs a
  // message.
  if (json && text) return Fail(where, node, "give either \"payload-json\" or \"payload-text\"");
  if (text) {
    if (!message.empty()) return Fail(where, node, "\"message\" needs \"payload-json\"");
    if (!text.IsScalar()) return Fail(where, text, "\"payload-text\" must be text");
    *shown = text.Scalar();
    return text.Scalar();
  }
  if (!json) return Fail(where, node, "missing \"payload-json\" or \"payload-text\"");
  if (message.empty()) return Fail(where, node, "\"payload-json\" needs \"message\"");
  // The payload types must be registered before the lookup, or FindMessageTypeByName would not
  // find them.
  LinkPayloadTypes();
  const auto* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  if (desc == nullptr) {
    return Fail(where, node["message"], base::Sprintf("unknown message type %q", message));
  }
  std::string json_text;
  // A scalar is taken as JSON text, and a YAML mapping or list is converted and dumped; in both
  // cases `shown` keeps the JSON for listing.
  if (json.IsScalar()) {
    json_text = json.Scalar();
    *shown = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (shown->is_discarded()) return Fail(where, json, "\"payload-json\" is not JSON");
  } else {
    *shown = YamlToJson(json);
    json_text = shown->dump();
  }
  const auto* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  if (prototype == nullptr) {
    return Fail(where, node["message"], base::Sprintf("no generated code for %q", message));
  }
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  // The JSON is checked against the message's fields and then serialized to its binary form, which
  // becomes the stored payload.
  auto status = google::protobuf::util::JsonStringToMessage(json_text, msg.get());
  if (!status.ok()) {
    return Fail(
        where, json,
        base::Sprintf("\"payload-json\" is not a %s: %s", message, std::string(status.message())));
  }
  std::string payload;
  if (!msg->SerializeToString(&payload)) {
    return Fail(where, json, "\"payload-json\" cannot be encoded");
  }
  return payload;
}

base::Result<ConfigRevision> ParseRevision(const YAML::Node& node, const std::string& where) {
  if (!node.IsMap()) return Fail(where, node, "a revision must be a mapping");
  for (const auto& item : node) {
    std::string name = item.first.Scalar();
    if (name != "revision" && name != "hash" && name != "records") {
      return Fail(where, item.first, base::Sprintf("unknown revision field %q", name));
    }
  }
  ConfigRevision rev;
  YAML::Node number = node["revision"];
  if (!number) return Fail(where, node, "missing \"revision\"");
  try {
    // as<int64_t> throws on a value that is not an integer, and that is reported as a field error
    // at the node.
    rev.revision = number.as<int64_t>();
  } catch (const YAML::Exception&) {
    return Fail(where, number, "\"revision\" must be an integer");
  }
  if (rev.revision <= 0) return Fail(where, number, "\"revision\" must be greater than 0");
  ORVIX_ASSIGN_OR_RETURN(rev.hash, ScalarField(node, "hash", where, true));
  if (rev.hash.empty()) return Fail(where, node["hash"], "\"hash\" must not be empty");
  YAML::Node records = node["records"];
  // Records may be missing or null, and the revision then has no records.
  if (records && !records.IsNull()) {
    if (!records.IsSequence()) return Fail(where, records, "\"records\" must be a list");
    for (const auto& item : records) {
      ORVIX_ASSIGN_OR_RETURN(ConfigRecord rec, ParseRecord(item, where));
      // Each record is stamped with its revision number.
      rec.revision = rev.revision;
      rev.records.push_back(std::move(rec));
    }
  }
  return rev;
}

base::Result<ConfigRevision> ParseRevisionText(const std::string& text) {
  YAML::Node node;
  try {
    node = YAML::Load(text);
  } catch (const YAML::ParserException& e) {
    // Errors in a request body are located as "request:line:column".
    return base::Error(At("request", e.mark) + ": " + e.msg);
  }
  return ParseRevision(node, "request");
}

base::Result<std::vector<ConfigRevision>> LoadScenarioFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("%s: cannot read the scenario file", path);
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::ParserException& e) {
    return base::Error(At(path, e.mark) + ": " + e.msg);
  }
  if (!root.IsSequence()) return Fail(path, root, "a scenario must be a list of revisions");
  std::vector<ConfigRevision> out;
  for (const auto& item : root) {
    ORVIX_ASSIGN_OR_RETURN(ConfigRevision rev, ParseRevision(item, path));
    // Revisions must rise strictly: 1, 2, 2 fails at the third item.
    if (!out.empty() && rev.revision <= out.back().revision) {
      return Fail(path, item["revision"],
                  base::Sprintf("revision %d is not greater than revision %d", rev.revision,
                                out.back().revision));
    }
    out.push_back(std::move(rev));
  }
  return out;
}

base::Status ConfigStore::Append(ConfigRevision revision) {
  std::lock_guard lock(mu_);
  if (!revisions_.empty() && revision.revision <= revisions_.back().revision) {
    return base::Errorf("revision %d is not greater than the newest revision %d", revision.revision,
                        revisions_.back().revision);
  }
  // Records are stamped again, so they match the revision even when it was built by hand rather
  // than parsed.
  for (auto& rec : revision.records) rec.revision = revision.revision;
  revisions_.push_back(std::move(revision));
  return base::OkStatus();
}

ConfigAnswer ConfigStore::Answer(int64_t revision, const std::string& component,
                                 const std::string& instance) const {
  std::lock_guard lock(mu_);
  ConfigAnswer answer;
  // With no revisions there is nothing to send, and the answer is a full one with no records.
  if (revisions_.empty()) {
    answer.full = true;
    return answer;
  }
  answer.revision = revisions_.back().revision;
  answer.hash = revisions_.back().hash;
  // A caller already at the newest revision gets the revision and hash with no records and no full
  // flag.
  if (revision == answer.revision) return answer;
  bool known = std::any_of(revisions_.begin(), revisions_.end(),
                           [&](const ConfigRevision& r) { return r.revision == revision; });
  int64_t after = 0;
  // A delta is sent only from a known, positive, older revision; anything else (0, an unknown
  // number, or one newer than the newest) resets `after` to 0 and sends everything as full. With
  // revisions 1, 2 and 3, a request from 2 gets only revision 3's records, and a request from 5
  // gets all three.
  if (revision > 0 && known && revision < answer.revision) {
    after = revision;
  } else {
    answer.full = true;
  }
  std::map<std::string, size_t> index;
  for (const auto& rev : revisions_) {
    if (rev.revision <= after) continue;
    for (const auto& rec : rev.records) {
      if (rec.component != component || rec.instance != instance) continue;
      // A record seen again keeps its first position but takes the later revision's content.
      auto [it, inserted] = index.emplace(RecordIdentity(rec), answer.records.size());
      if (inserted) {
        answer.records.push_back(rec);
      } else {
        answer.records[it->second] = rec;
      }
    }
  }
  return answer;
}

// Lists every revision in order with its records in the form they were given in.
nlohmann::json ConfigStore::Json() const {
  std::lock_guard lock(mu_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& rev : revisions_) {
    nlohmann::json records = nlohmann::json::array();
    for (const auto& rec : rev.records) records.push_back(RecordJson(rec));
    out.push_back({{"revision", rev.revision}, {"hash", rev.hash}, {"records", records}});
  }
  return out;
}

}  // namespace orvix::devcloud
