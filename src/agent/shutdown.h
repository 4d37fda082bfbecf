// The agent's ordered shutdown. Each component registers how to stop it at the moment it has been
// built; the shutdown runs what was registered in the fixed order of the table below (which is
// not the reverse of the build order), each step at most once. A start that fails half-way runs
// the same list, so only what exists is stopped and nothing built is forgotten.
#ifndef ORVIX_AGENT_SHUTDOWN_H_
#define ORVIX_AGENT_SHUTDOWN_H_

#include <array>
#include <functional>
#include <mutex>
#include <string_view>

namespace orvix::agent {

// The steps in the order they run at shutdown.
enum class ShutdownStep {
  kStatusService,
  kCancelContext,
  kHeartbeatMetrics,
  kMailboxPoller,
  kPluginsService,
  kTelemetrySender,
  kDeployment,
  kNotifier,
  kConfiguration,
  kScheduler,
  kSluiceProxy,
  kRegistration,
  kPipeline,
  kOtelClient,
  kOtelLocalClient,
  kGrpcConnection,
  kRestServer,
  kStdoutWriter,
  kStderrWriter,
  kCount,
};

// The debug message logged before a step runs.
std::string_view ShutdownStepMessage(ShutdownStep step);

class ShutdownSequence {
 public:
  // Registers how to stop what has just been built. Registering a step twice chains the stops
  // in registration order. Once the sequence has run, a stop registered late runs at once.
  void Register(ShutdownStep step, std::function<void()> stop);

  // Runs the registered steps in table order, each preceded by its debug message. Only the
  // first call runs them; it returns false for later calls.
  bool Run();

 private:
  std::mutex mu_;
  bool ran_ = false;
  std::array<std::function<void()>, static_cast<size_t>(ShutdownStep::kCount)> steps_;
};

}  // namespace orvix::agent

#endif  // ORVIX_AGENT_SHUTDOWN_H_
