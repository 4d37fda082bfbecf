/*
 * Converts the persisted configuration to and from JSON text and keeps it in memory and on disk.
 * Encoding builds an insertion-ordered document, so the member order of the file is fixed. Parsing
 * reads member by member: absent and null members keep their defaults, and type mismatches produce
 * one fixed message format. ConfigurationStore holds the last configuration under a reader-writer
 * lock. Save replaces it and then writes the file atomically; Load stats, reads and parses the
 * file, and replaces the value only when every step succeeds.
 */
#include "clientconfig/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/ids.h"
#include "base/strings.h"
#include "core/atomic_file.h"
#include "core/fd.h"
#include "core/files.h"
#include "log/logger.h"

namespace orvix::clientconfig {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A string found in Revision gives "json: cannot unmarshal string into field Revision of type
// int64".
base::Error TypeError(const json& j, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal %s into field %s of type %s", j.type_name(), field,
                      want);
}

base::Result<std::string> GetString(const json& j, std::string_view field) {
  if (!j.is_string()) return TypeError(j, field, "string");
  return j.get<std::string>();
}

base::Result<bool> GetBool(const json& j, std::string_view field) {
  if (!j.is_boolean()) return TypeError(j, field, "bool");
  return j.get<bool>();
}

base::Result<int64_t> GetInt64(const json& j, std::string_view field) {
  // nlohmann parses non-negative integers as unsigned. 9223372036854775808 is one above the int64
  // maximum, so it is refused rather than wrapped to a negative value.
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return TypeError(j, field, "int64");
    }
    return static_cast<int64_t>(v);
  }
  // Negative integers are stored as signed. Floats such as 1.5 match neither branch and fall
  // through to the type error.
  if (j.is_number_integer()) return j.get<int64_t>();
  return TypeError(j, field, "int64");
}

// A member of an object; null when absent (absent and null members leave the default).
const json& Member(const json& object, const char* name) {
  // A static null lets absent members be returned by reference without a dangling temporary.
  static const json kNull;
  auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

base::Result<std::vector<config::DesiredPlugin>> DecodeDesiredPlugins(const json& j) {
  std::vector<config::DesiredPlugin> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return TypeError(j, "DesiredPlugins", "array");
  for (const auto& item : j) {
    if (!item.is_object()) return TypeError(item, "DesiredPlugins", "object");
    config::DesiredPlugin p;
    // The identifier is required: an absent pluginId reaches FromJson as null, and FromJson
    // rejects it.
    ORVIX_ASSIGN_OR_RETURN(p.ID, base::ComponentID::FromJson(Member(item, "pluginId")));
    const json& version = Member(item, "version");
    if (!version.is_null()) {
      ORVIX_ASSIGN_OR_RETURN(p.Version, GetString(version, "DesiredPlugins.version"));
    }
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<config::PluginInstances> DecodePluginInstances(const json& j) {
  config::PluginInstances out;
  if (j.is_null()) return out;
  if (!j.is_object()) return TypeError(j, "PluginInstances", "object");
  // Every key must parse as a component identifier; the first bad key ends the whole decode with
  // its parse error wrapped.
  for (const auto& [key, value] : j.items()) {
    auto plugin = base::ComponentID::Parse(key);
    if (!plugin) {
      return base::Errorf("plugin instances map contains invalid plugin id key '%v': %w", key,
                          plugin.error());
    }
    std::vector<config::PluginInstanceDetails> list;
    if (!value.is_null()) {
      if (!value.is_array()) return TypeError(value, "PluginInstances", "array");
      for (const auto& item : value) {
        if (!item.is_object()) return TypeError(item, "PluginInstances", "object");
        config::PluginInstanceDetails d;
        ORVIX_ASSIGN_OR_RETURN(d.ID, base::InstanceID::FromJson(Member(item, "ID")));
        const json& start = Member(item, "Start");
        if (!start.is_null()) {
          ORVIX_ASSIGN_OR_RETURN(d.Start, GetBool(start, "Start"));
        }
        list.push_back(std::move(d));
      }
    }
    // A null list still creates the key with an empty list, so the plugin is kept.
    out[*plugin] = std::move(list);
  }
  return out;
}

}  // namespace

base::Result<std::string> EncodeStoredConfiguration(const Configuration& c) {
  try {
    ordered_json out = ordered_json::object();
    out["Revision"] = c.Revision;
    out["AutoUpdateEnabled"] = c.AutoUpdateEnabled;
    if (c.DesiredPlugins.empty()) {
      // An empty list is written as null, and the decoder turns null back into an empty list, so
      // the round trip holds.
      out["DesiredPlugins"] = nullptr;
    } else {
      ordered_json plugins = ordered_json::array();
      for (const auto& p : c.DesiredPlugins) {
        ordered_json item = ordered_json::object();
        item["pluginId"] = p.ID.str();
        item["version"] = p.Version;
        plugins.push_back(std::move(item));
      }
      out["DesiredPlugins"] = std::move(plugins);
    }
    // std::map iterates in ascending key order, and ordered_json keeps insertion order.
    ordered_json instances = ordered_json::object();
    for (const auto& [plugin, list] : c.PluginInstances) {
      ordered_json items = ordered_json::array();
      for (const auto& d : list) {
        ordered_json item = ordered_json::object();
        item["ID"] = d.ID.str();
        item["Start"] = d.Start;
        items.push_back(std::move(item));
      }
      instances[plugin.str()] = std::move(items);
    }
    out["PluginInstances"] = std::move(instances);
    out["LogLevel"] = c.LogLevel;
    out["EntityID"] = c.EntityID;
    // Arguments: two-space indent, non-ASCII text written raw rather than escaped, and invalid
    // UTF-8 replaced instead of throwing.
    return out.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    // Any exception from building or dumping the document becomes an error result.
    return base::Error(e.what());
  }
}

base::Result<Configuration> ParseStoredConfiguration(std::string_view text) {
  json j;
  try {
    // An empty text is also a parse error.
    j = json::parse(text);
  } catch (const json::exception& e) {
    return base::Error(e.what());
  }
  Configuration c;
  // A literal null document yields the default configuration.
  if (j.is_null()) return c;
  if (!j.is_object()) return TypeError(j, "Configuration", "object");
  if (const json& v = Member(j, "Revision"); !v.is_null()) {
    ORVIX_ASSIGN_OR_RETURN(c.Revision, GetInt64(v, "Revision"));
  }
  if (const json& v = Member(j, "AutoUpdateEnabled"); !v.is_null()) {
    ORVIX_ASSIGN_OR_RETURN(c.AutoUpdateEnabled, GetBool(v, "AutoUpdateEnabled"));
  }
  // The plugin decoders run even when the member is absent, because they treat null themselves.
  ORVIX_ASSIGN_OR_RETURN(c.DesiredPlugins, DecodeDesiredPlugins(Member(j, "DesiredPlugins")));
  ORVIX_ASSIGN_OR_RETURN(c.PluginInstances, DecodePluginInstances(Member(j, "PluginInstances")));
  if (const json& v = Member(j, "LogLevel"); !v.is_null()) {
    ORVIX_ASSIGN_OR_RETURN(c.LogLevel, GetString(v, "LogLevel"));
  }
  if (const json& v = Member(j, "EntityID"); !v.is_null()) {
    ORVIX_ASSIGN_OR_RETURN(c.EntityID, GetString(v, "EntityID"));
  }
  return c;
}

bool IsNoConfiguration(const base::Error& err) { return base::IsNotExist(err); }

ConfigurationStore::ConfigurationStore(std::string file_path) : file_path_(std::move(file_path)) {}

Configuration ConfigurationStore::Get() const {
  std::shared_lock lock(mu_);
  return last_;
}

base::Status ConfigurationStore::Save(const Configuration& c) {
  std::unique_lock lock(mu_);
  // The value is stored before encoding, so memory holds the new configuration even when encoding
  // or writing fails.
  last_ = c;
  log::Logger()->Debug("Saving Orvix Client configuration to disk");
  auto text = EncodeStoredConfiguration(c);
  if (!text) return text.error().Wrap("failed to marshal configuration json");
  if (auto s = core::WriteFileAtomic(file_path_, *text, 0600); !s) {
    return s.error().Wrap(base::Sprintf("failed to write configuration to %v", file_path_));
  }
  log::Logger()
      ->WithField("file", file_path_)
      .Debug("Successfully saved Orvix Client configuration to disk");
  return {};
}

base::Status ConfigurationStore::Load() {
  std::unique_lock lock(mu_);
  struct stat st;
  // stat runs first so a missing file can be told apart from other access failures.
  if (::stat(file_path_.c_str(), &st) != 0) {
    auto err = base::Error::FromErrno(errno, "stat " + file_path_);
    // The same text whatever the path; the missing-file cause stays recognisable.
    if (base::IsNotExist(err)) return err.WrapAs("there is no configuration");
    return err.Wrap(base::Sprintf("failed to access configuration file %v", file_path_));
  }
  auto text = core::ReadFile(file_path_);
  if (!text) {
    return text.error().Wrap(
        base::Sprintf("failed reading configuration from file %v", file_path_));
  }
  auto c = ParseStoredConfiguration(*text);
  if (!c) {
    log::Logger()->WithError(c.error()).Debug("Failed unmarshalling stored configuration");
    return c.error().Wrap(
        base::Sprintf("failed unmarshalling stored configuration from file %v", file_path_));
  }
  log::Logger()
      ->WithField("file", file_path_)
      .Debug("Loading stored cluster configuration from disk");
  // Reached only after a full parse, so a failed Load keeps the previous value.
  last_ = std::move(c).value();
  return {};
}

}  // namespace orvix::clientconfig
