#include "diag/registry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace orvix::diag {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<int, std::vector<std::weak_ptr<const DataEntryProvider>>> providers;
  std::map<int, uint64_t> registered;  // the generation of each category's last registration
};

std::atomic<uint64_t> g_generation{0};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: providers may register at exit
  return *r;
}

// The live providers of a category, in registration order, and its last registration.
std::vector<std::shared_ptr<const DataEntryProvider>> LiveProviders(int category,
                                                                    uint64_t* registered) {
  std::vector<std::shared_ptr<const DataEntryProvider>> live;
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.providers.find(category);
  if (it == r.providers.end()) return live;
  live.reserve(it->second.size());
  for (const auto& p : it->second) {
    if (auto sp = p.lock()) live.push_back(std::move(sp));
  }
  if (auto g = r.registered.find(category); registered != nullptr && g != r.registered.end()) {
    *registered = g->second;
  }
  return live;
}

}  // namespace

uint64_t NextGeneration() { return g_generation.fetch_add(1, std::memory_order_acq_rel) + 1; }

void RegisterDataProvider(int category, std::weak_ptr<const DataEntryProvider> provider) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  auto& list = r.providers[category];
  // Drop providers that are gone so a process creating many short-lived components (tests)
  // does not grow the list without bound.
  std::erase_if(list, [](const auto& p) { return p.expired(); });
  list.push_back(std::move(provider));
  r.registered[category] = NextGeneration();
}

std::vector<DataEntry> CollectDataEntries(int category) {
  const auto live = LiveProviders(category, nullptr);
  // Providers are asked outside the registry's lock: they take their own locks.
  std::vector<DataEntry> out;
  for (const auto& p : live) {
    auto entries = p->DataEntries();
    out.insert(out.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  return out;
}

std::optional<CategoryGeneration> GenerationOf(int category) {
  CategoryGeneration g;
  const auto live = LiveProviders(category, &g.newest);
  // Within one registration the live providers only become fewer, and every change of a
  // provider raises the newest generation: the pair tells every change apart.
  g.providers = live.size();
  for (const auto& p : live) {
    const uint64_t gen = p->Generation();
    if (gen == 0) return std::nullopt;
    g.newest = std::max(g.newest, gen);
  }
  return g;
}

}  // namespace orvix::diag
