// orvixclient: the host agent.
#include <absl/synchronization/mutex.h>
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "agent/commands.h"

int main(int argc, char** argv) {
  // The agent runs dozens of mostly idle threads; glibc would give up to eight malloc arenas per
  // core to them, each keeping its own free memory. Two arenas keep the resident set about
  // 3-4 MiB smaller under telemetry load at no measurable CPU cost.
  mallopt(M_ARENA_MAX, 2);
#ifdef NDEBUG
  // abseil (under gRPC) tracks every mutex acquisition in a lock-order graph unless told not to:
  // a few per cent of the agent's CPU while telemetry flows. Debug and sanitizer builds keep it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  return orvix::agent::Main(std::vector<std::string>(argv, argv + argc), std::cout);
}
