// The deployment service: one deployment pass at a time, from the desired plugins and the
// installed component versions to installed, updated and removed plugins, each decision
// reported to the cloud as a deployment status.
//
//   auto svc = deploy::NewService({.ctx = ctx, .paths = &paths, .downloader = dl, ...});
//   svc->DeployPlugins(installed, dependencies, desired, /*updates_enabled=*/true);
//   svc->Close();
#ifndef ORVIX_DEPLOY_SERVICE_H_
#define ORVIX_DEPLOY_SERVICE_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/client_status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "config/config.h"
#include "config/records.h"
#include "core/util.h"
#include "deploy/dirs.h"
#include "deploy/types.h"
#include "manifest/manifest.h"
#include "tuf/repository.h"

namespace orvix::deploy {

struct ServiceOptions {
  base::Context ctx = base::Context::Background();  // the service context
  config::PathsFromConfig paths{config::Config{}, ""};
  tuf::Downloader* downloader = nullptr;
  PluginStopper* stopper = nullptr;
  const DesiredInstancesGetter* instances = nullptr;
  StatusNotifier* notifier = nullptr;
  StatusCleaner* cleaner = nullptr;  // may be absent
  base::ClientStatusSetter* status = nullptr;
  PluginHealth* health = nullptr;
  config::TUFConfig tuf;
  // Where the utility program is installed (the agent's program directory).
  std::string program_dir;
  // The host attributes profiles are chosen by.
  std::function<manifest::Attributes()> attributes;
  bool in_container = false;
  base::Clock* clock = &base::SystemClock();
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One deployment pass under the service's lock; nothing when closed. `installed` lists every
  // installed version; `dependencies` is the record shared with the plugin runtime, updated as
  // manifests are planned. Failures are logged and reported as statuses, a cancellation by the
  // service context silently.
  void DeployPlugins(const ComponentsSlice& installed, PluginsDependencies& dependencies,
                     const std::vector<config::DesiredPlugin>& desired, bool updates_enabled);
  // Waits for a running pass, then refuses further ones.
  void Close();

  const config::PathsFromConfig& GetPaths() const { return options_.paths; }
  base::Status RemoveDir(const std::string& path) const { return deploy::RemoveDir(path); }
  base::Status RemoveDirs(const std::string& parent, const std::string& dir) const {
    return deploy::RemoveDirs(parent, dir);
  }

 private:
  base::Status deploy(const ComponentsSlice& installed, PluginsDependencies& dependencies,
                      const std::vector<config::DesiredPlugin>& desired, bool updates_enabled);
  base::Status CheckCanceled() const;

  ServiceOptions options_;
  core::UtilRunner util_;
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_SERVICE_H_
