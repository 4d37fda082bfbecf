/*
 * Keeps plugin instance statuses in three maps under one shared mutex. statuses_ holds what
 * changed since the last take, cache_ the latest status of every instance, and previous_ the
 * latest status of instances still current. SetHealthInfo puts one immutable shared record into
 * all three maps and moves the generation on. Readers get copies of the maps or read them under
 * the shared lock.
 */
#include "health/store.h"

#include <mutex>

namespace orvix::health {

const Record* Store::Find(const HealthMap& map, const base::ComponentID& plugin,
                          const base::InstanceID& instance) {
  auto p = map.find(plugin);
  if (p == map.end()) return nullptr;
  auto i = p->second.find(instance);
  return i == p->second.end() ? nullptr : &i->second;
}

void Store::SetHealthInfo(HealthInfo info) {
  std::unique_lock lock(mu_);
  // Only previous_ decides the start time, so an instance dropped by UpdatePreviousStatuses starts
  // over with its new status's own start time even when its code did not change.
  if (const Record* prev = Find(previous_, info.plugin_id, info.instance_id);
      prev != nullptr && (*prev)->status_code == info.status_code) {
    info.start_time = (*prev)->start_time;
  }
  // Shared from here on, so complete before it is.
  auto record = std::make_shared<const HealthInfo>(std::move(info));
  statuses_[record->plugin_id][record->instance_id] = record;
  cache_[record->plugin_id][record->instance_id] = record;
  previous_[record->plugin_id][record->instance_id] = record;
  // Set while still holding the lock after all three maps changed, so a reader that sees the new
  // generation finds the new record too.
  generation_.store(diag::NextGeneration(), std::memory_order_release);
}

HealthMap Store::GetAndClearAllHealthInfo() {
  std::unique_lock lock(mu_);
  HealthMap taken;
  // Swapping leaves statuses_ empty and hands over its contents without copying them.
  taken.swap(statuses_);
  return taken;
}

void Store::PutBack(const HealthMap& taken) {
  std::unique_lock lock(mu_);
  for (const auto& [plugin, instances] : taken) {
    for (const auto& [instance, record] : instances) {
      // emplace keeps a status recorded since: it is the newer one.
      statuses_[plugin].emplace(instance, record);
    }
  }
}

HealthMap Store::GetAllCacheHealthInfo() const {
  std::shared_lock lock(mu_);
  // Copies the maps; the records themselves are shared, not copied.
  return cache_;
}

void Store::UpdatePreviousStatuses(const InstanceSet& current) {
  std::unique_lock lock(mu_);
  // Drops previous_ entries of instances missing from current, then plugins left with none; cache_
  // and statuses_ are not touched.
  for (auto p = previous_.begin(); p != previous_.end();) {
    auto cur = current.find(p->first);
    for (auto i = p->second.begin(); i != p->second.end();) {
      if (cur == current.end() || !cur->second.contains(i->first)) {
        i = p->second.erase(i);
      } else {
        ++i;
      }
    }
    // erase returns the next plugin, so the loop never uses an erased iterator.
    p = p->second.empty() ? previous_.erase(p) : std::next(p);
  }
}

std::string Store::GetInstanceHealthInfo(const base::ComponentID& plugin,
                                         const base::InstanceID& instance) const {
  std::shared_lock lock(mu_);
  const Record* r = Find(cache_, plugin, instance);
  // Empty when the instance is unknown; a code without a name comes back as its number, for
  // example "77".
  return r == nullptr ? std::string() : StatusCodeText((*r)->status_code);
}

int64_t Store::GetInstancePid(const base::ComponentID& plugin,
                              const base::InstanceID& instance) const {
  std::shared_lock lock(mu_);
  const Record* r = Find(cache_, plugin, instance);
  return r == nullptr ? -1 : (*r)->pid;
}

std::vector<diag::DataEntry> Store::DataEntries() const {
  std::vector<diag::DataEntry> out;
  // Read in place: the records never change, and writers are rare.
  std::shared_lock lock(mu_);
  for (const auto& [plugin, instances] : cache_) {
    for (const auto& [instance, r] : instances) {
      out.push_back({plugin.str(),
                     {{instance.str(),
                       {{"status_code", StatusCodeText(r->status_code)},
                        {"status_message", r->message},
                        {"status_updated_at", r->update_time},
                        {"status_since", r->start_time}}}}});
    }
  }
  return out;
}

}  // namespace orvix::health
