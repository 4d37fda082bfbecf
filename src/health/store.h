// The health store: the latest status of every plugin instance, what changed since the last
// notification to the cloud, and the start time of a status that keeps its code.
//
// A recorded status is shared between the store's maps and whoever reads them, and is never
// changed after it was recorded. The utility program uses a store alone, as a recorder of
// deployment statuses.
#ifndef ORVIX_HEALTH_STORE_H_
#define ORVIX_HEALTH_STORE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "diag/registry.h"
#include "health/status.h"

namespace orvix::health {

using Record = std::shared_ptr<const HealthInfo>;
// plugin id -> instance id -> status.
using HealthMap = std::map<base::ComponentID, std::map<base::InstanceID, Record>>;
// plugin id -> instance ids.
using InstanceSet = std::map<base::ComponentID, std::set<base::InstanceID>>;

class Store : public diag::DataEntryProvider {
 public:
  // Records the status as the instance's latest and as changed. When the instance's previous
  // status has the same code, the new one keeps its start time.
  void SetHealthInfo(HealthInfo info);
  // The statuses recorded since the last call, which start over empty.
  HealthMap GetAndClearAllHealthInfo();
  // Returns statuses taken by GetAndClearAllHealthInfo that could not be delivered; a status
  // recorded for the same instance in the meantime is newer and stays.
  void PutBack(const HealthMap& taken);
  // The latest status of every instance ever recorded by this process.
  HealthMap GetAllCacheHealthInfo() const;
  // Forgets the start times of instances that are no longer current.
  void UpdatePreviousStatuses(const InstanceSet& current);
  // The text of the instance's latest status code, "" when none.
  std::string GetInstanceHealthInfo(const base::ComponentID& plugin,
                                    const base::InstanceID& instance) const;
  // The process id of the instance's latest status, -1 when none.
  int64_t GetInstancePid(const base::ComponentID& plugin, const base::InstanceID& instance) const;

  // One entry per instance: name = plugin id, value = {instance id: {"status_code",
  // "status_message", "status_updated_at", "status_since"}}.
  std::vector<diag::DataEntry> DataEntries() const override;
  // Changes with every recorded status.
  uint64_t Generation() const override { return generation_.load(std::memory_order_acquire); }

 private:
  static const Record* Find(const HealthMap& map, const base::ComponentID& plugin,
                            const base::InstanceID& instance);

  mutable std::shared_mutex mu_;
  HealthMap statuses_;  // since the last notification
  HealthMap cache_;     // latest of every instance
  HealthMap previous_;  // latest of every current instance
  std::atomic<uint64_t> generation_{diag::NextGeneration()};  // of cache_
};

}  // namespace orvix::health

#endif  // ORVIX_HEALTH_STORE_H_
