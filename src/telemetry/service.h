// Self telemetry: once per interval, the agent's own resource usage (CPU, memory, uptime, disk
// usage of its directories, network traffic) and that of every running plugin instance process
// (CPU, memory, uptime), as gauge metrics sent through the message relay.
#ifndef ORVIX_TELEMETRY_SERVICE_H_
#define ORVIX_TELEMETRY_SERVICE_H_

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "otel/gauges.h"
#include "sluice/messages.h"
#include "telemetry/process_metrics.h"

namespace orvix::telemetry {

// What the plugin lifecycle uses: a sender per running instance process.
class InstanceTelemetry {
 public:
  virtual ~InstanceTelemetry() = default;
  // Starts (or replaces) the instance's sender. `ctx` is one the agent's shutdown does not end;
  // the sender ends only through StopForPlugin or StopForClient.
  virtual void StartForPlugin(const base::Context& ctx, int32_t pid, int64_t start_time_unix,
                              const std::string& plugin, const std::string& instance) = 0;
  virtual void StopForPlugin(const std::string& plugin, const std::string& instance) = 0;
};

inline constexpr char kAgentScope[] = "qv.orvix.agent";
inline constexpr char kPluginScope[] = "qv.orvix.plugin";

class Service final : public InstanceTelemetry {
 public:
  Service(sluice::MessageSender& sender, std::shared_ptr<ProcessMetricProvider> provider,
          otel::AgentIdentity identity, otel::Schedule schedule = {});
  ~Service() override;

  void StartForClient(const base::Context& ctx, int32_t pid, int64_t start_time_unix,
                      std::string work_dir, std::string log_dir);
  // Stops every instance sender (nobody else may be left to), then the agent's.
  void StopForClient();

  void StartForPlugin(const base::Context& ctx, int32_t pid, int64_t start_time_unix,
                      const std::string& plugin, const std::string& instance) override;
  void StopForPlugin(const std::string& plugin, const std::string& instance) override;

  // One report of each kind, as a tick sends it (for the senders and for tests).
  base::Result<otel::GaugeRequest> AgentReport(const base::Context& ctx);
  base::Result<otel::GaugeRequest> PluginReport(const base::Context& ctx, const std::string& plugin,
                                                const std::string& instance);
  // The network difference since the previous agent reading; the first reading, and a total
  // that went down (a counter reset), report 0 and start again from the new totals.
  NetworkStats NetworkDelta(const NetworkStats& now);

 private:
  struct Sender {
    base::CancelFunc cancel;
    std::jthread task;
    void Stop() {
      if (cancel) cancel();
      if (task.joinable()) task.join();
    }
  };
  struct Info {
    int32_t pid = 0;
    int64_t start_time = 0;
    std::shared_ptr<std::mutex> handle_mu = std::make_shared<std::mutex>();
    std::shared_ptr<std::unique_ptr<ProcessHandle>> handle =
        std::make_shared<std::unique_ptr<ProcessHandle>>();
  };
  struct Collected {
    double cpu = 0;
    float memory = 0;
    int64_t uptime = 0;
  };
  base::Result<Collected> collect(const base::Context& ctx, Info& info);
  std::shared_ptr<Sender> run(const base::Context& ctx, std::string name,
                              std::function<void(const base::Context&)> tick);

  sluice::MessageSender& sender_;
  const std::shared_ptr<ProcessMetricProvider> provider_;
  const otel::AgentIdentity identity_;
  const otel::Schedule schedule_;

  std::shared_mutex mtx_;
  std::map<std::string, std::map<std::string, Info>> plugins_info_;
  std::map<std::string, std::map<std::string, std::shared_ptr<Sender>>> cancel_funcs_;

  std::mutex client_mu_;
  std::shared_ptr<Sender> client_;
  Info client_info_;
  std::string work_dir_, log_dir_;
  NetworkStats previous_network_;
};

}  // namespace orvix::telemetry

#endif  // ORVIX_TELEMETRY_SERVICE_H_
