/*
 * Periodically collects orphans, but only in a process that adopts them.
 */
#include "plugin/reaper.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "core/command.h"
#include "sched/task.h"

namespace orvix::plugin {

// PID 1 always inherits orphans in its namespace; otherwise the kernel is asked whether this
// process is a child subreaper, and a failing prctl counts as no.
bool AdoptsOrphans() {
  if (::getpid() == 1) return true;
  int subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper) == 0 && subreaper != 0;
}

OrphanReaper::OrphanReaper(base::Clock& clock, base::Duration interval) {
  if (!AdoptsOrphans()) return;
  // Captures clock by reference, so the clock must outlive the reaper; reaps once at once, then
  // after each interval while SleepFor returns true.
  thread_ = sched::Run(
      [&clock, interval](std::stop_token st) {
        do {
          core::ReapOrphans();
        } while (clock.SleepFor(interval, st));
      },
      {sched::WithFuncName("reap orphans")});
}

OrphanReaper::~OrphanReaper() = default;

}  // namespace orvix::plugin
