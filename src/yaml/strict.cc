#include "yaml/strict.h"

#include <map>
#include <string>

#include "base/strings.h"

namespace orvix::yaml {
namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 1'000'000;

// Identity of a mapping key: scalars by their text, anything else by its emitted form (safe
// here: the walk has ruled out cycles above this node).
std::string KeyText(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  if (key.IsNull()) return "";
  return YAML::Dump(key);
}

class Walk {
 public:
  base::Status Check(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return base::Error("yaml: document nested too deeply");
    if (++nodes_ > kMaxNodes) return base::Error("yaml: document too large");
    if (node.IsMap()) {
      std::map<std::string, int> seen;  // key text -> line (1-based)
      for (const auto& kv : node) {
        ORVIX_RETURN_IF_ERROR(Check(kv.first, depth + 1));
        std::string text = KeyText(kv.first);
        int line = kv.first.Mark().line + 1;
        auto [it, inserted] = seen.emplace(text, line);
        if (!inserted) {
          return base::Errorf("yaml: line %d: mapping key %q already defined at line %d", line,
                              text, it->second);
        }
        ORVIX_RETURN_IF_ERROR(Check(kv.second, depth + 1));
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) ORVIX_RETURN_IF_ERROR(Check(item, depth + 1));
    }
    return {};
  }

 private:
  size_t nodes_ = 0;
};

}  // namespace

base::Status CheckStrict(const YAML::Node& root) { return Walk().Check(root, 0); }

}  // namespace orvix::yaml
