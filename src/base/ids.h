// Identifiers of plugins (ComponentID) and plugin instances (InstanceID).
#ifndef ORVIX_BASE_IDS_H_
#define ORVIX_BASE_IDS_H_

#include <compare>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "base/status.h"

namespace YAML {
class Node;
}

namespace orvix::base {

// Identifier of a plugin, and of the agent itself: a letter first, then letters, digits, "_",
// "." or "-", not ending with a dot.
class ComponentID {
 public:
  ComponentID() = default;
  // Fails with "invalid ID".
  static Result<ComponentID> Parse(std::string_view text);
  // The JSON form is a plain string; "invalid component id %s: invalid ID".
  static Result<ComponentID> FromJson(const nlohmann::json& j);
  // The YAML form is a plain scalar; "invalid id %s: invalid ID".
  static Result<ComponentID> FromYaml(const YAML::Node& node);
  static bool Valid(std::string_view text);

  const std::string& str() const { return id_; }
  bool empty() const { return id_.empty(); }
  auto operator<=>(const ComponentID&) const = default;

 private:
  explicit ComponentID(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// The agent's own component identifier.
const ComponentID& AgentComponentID();

// Identifier of a plugin instance: empty, or a letter or digit first, then letters, digits,
// "_", "." or "-", not ending with a dot. The agent's own instance identifier is empty.
class InstanceID {
 public:
  InstanceID() = default;
  static Result<InstanceID> Parse(std::string_view text);
  // "invalid instance id %s: invalid ID" for both forms.
  static Result<InstanceID> FromJson(const nlohmann::json& j);
  static Result<InstanceID> FromYaml(const YAML::Node& node);
  static bool Valid(std::string_view text);

  const std::string& str() const { return id_; }
  bool empty() const { return id_.empty(); }
  auto operator<=>(const InstanceID&) const = default;

 private:
  explicit InstanceID(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

std::ostream& operator<<(std::ostream& os, const ComponentID& id);
std::ostream& operator<<(std::ostream& os, const InstanceID& id);

// nlohmann::json conversions; from_json throws nlohmann::json::other_error with the texts above,
// so decoders catch it at their own boundary.
void to_json(nlohmann::json& j, const ComponentID& id);
void from_json(const nlohmann::json& j, ComponentID& id);
void to_json(nlohmann::json& j, const InstanceID& id);
void from_json(const nlohmann::json& j, InstanceID& id);

}  // namespace orvix::base

template <>
struct std::hash<orvix::base::ComponentID> {
  size_t operator()(const orvix::base::ComponentID& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};
template <>
struct std::hash<orvix::base::InstanceID> {
  size_t operator()(const orvix::base::InstanceID& id) const noexcept {
    return std::hash<std::string>()(id.str());
  }
};

#endif  // ORVIX_BASE_IDS_H_
