/*
 * Validates and converts plugin and instance identifiers: a regular expression defines each kind,
 * Parse builds an ID only from text that passes it, and the JSON and YAML readers both go through
 * Parse. Failures share one root error, wrapped with the offending value.
 */
#include "base/ids.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

namespace orvix::base {
namespace {

const Error& InvalidID() {
  // One shared instance, so callers can test for it with Error::Is, which compares root nodes by
  // identity.
  static const Error err("invalid ID");
  return err;
}

// Text of a JSON or YAML value as it appears in the error, strings without their quotes.
std::string JsonText(const nlohmann::json& j) {
  return j.is_string() ? j.get<std::string>() : j.dump();
}

}  // namespace

bool ComponentID::Valid(std::string_view text) {
  // The optional group lets a single letter match while forcing any longer ID to end in a letter,
  // digit, underscore or hyphen; being static, the pattern is compiled once.
  static const RE2 re(R"(^[A-Za-z]([A-Za-z0-9_.-]*[A-Za-z0-9_-])?$)");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

Result<ComponentID> ComponentID::Parse(std::string_view text) {
  if (!Valid(text)) return InvalidID();
  return ComponentID(std::string(text));
}

Result<ComponentID> ComponentID::FromJson(const nlohmann::json& j) {
  // A non-string value such as 5 is rejected before parsing, its dumped JSON text shown in the
  // message.
  if (!j.is_string()) return InvalidID().Wrap("invalid component id " + JsonText(j));
  auto id = Parse(j.get_ref<const std::string&>());
  if (!id) return id.error().Wrap("invalid component id " + JsonText(j));
  return id;
}

Result<ComponentID> ComponentID::FromYaml(const YAML::Node& node) {
  // Non-scalar nodes are dumped only to show them in the error; they never reach Parse.
  std::string text = node.IsScalar() ? node.Scalar() : YAML::Dump(node);
  auto id = node.IsScalar() ? Parse(text) : Result<ComponentID>(InvalidID());
  if (!id) return id.error().Wrap("invalid id " + text);
  return id;
}

const ComponentID& AgentComponentID() {
  static const ComponentID id = *ComponentID::Parse("quorvane.orvixclient");
  return id;
}

bool InstanceID::Valid(std::string_view text) {
  // The whole pattern is optional, so the empty string matches, and unlike ComponentID the first
  // character may be a digit.
  static const RE2 re(R"(^([A-Za-z0-9]([A-Za-z0-9_.-]*[A-Za-z0-9_-])?)?$)");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

Result<InstanceID> InstanceID::Parse(std::string_view text) {
  if (!Valid(text)) return InvalidID();
  return InstanceID(std::string(text));
}

Result<InstanceID> InstanceID::FromJson(const nlohmann::json& j) {
  if (!j.is_string()) return InvalidID().Wrap("invalid instance id " + JsonText(j));
  auto id = Parse(j.get_ref<const std::string&>());
  if (!id) return id.error().Wrap("invalid instance id " + JsonText(j));
  return id;
}

Result<InstanceID> InstanceID::FromYaml(const YAML::Node& node) {
  std::string text = node.IsScalar() ? node.Scalar() : YAML::Dump(node);
  auto id = node.IsScalar() ? Parse(text) : Result<InstanceID>(InvalidID());
  if (!id) return id.error().Wrap("invalid instance id " + text);
  return id;
}

std::ostream& operator<<(std::ostream& os, const ComponentID& id) { return os << id.str(); }
std::ostream& operator<<(std::ostream& os, const InstanceID& id) { return os << id.str(); }

void to_json(nlohmann::json& j, const ComponentID& id) { j = id.str(); }
void to_json(nlohmann::json& j, const InstanceID& id) { j = id.str(); }

void from_json(const nlohmann::json& j, ComponentID& id) {
  auto r = ComponentID::FromJson(j);
  // A conversion cannot return a Result, so failure becomes an exception carrying the same wrapped
  // text.
  if (!r) throw nlohmann::json::other_error::create(501, r.error().Text(), &j);
  id = *r;
}

void from_json(const nlohmann::json& j, InstanceID& id) {
  auto r = InstanceID::FromJson(j);
  if (!r) throw nlohmann::json::other_error::create(501, r.error().Text(), &j);
  id = *r;
}

}  // namespace orvix::base
