/*
 * Runs one plugin deployment pass at a time under a mutex. A pass checks for cancellation, plans
 * against the current host attributes, and then has an Executor preinstall, install, stop affected
 * plugins, uninstall removals and clean instance statuses, in that order. Close takes the recheck
 * thread out under the lock, joins it, and then marks the service closed so that later passes
 * return at once. The error sets of all three executor stages are handed to HandleError before the
 * first error is returned.
 */
#include "deploy/service.h"

#include <tuple>

#include "deploy/executor.h"
#include "deploy/planner.h"
#include "log/logger.h"

namespace orvix::deploy {

Service::Service(ServiceOptions options)
    : options_(std::move(options)), util_(options_.program_dir) {
  // wait_ctx_ is a cancellable child of the service context, and stop_waiting_ cancels only that
  // child, leaving options_.ctx running.
  std::tie(wait_ctx_, stop_waiting_) = base::WithCancel(options_.ctx);
}

void Service::Close() {
  std::jthread recheck;
  {
    std::lock_guard lock(mu_);
    // Moving the thread out under the lock and joining it after the lock is released means Close
    // never holds mu_ while it waits for that thread to end.
    recheck = std::move(recheck_);
  }
  // On a jthread that holds no thread this does nothing, and joinable() is then false, so Close
  // also works when no recheck was started.
  recheck.request_stop();
  if (recheck.joinable()) recheck.join();
  std::lock_guard lock(mu_);
  // closed_ is set under mu_, so a pass that already holds the lock finishes first, and every
  // later DeployPlugins call returns without doing any work.
  closed_ = true;
  log::Logger()->Debug("Deployment service closed");
}

base::Status Service::CheckCanceled() const {
  if (!options_.ctx.Done()) return {};
  log::Logger()->Debug("Deployment canceled. Service is terminating");
  return options_.ctx.Err();
}

void Service::DeployPlugins(const ComponentsSlice& installed, PluginsDependencies& dependencies,
                            const std::vector<config::DesiredPlugin>& desired,
                            bool updates_enabled) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  base::Status s = deploy(installed, dependencies, desired, updates_enabled);
  // A failure that arrives once the context is done is treated as the cancellation and is not
  // logged.
  if (!s.ok() && !options_.ctx.Done()) {
    log::Logger()->WithError(s.error()).Error("Error occurred during plugins deployment");
  }
}

PlannerEnv Service::PlanEnv(const manifest::Attributes& attributes) const {
  return {.downloader = options_.downloader,
          .notifier = options_.notifier,
          .paths = &options_.paths,
          .attributes = attributes,
          .in_container = options_.in_container};
}

ExecutorEnv Service::ExecEnv(const manifest::Attributes& attributes) const {
  return {.ctx = options_.ctx,
          .paths = &options_.paths,
          .downloader = options_.downloader,
          .notifier = options_.notifier,
          .health = options_.health,
          .instances = options_.instances,
          .util = &util_,
          .attributes = attributes,
          .clock = options_.clock};
}

base::Status Service::deploy(const ComponentsSlice& installed, PluginsDependencies& dependencies,
                             const std::vector<config::DesiredPlugin>& desired,
                             bool updates_enabled) {
  ORVIX_RETURN_IF_ERROR(CheckCanceled());
  // The attributes are read once per pass, so the planner and the executor choose profiles from
  // the same values; with no callback set, an empty attribute set is used.
  const manifest::Attributes attributes =
      options_.attributes ? options_.attributes() : manifest::Attributes{};
  const auto [ordered, removals, stops] =
      PlanPass(PlanEnv(attributes), installed, dependencies, desired, updates_enabled);
  ORVIX_RETURN_IF_ERROR(CheckCanceled());

  ComponentsSlice to_deploy;
  for (const Planned& p : ordered) to_deploy.push_back(p.component);
  std::vector<std::string> wanted;
  for (const auto& d : desired) wanted.push_back(d.ID.str() + "@" + d.Version);
  log::Logger()
      ->WithField("installed", ComponentsText(installed))
      .WithField("desired", wanted)
      .WithField("to_deploy", ComponentsText(to_deploy))
      .WithField("to_remove", ComponentsText(removals))
      .Debug("Deploying components");
  ORVIX_RETURN_IF_ERROR(CheckCanceled());

  Executor executor(ExecEnv(attributes), installed);
  DeployErrors pre_errors, install_errors, uninstall_errors;
  PreinstallResult pre = executor.PreinstallAll(ordered, &pre_errors);
  InstallResult inst = executor.InstallAll(pre.preinstalled, ordered, &install_errors);
  // Stops happen after installation and before uninstalling. The agent's own ID is never passed to
  // the stopper, and nothing is stopped once the context is done.
  if (options_.stopper != nullptr && !options_.ctx.Done()) {
    for (const base::ComponentID& id : stops) {
      if (id != base::AgentComponentID()) options_.stopper->StopPlugin(id);
    }
  }
  executor.UninstallAll(desired, removals, ordered, pre, inst, &uninstall_errors);
  if (options_.cleaner != nullptr) {
    // Only components whose entry in inst.ok exists and is true count as deployed when instance
    // statuses are cleaned.
    std::set<base::ComponentID> deployed;
    for (const Planned& p : ordered) {
      if (auto it = inst.ok.find(p.component.ID); it != inst.ok.end() && it->second) {
        deployed.insert(p.component.ID);
      }
    }
    options_.cleaner->CleanInstancesStatus(deployed, false);
  }

  // All three error sets are handled before the cancellation check, so failure cleanup runs even
  // on a cancelled pass. The errors are then returned in stage order, and the first non-ok set is
  // the one reported.
  for (const DeployErrors* errors : {&pre_errors, &install_errors, &uninstall_errors}) {
    executor.HandleError(*errors);
  }
  ORVIX_RETURN_IF_ERROR(CheckCanceled());
  for (const DeployErrors* errors : {&pre_errors, &install_errors, &uninstall_errors}) {
    ORVIX_RETURN_IF_ERROR(errors->ToStatus());
  }
  return {};
}

}  // namespace orvix::deploy
