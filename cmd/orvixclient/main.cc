// orvixclient: the host agent.
#include <absl/synchronization/mutex.h>

#include <iostream>
#include <string>
#include <vector>

#include "agent/commands.h"

int main(int argc, char** argv) {
#ifdef NDEBUG
  // abseil (under gRPC) tracks every mutex acquisition in a lock-order graph unless told not to:
  // a few per cent of the agent's CPU while telemetry flows. Debug and sanitizer builds keep it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
#endif
  return orvix::agent::Main(std::vector<std::string>(argv, argv + argc), std::cout);
}
