/*
 * Decodes YAML mappings field by field onto existing values, and reads and writes whole YAML
 * files. YamlFields looks each key up in its mapping and converts the scalar. On a mismatch it
 * records one error naming the dotted field path. Once that status is set, Get returns undefined
 * nodes, so every later Read and Section does nothing. ReadYamlFile loads a file through ParseYaml
 * and hands its root mapping to the caller's decoder. WriteYamlFile emits a node and writes it
 * through the atomic file writer.
 */
#include "config/yaml.h"

#include <limits>

#include "base/file.h"
#include "base/strings.h"
#include "core/atomic_file.h"

namespace orvix::config {
namespace {

// Base 0 lets stoll and stoull take decimal, 0x hex and leading-zero octal, so "010" reads as 8.
// The check used != size rejects trailing text such as "12ab". The limits check rejects values
// that fit in long long but not in T, e.g. 99999999999 for int. Any exception from the conversion
// becomes false.
template <typename T>
bool ParseInteger(const std::string& text, T& out) {
  try {
    size_t used = 0;
    if constexpr (std::is_signed_v<T>) {
      long long v = std::stoll(text, &used, 0);
      if (used != text.size() || v < std::numeric_limits<T>::min() ||
          v > std::numeric_limits<T>::max()) {
        return false;
      }
      out = static_cast<T>(v);
    } else {
      // stoull accepts a leading minus and wraps the value, so "-1" would become the type's
      // maximum; negative text is refused before converting.
      if (!text.empty() && text[0] == '-') return false;
      unsigned long long v = std::stoull(text, &used, 0);
      if (used != text.size() || v > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(v);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Linear search for a scalar key equal to key; non-scalar keys are skipped. After the first
// failure every lookup yields undefined, which turns the remaining reads into no-ops.
YAML::Node YamlFields::Get(const char* key) {
  if (!status_.ok() || !map_.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& kv : map_) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

// Scalars are quoted as written and other nodes as their emitted YAML; the field is the dotted
// path, e.g. "section.nested".
void YamlFields::Fail(const char* key, const YAML::Node& node, const char* type) {
  std::string value = node.IsScalar() ? node.Scalar() : EmitYaml(node);
  std::string field = where_.empty() ? key : where_ + "." + key;
  status_ = base::Errorf("yaml: cannot decode %q into %s of field %s", value, type, field);
}

void YamlFields::Read(const char* key, std::string& out) {
  YAML::Node n = Get(key);
  // Absent and null both keep the caller's value, which is what lets defaults survive decoding.
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar()) return Fail(key, n, "string");
  out = n.Scalar();
}

void YamlFields::Read(const char* key, int& out) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar() || !ParseInteger(n.Scalar(), out)) Fail(key, n, "integer");
}

void YamlFields::Read(const char* key, int64_t& out) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar() || !ParseInteger(n.Scalar(), out)) Fail(key, n, "integer");
}

void YamlFields::Read(const char* key, uint32_t& out) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar() || !ParseInteger(n.Scalar(), out)) Fail(key, n, "unsigned integer");
}

void YamlFields::Read(const char* key, bool& out) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return;
  bool v;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Fail(key, n, "boolean");
  out = v;
}

void YamlFields::Read(const char* key, std::chrono::nanoseconds& out) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsScalar()) return Fail(key, n, "duration");
  int64_t ns;
  // An integer is tried first, so "1500" is 1500ns. Only text that is not a whole integer goes to
  // ParseDuration, where "1h30m" gives 90 minutes.
  if (ParseInteger(n.Scalar(), ns)) {
    out = std::chrono::nanoseconds(ns);
    return;
  }
  auto d = base::ParseDuration(n.Scalar());
  if (!d) return Fail(key, n, "duration");
  out = *d;
}

void YamlFields::Read(const char* key, std::optional<std::string>& out) {
  YAML::Node n = Get(key);
  if (!n.IsDefined()) return;
  // Unlike the plain reads, an explicit null clears the optional, while an absent key leaves it as
  // it is; '' sets an empty string.
  if (n.IsNull()) {
    out.reset();
    return;
  }
  if (!n.IsScalar()) return Fail(key, n, "string");
  out = n.Scalar();
}

void YamlFields::Read(const char* key, std::optional<bool>& out) {
  YAML::Node n = Get(key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    out.reset();
    return;
  }
  bool v;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Fail(key, n, "boolean");
  out = v;
}

void YamlFields::Section(const char* key, const std::function<void(YamlFields&)>& read) {
  YAML::Node n = Get(key);
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsMap()) return Fail(key, n, "section");
  // The inner reader starts with a fresh status and the extended dotted path. Its error, if any,
  // becomes this reader's status once the callback returns.
  YamlFields inner(n, where_.empty() ? key : where_ + "." + key);
  read(inner);
  if (!inner.status_.ok()) status_ = inner.status_;
}

base::Result<YAML::Node> ParseYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error("yaml: " + std::string(e.what()));
  }
}

base::Status ReadYamlFile(const std::string& path,
                          const std::function<base::Status(const YAML::Node&)>& decode) {
  auto wrap = [&](const base::Error& e) { return e.Wrap("read config file: " + path); };
  // A file that exists but cannot be read (a directory, no permission) is an error, never
  // taken for an absent one.
  auto text = base::ReadFile(path);
  if (!text) return wrap(text.error());
  auto node = ParseYaml(*text);
  if (!node) return wrap(node.error());
  // An empty or null document counts as success without calling decode, so an empty file keeps
  // every default.
  if (node->IsNull() || !node->IsDefined()) return {};
  if (!node->IsMap()) return wrap(base::Error("yaml: the document is not a mapping"));
  auto s = decode(*node);
  if (!s) return wrap(s.error());
  return {};
}

std::string EmitYaml(const YAML::Node& node) {
  YAML::Emitter out;
  out << node;
  std::string text = out.c_str();
  // Guarantees that the returned text ends in a newline.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

base::Status WriteYamlFile(const std::string& path, const YAML::Node& node) {
  std::string text;
  // Emitter exceptions are caught and wrapped, so callers only ever see a Status.
  try {
    text = EmitYaml(node);
  } catch (const YAML::Exception& e) {
    return base::Error(e.what()).Wrap("marshaling config file: " + path);
  }
  auto s = core::WriteFileAtomic(path, text, 0660);
  if (!s) return s.error().Wrap("writing config file: " + path);
  return {};
}

}  // namespace orvix::config
