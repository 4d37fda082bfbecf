// Control of the agent's own system service. On a host the request goes to the utility program,
// which outlives the agent while the service manager acts; in a container the agent terminates
// itself and leaves restarts to the container's runtime.
#ifndef ORVIX_SERVICECTL_SERVICE_MANAGER_H_
#define ORVIX_SERVICECTL_SERVICE_MANAGER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace orvix::servicectl {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Status Disable() = 0;
  virtual base::Status Restart() = 0;
  virtual base::Status Stop() = 0;
};

// Runs the utility program with the arguments and waits for it (core::UtilRunner::RunUtil).
using UtilRunFn = std::function<base::Status(std::vector<std::string> args)>;
// Puts the terminate signal into the agent's signal queue.
using TerminateFn = std::function<void()>;

// The host's manager: "init-<op>" when the service manager kind is exactly "init", else
// "systemd-run-<op>", followed by "-log-level trace -log-dir <log dir>".
class ServiceMng final : public ServiceManager {
 public:
  ServiceMng(std::string log_dir, std::string service_manager, UtilRunFn run)
      : log_dir_(std::move(log_dir)), kind_(std::move(service_manager)), run_(std::move(run)) {}
  base::Status Disable() override { return Run("disable"); }
  base::Status Restart() override { return Run("restart"); }
  base::Status Stop() override { return Run("stop"); }

 private:
  base::Status Run(const std::string& op);

  std::string log_dir_;
  std::string kind_;
  UtilRunFn run_;
};

// The containerised manager: every operation terminates the agent and succeeds.
class ContainerizedServiceMng final : public ServiceManager {
 public:
  explicit ContainerizedServiceMng(TerminateFn terminate) : terminate_(std::move(terminate)) {}
  base::Status Disable() override { return Terminate(); }
  base::Status Restart() override { return Terminate(); }
  base::Status Stop() override { return Terminate(); }

 private:
  base::Status Terminate() {
    terminate_();
    return {};
  }
  TerminateFn terminate_;
};

// The containerised manager when a container identifier is known, else the host's.
std::unique_ptr<ServiceManager> NewServiceManager(const std::string& container_id,
                                                  std::string log_dir, std::string service_manager,
                                                  UtilRunFn run, TerminateFn terminate);

}  // namespace orvix::servicectl

#endif  // ORVIX_SERVICECTL_SERVICE_MANAGER_H_
