// Collects adopted orphans when the agent is a container's init (process 1) or a child
// subreaper: plugins' descendants whose parent died are handed to the agent, and without this
// they would stay zombies. Children the agent still supervises are never touched.
#ifndef ORVIX_PLUGIN_REAPER_H_
#define ORVIX_PLUGIN_REAPER_H_

#include <chrono>
#include <thread>

#include "base/clock.h"

namespace orvix::plugin {

// True when orphans of this process's descendants become its children.
bool AdoptsOrphans();

class OrphanReaper {
 public:
  // Collects every `interval` on `clock` while orphans are adopted (nothing otherwise).
  explicit OrphanReaper(base::Clock& clock = base::SystemClock(),
                        base::Duration interval = std::chrono::seconds(1));
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace orvix::plugin

#endif  // ORVIX_PLUGIN_REAPER_H_
