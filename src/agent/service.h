// The agent service: the one owner of every long-lived component of the agent. It builds them
// in a fixed order from the configuration, registers the host, runs the periodic work, turns
// configuration changes into state, answers identity questions, and shuts everything down in a
// fixed order on a signal or an internal request.
#ifndef ORVIX_AGENT_SERVICE_H_
#define ORVIX_AGENT_SERVICE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/status.h"
#include "config/config.h"
#include "diag/registry.h"
#include "sluice/messages.h"

namespace orvix::agent {

class Service : public diag::DataEntryProvider,
                public sluice::ClientIDSource,
                public std::enable_shared_from_this<Service> {
 public:
  // Builds the components in order; a failing step stops what the steps before it built and
  // returns its error. `where` locates the programs installed beside the agent.
  static base::Result<std::shared_ptr<Service>> NewService(std::string version, config::Config cfg,
                                                           config::ProgramLocation where);
  ~Service() override;

  // Registers, starts the periodic work and returns once the agent has shut down.
  base::Status Run();

  // Shutdown and service-manager requests.
  void Terminate();
  void Stop();
  void Disable();
  // One registration without retries.
  base::Status Register(const base::Context& ctx);
  // Runs the utility's collect-logs into `out_file` with the extra arguments; the utility is
  // stopped when the context ends. "collecting logs failed: %w".
  base::Status CollectLogs(const base::Context& ctx, const std::string& out_file,
                           const std::vector<std::string>& args);

  base::Result<std::string> AccessToken();
  base::Result<std::string> IDToken() const;
  std::string ClientIDOverride();
  std::string ClientID() override;
  std::string Metadata() const;
  std::string ZOLTURL() const;
  std::string OverrideHostname() const;
  std::string Proxy() const;
  bool ManagedLocally() const;
  base::Result<std::string> EntityID(const base::Context& ctx) const;
  config::OTELPipeline OTELPipelineConfig() const;

  std::vector<diag::DataEntry> DataEntries() const override;

 private:
  struct Impl;
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> d_;
};

// Blocks the shutdown signals (interrupt, terminate, hang-up) in the calling thread and every
// thread it starts afterwards, so that the service's signal task receives them. Call first.
void BlockShutdownSignals();

// A duration ("500ms", "2m") that replaces the random first delay of the registration retries.
inline constexpr char kInitialRegistrationDelayEnv[] = "ORVIX_INITIAL_REGISTRATION_DELAY";
// A duration replacing the 60 s interval of the heartbeat, status and self-telemetry metrics (and
// capping their first wait).
inline constexpr char kTelemetryIntervalEnv[] = "ORVIX_TELEMETRY_INTERVAL";

}  // namespace orvix::agent

#endif  // ORVIX_AGENT_SERVICE_H_
