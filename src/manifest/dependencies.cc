/*
 * Keeps, under one mutex, each component's dependencies and the reverse lists of components that
 * depend on each ID, updating one component at a time and pruning unused ones.
 */
#include "manifest/dependencies.h"

#include <algorithm>

namespace orvix::manifest {

// Copies other under its lock before taking this one, so the two mutexes are never held at once.
PluginsDependencies& PluginsDependencies::operator=(const PluginsDependencies& other) {
  if (this == &other) return *this;
  Maps copy = other.Copy();
  std::lock_guard lock(mu_);
  maps_ = std::move(copy);
  return *this;
}

// Example: if X depended on A and now depends on A and B, X leaves A's list and is reinserted in
// order into A's and B's lists. A list left empty is dropped, and a dependency named twice adds X
// once.
void PluginsDependencies::UpdateDependencies(const std::vector<manifest::Dependency>& deps,
                                             const base::ComponentID& id) {
  std::lock_guard lock(mu_);
  // Only the lists of the component's old and new dependencies change: a deployment pass
  // records hundreds of components one by one, and rebuilding every list each time made
  // planning quadratic.
  std::vector<manifest::Dependency>& recorded = maps_.dependencies[id];
  for (const manifest::Dependency& d : recorded) {
    auto it = maps_.dependants.find(d.ID);
    if (it == maps_.dependants.end()) continue;
    std::erase(it->second, id);
    if (it->second.empty()) maps_.dependants.erase(it);
  }
  recorded = deps;
  for (const manifest::Dependency& d : recorded) {
    // Each list stays in identifier order, as a rebuild makes it.
    std::vector<base::ComponentID>& list = maps_.dependants[d.ID];
    auto at = std::lower_bound(list.begin(), list.end(), id);
    if (at == list.end() || *at != id) list.insert(at, id);
  }
}

std::vector<base::ComponentID> PluginsDependencies::RemoveUnusedDependencies(
    const std::set<base::ComponentID>& desired) {
  std::lock_guard lock(mu_);
  std::vector<base::ComponentID> removed;
  // dependants is rebuilt only after the loop, so a component whose only dependant is removed in
  // this pass is kept until a later call.
  for (auto it = maps_.dependencies.begin(); it != maps_.dependencies.end();) {
    auto dependants = maps_.dependants.find(it->first);
    const bool depended_on = dependants != maps_.dependants.end() && !dependants->second.empty();
    if (desired.contains(it->first) || depended_on) {
      ++it;
      continue;
    }
    removed.push_back(it->first);
    it = maps_.dependencies.erase(it);
  }
  if (!removed.empty()) RebuildDependantsLocked();
  return removed;
}

PluginsDependencies::Maps PluginsDependencies::Copy() const {
  std::lock_guard lock(mu_);
  return maps_;
}

// The caller must hold mu_.
void PluginsDependencies::RebuildDependantsLocked() {
  maps_.dependants.clear();
  for (const auto& [id, deps] : maps_.dependencies) {
    for (const manifest::Dependency& d : deps) {
      auto& list = maps_.dependants[d.ID];
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
  }
}

}  // namespace orvix::manifest
