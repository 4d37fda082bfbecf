#include "yaml/strict.h"

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The keys of one mapping seen so far, each with its line. Mappings mostly hold a handful of
// keys, searched in order; a large one is indexed. The texts stay owned by the nodes (scalars)
// or by Keep.
class Keys {
 public:
  // Records the key; returns the line of an earlier equal key, or 0.
  int Add(std::string_view text, int line) {
    if (index_.empty()) {
      for (const auto& [t, l] : list_) {
        if (t == text) return l;
      }
      if (list_.size() < kListed) {
        list_.emplace_back(text, line);
        return 0;
      }
      index_.insert(list_.begin(), list_.end());
    }
    auto [it, inserted] = index_.emplace(text, line);
    return inserted ? 0 : it->second;
  }
  std::string_view Keep(std::string text) { return kept_.emplace_back(std::move(text)); }

 private:
  static constexpr size_t kListed = 16;
  std::vector<std::pair<std::string_view, int>> list_;
  std::map<std::string_view, int> index_;  // a tree: no worst case on crafted keys
  std::deque<std::string> kept_;
};

class Walk {
 public:
  base::Status Check(const YAML::Node& node, int depth) {
    if (depth > kMaxDepth) return base::Error("yaml: document nested too deeply");
    if (++nodes_ > kMaxNodes) return base::Error("yaml: document too large");
    if (node.IsMap()) {
      Keys seen;
      for (const auto& kv : node) {
        ORVIX_RETURN_IF_ERROR(Check(kv.first, depth + 1));
        const int line = kv.first.Mark().line + 1;
        const std::string_view text = kv.first.IsScalar() ? std::string_view(kv.first.Scalar())
                                                          : seen.Keep(KeyText(kv.first));
        if (const int before = seen.Add(text, line); before != 0) {
          return base::Errorf("yaml: line %d: mapping key %q already defined at line %d", line,
                              std::string(text), before);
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
