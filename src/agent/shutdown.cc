/*
 * Maps each shutdown step to its log text and keeps the table of stop functions that components
 * register as they are built. Register fills or chains a slot under the mutex until Run has
 * started. Run sets ran_, takes the whole table out under the lock and calls the steps in enum
 * order outside it. So a stop that itself calls Register does not deadlock; its new stop runs at
 * once because ran_ is already true.
 */
#include "agent/shutdown.h"

#include <utility>

#include "log/logger.h"

namespace orvix::agent {

// kCount only bounds the array and is not a step, so it falls through to the empty string like any
// value outside the enum.
std::string_view ShutdownStepMessage(ShutdownStep step) {
  switch (step) {
    case ShutdownStep::kStatusService:
      return "Stopping client status sender service";
    case ShutdownStep::kCancelContext:
      return "Canceling service context";
    case ShutdownStep::kHeartbeatMetrics:
      return "Stopping client OTEL heartbeat service";
    case ShutdownStep::kMailboxPoller:
      return "Stopping mailbox poller";
    case ShutdownStep::kPluginsService:
      return "Stopping plugins service";
    case ShutdownStep::kTelemetrySender:
      return "Stopping client telemetry sender service";
    case ShutdownStep::kDeployment:
      return "Closing deployment service";
    case ShutdownStep::kNotifier:
      return "Stopping deployed plugins notifier";
    case ShutdownStep::kConfiguration:
      return "Stopping configuration service";
    case ShutdownStep::kScheduler:
      return "Stopping scheduler";
    case ShutdownStep::kSluiceProxy:
      return "Stopping Sluice proxy";
    case ShutdownStep::kRegistration:
      return "Stopping registration service";
    case ShutdownStep::kPipeline:
      return "Stopping OTel pipeline";
    case ShutdownStep::kOtelClient:
      return "Closing OTEL client";
    case ShutdownStep::kOtelLocalClient:
      return "Closing OTEL local client";
    case ShutdownStep::kGrpcConnection:
      return "Closing gRPC connection";
    case ShutdownStep::kRestServer:
      return "Closing REST server";
    case ShutdownStep::kStdoutWriter:
      return "Closing stdout writer";
    case ShutdownStep::kStderrWriter:
      return "Closing stderr writer";
    case ShutdownStep::kCount:
      break;
  }
  return "";
}

void ShutdownSequence::Register(ShutdownStep step, std::function<void()> stop) {
  {
    std::lock_guard lock(mu_);
    if (!ran_) {
      // The enum value indexes the array directly, so step must be a real step below kCount.
      auto& slot = steps_[static_cast<size_t>(step)];
      if (slot) {
        // One slot per step is kept, and both stops run in registration order; the test's two
        // kRegistration stops run "registration" then "registration task".
        slot = [first = std::move(slot), second = std::move(stop)] {
          first();
          second();
        };
      } else {
        slot = std::move(stop);
      }
      // Returning inside the lock scope keeps the late path below outside the lock, so a late stop
      // may itself register.
      return;
    }
  }
  // Built after the shutdown: nothing else will stop it.
  log::Logger()->Debug(std::string(ShutdownStepMessage(step)));
  // A late stop runs at once on the caller's thread, logged with the same message the sequence
  // would have used.
  stop();
}

bool ShutdownSequence::Run() {
  decltype(steps_) steps;
  {
    std::lock_guard lock(mu_);
    if (ran_) return false;
    ran_ = true;
    // Swapping empties steps_, so Run's loop holds no lock and the closures are destroyed with the
    // local copy.
    steps.swap(steps_);
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    // An empty slot is a step whose component was never built, for example after a start that
    // failed early; it is skipped without a message.
    if (!steps[i]) continue;
    log::Logger()->Debug(std::string(ShutdownStepMessage(static_cast<ShutdownStep>(i))));
    steps[i]();
  }
  return true;
}

}  // namespace orvix::agent
