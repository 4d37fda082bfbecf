// Lenient YAML decoding onto records: keys that are absent keep the record's values, unknown
// keys are ignored, a value of the wrong type is an error. And writing records as YAML files.
#ifndef ORVIX_CONFIG_YAML_H_
#define ORVIX_CONFIG_YAML_H_

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/status.h"

namespace orvix::config {

// Reads fields of one mapping; the first error is kept and later reads are skipped.
class YamlFields {
 public:
  explicit YamlFields(const YAML::Node& map, std::string where = "") : map_(map), where_(where) {}

  void Read(const char* key, std::string& out);
  void Read(const char* key, int& out);
  void Read(const char* key, int64_t& out);
  void Read(const char* key, uint32_t& out);
  void Read(const char* key, bool& out);
  // A number with unit suffixes (90s, 15m, 1h30m); a bare integer counts nanoseconds.
  void Read(const char* key, std::chrono::nanoseconds& out);
  void Read(const char* key, std::optional<std::string>& out);
  void Read(const char* key, std::optional<bool>& out);
  // A nested mapping; absent or null leaves the section as it is.
  void Section(const char* key, const std::function<void(YamlFields&)>& read);

  const base::Status& status() const { return status_; }

 private:
  YAML::Node Get(const char* key);
  void Fail(const char* key, const YAML::Node& node, const char* type);

  YAML::Node map_;
  std::string where_;
  base::Status status_;
};

// Parses text into a node; "yaml: ..." on a syntax error.
base::Result<YAML::Node> ParseYaml(const std::string& text);

// Reads the file and hands its root mapping to `decode`; errors are wrapped as
// "read config file: <path>: <cause>" (a missing file keeps its not-found cause).
base::Status ReadYamlFile(const std::string& path,
                          const std::function<base::Status(const YAML::Node&)>& decode);

// Writes the emitted YAML atomically with permissions 0660; "writing config file: %v: %w".
base::Status WriteYamlFile(const std::string& path, const YAML::Node& node);

// The YAML text of a node (block style).
std::string EmitYaml(const YAML::Node& node);

}  // namespace orvix::config

#endif  // ORVIX_CONFIG_YAML_H_
