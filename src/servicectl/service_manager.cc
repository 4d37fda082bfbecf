/*
 * Builds the agent's service control: when a container identifier is given, a manager whose
 * operations only terminate the agent; otherwise one that runs the utility program with prefixed
 * operation names.
 */
#include "servicectl/service_manager.h"

namespace orvix::servicectl {

base::Status ServiceMng::Run(const std::string& op) {
  const std::string prefix = kind_ == "init" ? "init-" : "systemd-run-";
  return run_({prefix + op, "-log-level", "trace", "-log-dir", log_dir_});
}

std::unique_ptr<ServiceManager> NewServiceManager(const std::string& container_id,
                                                  std::string log_dir, std::string service_manager,
                                                  UtilRunFn run, TerminateFn terminate) {
  if (!container_id.empty()) {
    return std::make_unique<ContainerizedServiceMng>(std::move(terminate));
  }
  return std::make_unique<ServiceMng>(std::move(log_dir), std::move(service_manager),
                                      std::move(run));
}

}  // namespace orvix::servicectl
