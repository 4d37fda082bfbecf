#include "config/local.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/ids.h"
#include "base/strings.h"
#include "config/dynamic.h"
#include "config/yaml.h"
#include "core/fd.h"
#include "core/files.h"
#include "yaml/strict.h"

namespace orvix::config {
namespace {

using nlohmann::json;

// Beyond these the document is refused: an alias may refer to its own ancestor (a cycle) and
// aliases can multiply a small text into a huge tree.

struct IntegrationTable {
  std::string_view type;
  std::vector<std::string_view> plugins;
};

const std::vector<IntegrationTable>& Table() {
  static const std::vector<IntegrationTable> table = {
      {"otel", {"orvix-otel-collector-plugin"}},
      {"telegraf", {"orvix-telegraf-plugin"}},
      {"mysql", {"fathom-mysql-metrics"}},
      {"redis", {"fathom-redis-metrics", "fathom-redis-query"}},
      {"mongo", {"fathom-mongo-metrics"}},
      {"mssql", {"fathom-mssql-metrics"}},
      {"pgsql", {"fathom-pgsql-metrics"}},
  };
  return table;
}

base::Error TypeError(const std::string& field, const YAML::Node& node, const char* type) {
  std::string value = node.IsScalar() ? node.Scalar() : EmitYaml(node);
  return base::Errorf("yaml: cannot decode %q into %s of field %s", value, type, field);
}

// A plain scalar resolved by the YAML core schema: null, boolean, integer, float or text.
json ResolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  if (!digits.empty()) {
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      if (!negative && magnitude <= static_cast<uint64_t>(INT64_MAX)) {
        return static_cast<int64_t>(magnitude);
      }
      if (negative && magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
        return static_cast<int64_t>(0 - magnitude);
      }
    }
  }
  // Floats in decimal notation; infinities and NaN have no JSON form and stay text.
  if (s.find_first_not_of("+-.0123456789eE") == std::string::npos &&
      s.find_first_of("0123456789") != std::string::npos) {
    double d = 0;
    auto [end, ec] = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), d);
    if (ec == std::errc() && end == s.data() + s.size() && std::isfinite(d)) return d;
  }
  return s;
}

// A setting value as the YAML spelled it: quoted or "!!str" scalars are text, plain ones are
// resolved, so `true` and `"true"` stay different.
base::Result<json> ToJson(const YAML::Node& node, const std::string& field) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return json(node.Scalar());
      if (tag == "?" || tag.empty() || tag.starts_with("tag:yaml.org,2002:")) {
        return ResolvePlain(node.Scalar());
      }
      return json(node.Scalar());  // an application tag: keep the text
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) {
        ORVIX_ASSIGN_OR_RETURN(json v, ToJson(item, field));
        out.push_back(std::move(v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return TypeError(field, kv.first, "string key");
        std::string key = kv.first.Scalar();
        ORVIX_ASSIGN_OR_RETURN(json v, ToJson(kv.second, field + "." + key));
        out[key] = std::move(v);
      }
      return out;
    }
  }
  return json(nullptr);
}

base::Result<Integration> DecodeIntegration(const YAML::Node& node, const std::string& field) {
  Integration out;
  if (!node.IsDefined() || node.IsNull()) return out;  // no name: refused by the validation
  if (!node.IsMap()) return TypeError(field, node, "integration");
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return TypeError(field, kv.first, "string key");
    const std::string& key = kv.first.Scalar();
    if (key == "name") {
      if (kv.second.IsNull()) continue;
      if (!kv.second.IsScalar()) return TypeError(field + ".name", kv.second, "string");
      out.Name = kv.second.Scalar();
      continue;
    }
    ORVIX_ASSIGN_OR_RETURN(json v, ToJson(kv.second, field + "." + key));
    out.Settings[key] = std::move(v);
  }
  return out;
}

base::Status DecodeIntegrations(const YAML::Node& root, LocalConfig& out) {
  YAML::Node node;
  for (const auto& kv : root) {
    if (kv.first.IsScalar() && kv.first.Scalar() == "integrations") node = kv.second;
  }
  if (!node.IsDefined() || node.IsNull()) return {};
  if (!node.IsMap()) return TypeError("integrations", node, "map");
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return TypeError("integrations", kv.first, "string key");
    const std::string key = kv.first.Scalar();
    const std::string field = "integrations." + key;
    auto& entries = out.Integrations[key];
    if (kv.second.IsNull()) continue;
    if (!kv.second.IsSequence()) return TypeError(field, kv.second, "list");
    for (const auto& item : kv.second) {
      ORVIX_ASSIGN_OR_RETURN(Integration entry, DecodeIntegration(item, field));
      entries.push_back(std::move(entry));
    }
  }
  return {};
}

base::Status Validate(const LocalConfig& c) {
  for (const auto& [key, entries] : c.Integrations) {
    if (IntegrationPlugins(IntegrationType(key)) == nullptr) {
      return base::Errorf("%s name is not a supported integration", key);
    }
    std::vector<std::string_view> names;
    for (const auto& entry : entries) {
      for (std::string_view before : names) {
        if (before == entry.Name) {
          return base::Errorf("%s integration has declared at least 2 instances with %s name", key,
                              entry.Name);
        }
      }
      if (entry.Name.empty())
        return base::Errorf("%s integration has an entry without a name", key);
      names.push_back(entry.Name);
    }
  }
  return {};
}

// Writes a setting for the checksum; texts are always quoted so that a boolean and the same
// word as text give different digests.
void EmitValue(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        EmitValue(out, item);
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& item : v) EmitValue(out, item);
      out << YAML::EndSeq;
      break;
    case json::value_t::string:
      out << YAML::DoubleQuoted << v.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      out << v.get<bool>();
      break;
    case json::value_t::number_integer:
      out << v.get<int64_t>();
      break;
    case json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      break;
    case json::value_t::number_float:
      out << v.get<double>();
      break;
    default:
      out << YAML::Null;
      break;
  }
}

// Adds the instance unless the plugin already has one with this identifier: a plugin cannot
// run two instances under one name.
void AddInstance(std::vector<PluginInstanceDetails>& list, const base::InstanceID& id) {
  for (const auto& existing : list) {
    if (existing.ID == id) return;
  }
  list.push_back(PluginInstanceDetails{.ID = id, .Start = true});
}

}  // namespace

const std::vector<std::string_view>* IntegrationPlugins(std::string_view type) {
  for (const auto& row : Table()) {
    if (row.type == type) return &row.plugins;
  }
  return nullptr;
}

std::string_view IntegrationType(std::string_view key) { return key.substr(0, key.find('/')); }

base::Result<LocalConfig> ParseLocal(const std::string& text) {
  ORVIX_ASSIGN_OR_RETURN(YAML::Node root, ParseYaml(text));
  LocalConfig out;
  if (!root.IsDefined() || root.IsNull()) return out;
  if (!root.IsMap()) return base::Error("yaml: the document is not a mapping");
  ORVIX_RETURN_IF_ERROR(yaml::CheckStrict(root));
  try {
    ORVIX_RETURN_IF_ERROR(DecodeConfiguration(root, out));
    YamlFields f(root);
    f.Read("log-level", out.LogLevel);
    f.Read("auto-update", out.AutoUpdate);
    ORVIX_RETURN_IF_ERROR(f.status());
    ORVIX_RETURN_IF_ERROR(DecodeIntegrations(root, out));
  } catch (const YAML::Exception& e) {
    return base::Error("yaml: " + std::string(e.what()));
  }
  ORVIX_RETURN_IF_ERROR(Validate(out));
  return out;
}

base::Result<LocalConfig> LoadLocal(const std::string& path) {
  ORVIX_ASSIGN_OR_RETURN(std::string text, core::ReadFile(path));
  ORVIX_ASSIGN_OR_RETURN(LocalConfig out, ParseLocal(text));
  out.Path = path;
  out.Loaded = true;
  return out;
}

base::Result<std::pair<std::vector<DesiredPlugin>, PluginInstances>> LocalConfig::PluginDeployment()
    const {
  PluginInstances instances;
  for (const auto& [key, entries] : Integrations) {
    const std::string_view type = IntegrationType(key);
    const auto* plugins = IntegrationPlugins(type);
    if (plugins == nullptr) return base::Errorf("%s name is not a supported integration", key);
    std::vector<base::ComponentID> ids;
    for (std::string_view name : *plugins) {
      auto id = base::ComponentID::Parse(name);
      if (!id) return base::Errorf("invalid id %s: %w", name, id.error());
      ids.push_back(*id);
    }
    // otel and telegraf keys carry a variant that names their instances; other integrations
    // are named after the whole key.
    std::string prefix = key;
    if (key.find("otel") != std::string::npos || key.find("telegraf") != std::string::npos) {
      size_t slash = key.find('/');
      prefix = slash == std::string::npos ? "" : key.substr(slash + 1);
    }
    for (const auto& entry : entries) {
      const std::string text = base::Sprintf("%s-%s", prefix, entry.Name);
      auto instance = base::InstanceID::Parse(text);
      if (!instance) return base::Errorf("invalid instance id %s: %w", text, instance.error());
      for (const auto& plugin : ids) AddInstance(instances[plugin], *instance);
      auto capture = entry.Settings.find("packet-capture-enabled");
      if (type != "mssql" && capture != entry.Settings.end() && capture->is_boolean() &&
          capture->get<bool>()) {
        const std::string query = base::Sprintf("fathom-%s-query", type);
        auto id = base::ComponentID::Parse(query);
        if (!id) return base::Errorf("invalid id %s: %w", query, id.error());
        AddInstance(instances[*id], *instance);
      }
    }
  }
  std::vector<DesiredPlugin> desired;
  for (const auto& [plugin, list] : instances) {
    desired.push_back(DesiredPlugin{.ID = plugin, .Version = "*"});
  }
  return std::make_pair(std::move(desired), std::move(instances));
}

std::string LocalConfig::Checksum() const {
  YAML::Emitter out;
  out << YAML::BeginMap;
  auto text = [&](const char* key, const std::string& value) {
    out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << value;
  };
  if (!AccessToken.empty()) text("access-token", AccessToken);
  if (!Metadata.empty()) text("metadata", Metadata);
  if (ClientIDOverride) text("client-id-override", *ClientIDOverride);
  if (!ZOLTURL.empty()) text("zolt-url", ZOLTURL);
  if (OverrideHostname) text("override-hostname", *OverrideHostname);
  if (Proxy) text("proxy", *Proxy);
  if (ManagedLocally) out << YAML::Key << "managed-locally" << YAML::Value << *ManagedLocally;
  if (LogLevel) text("log-level", *LogLevel);
  if (AutoUpdate) out << YAML::Key << "auto-update" << YAML::Value << *AutoUpdate;
  if (!Integrations.empty()) {
    out << YAML::Key << "integrations" << YAML::Value << YAML::BeginMap;
    for (const auto& [key, entries] : Integrations) {
      out << YAML::Key << YAML::DoubleQuoted << key << YAML::Value << YAML::BeginSeq;
      for (const auto& entry : entries) {
        out << YAML::BeginMap;
        text("name", entry.Name);
        for (const auto& [k, v] : entry.Settings.items()) {
          out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
          EmitValue(out, v);
        }
        out << YAML::EndMap;
      }
      out << YAML::EndSeq;
    }
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  return core::Sha256Hex(std::string_view(out.c_str(), out.size()));
}

std::string LocalConfig::String() const {
  // Keys in ascending order, each only when set.
  std::vector<std::string> parts;
  if (AutoUpdate) parts.push_back("auto-update:" + base::ToText(*AutoUpdate));
  if (ClientIDOverride) parts.push_back("client-id-override:" + *ClientIDOverride);
  if (!Integrations.empty()) {
    std::vector<std::string> keys;
    for (const auto& [key, entries] : Integrations) {
      std::vector<std::string> names;
      for (const auto& entry : entries) names.push_back(entry.Name);
      keys.push_back(key + ":" + base::ToText(names));
    }
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : " ") + k;
    parts.push_back("integrations:map[" + joined + "]");
  }
  if (LogLevel) parts.push_back("log-level:" + *LogLevel);
  if (ManagedLocally) parts.push_back("managed-locally:" + base::ToText(*ManagedLocally));
  if (!Path.empty()) parts.push_back("path:" + Path);
  if (Proxy) parts.push_back("proxy:" + MaskProxyURL(*Proxy));
  std::string out = "map[";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out + "]";
}

}  // namespace orvix::config
