#include "diag/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace orvix::diag {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<int, std::vector<std::weak_ptr<const DataEntryProvider>>> providers;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: providers may register at exit
  return *r;
}

}  // namespace

void RegisterDataProvider(int category, std::weak_ptr<const DataEntryProvider> provider) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  auto& list = r.providers[category];
  // Drop providers that are gone so a process creating many short-lived components (tests)
  // does not grow the list without bound.
  std::erase_if(list, [](const auto& p) { return p.expired(); });
  list.push_back(std::move(provider));
}

std::vector<DataEntry> CollectDataEntries(int category) {
  std::vector<std::shared_ptr<const DataEntryProvider>> live;
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.mu);
    auto it = r.providers.find(category);
    if (it == r.providers.end()) return {};
    for (const auto& p : it->second) {
      if (auto sp = p.lock()) live.push_back(std::move(sp));
    }
  }
  // Providers are asked outside the registry's lock: they take their own locks.
  std::vector<DataEntry> out;
  for (const auto& p : live) {
    auto entries = p->DataEntries();
    out.insert(out.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  return out;
}

}  // namespace orvix::diag
