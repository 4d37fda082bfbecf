// The plugin service: the agent's single owner of plugin instances. It loads the installed
// manifests, keeps one instance object per desired instance, starts, stops and reloads them,
// delivers messages to one instance or to the subscribers of a topic, and owns what surrounds
// the instances: the local plugin server, the process groups and the health checker with its
// store, notifier and metric sender.
//
//   auto svc = Service::New({.messages = &relay, .identity = &agent, .desired = ..., ...});
//   auto done = (*svc)->Run();             // listens on 127.0.0.1; serves until Stop
//   (*svc)->ReloadAndStartPlugins();       // after each change of the desired state
//   (*svc)->Stop();
#ifndef ORVIX_PLUGINSVC_SERVICE_H_
#define ORVIX_PLUGINSVC_SERVICE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "config/records.h"
#include "diag/registry.h"
#include "health/checker.h"
#include "health/notifier.h"
#include "health/store.h"
#include "health/ticker.h"
#include "manifest/manifest.h"
#include "plugin/groups.h"
#include "plugin/plugin.h"
#include "pluginserver/server.h"
#include "pluginsvc/manifests.h"
#include "sluice/messages.h"
#include "sluice/relay.h"

namespace orvix::pluginsvc {

// The desired instances of every plugin.
using DesiredInstancesGetter = std::function<config::PluginInstances()>;

struct Config {
  sluice::MessageSender* messages = nullptr;  // upward: the relay
  pluginserver::ConfigGetter config;          // per-instance configuration deltas
  // Tokens, client id, cloud URL and entity id, the same for every plugin.
  pluginserver::AgentIdentity* identity = nullptr;
  DesiredInstancesGetter desired;
  // Restart delay by attempt; empty for plugin::DefaultRestartDelay.
  std::function<base::Duration(int attempt)> restart_delay;
  std::string hostname;           // for health metrics
  std::string override_hostname;  // passed to plugin processes
  std::string proxy;              // HTTPS proxy passed to plugin processes
  int svc_port = 0;               // 0: a free port; replaced by the port bound
  bool log_output = false;
  std::string work_dir;
  std::string log_dir;
  plugin::InstanceTelemetry* telemetry = nullptr;  // null: no self telemetry
  // Where health status metrics go (the relay's telemetry route); null: none are sent.
  sluice::MessageSender* metrics = nullptr;

  // Seams.
  base::Clock* clock = &base::SystemClock();
  std::unique_ptr<plugin::ProcessGroups> groups;  // null: plugin::NewGroups()
  health::TickerRunner tickers;                   // empty: health::SystemTickers()
  // Null: the process's authority.
  const base::Result<plugincert::CaCertificate>* authority = nullptr;
  std::optional<manifest::Attributes> attributes;  // unset: this machine's
  plugin::PluginOptions plugin_options;
  pluginserver::Limits limits;
  // How long a start refused because the previous process is still stopping waits to retry.
  base::Duration stopping_retry_wait = std::chrono::seconds(7);
  base::Duration notify_interval = std::chrono::seconds(10);
};

enum class State { kNotRunning = 0, kRunning = 1, kStopped = 2 };
// "NotRunning", "Running", "Stopped"; "Invalid" for any other value.
std::string StateText(State s);

struct InstalledPlugin {
  base::ComponentID ID;
  semver::Version Version;
};

class Service final : public pluginserver::InstanceChecker,
                      public health::InternalMessageSender,
                      public sluice::LocalPluginSender {
 public:
  // Creates the process groups, the local server and the health components. Fails with
  // "create gRPC server: %w".
  static base::Result<std::unique_ptr<Service>> New(Config config);
  // Stops what Stop stops when it was not called.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens, loads the manifests, reloads (without starting) and starts the health notifier.
  // The channel receives an empty status when the server was stopped, else its error.
  base::Result<std::shared_ptr<base::Channel<base::Status>>> Run();
  base::Status ReloadAndStartPlugins();
  // Stops every instance and starts them again (a new log level).
  base::Status ForceReloadAndStartPlugins();
  void Stop();

  std::pair<std::vector<InstalledPlugin>, PluginsDependencies> InstalledPlugins(bool highest_only);
  // Records the status (deployment reports through here too).
  void SetHealthInfo(const plugin::HealthInfo& info);
  void CleanInstancesStatus(const std::vector<base::ComponentID>& plugins, bool all);
  void StopPlugin(const base::ComponentID& plugin);
  base::Status RestartPluginInstance(const base::ComponentID& plugin,
                                     const base::InstanceID& instance);
  base::Status StopPluginsInstances();
  std::map<base::ComponentID, std::vector<base::InstanceID>> HealthyInstances() const;
  // A value after the set of connected instances changed (coalesced).
  std::shared_ptr<base::Channel<bool>> Notify() const;
  int Port() const;
  State state() const;

  // The relay's local routes.
  base::Status SendMessageToPlugin(const base::Context& ctx, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance) override;
  base::Status SendMessageToPlugin(const base::Context& ctx, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const std::optional<base::InstanceID>& instance) override;
  base::Status SendMessageToTopic(const base::Context& ctx,
                                  const vellum::VellumMessage& msg) override;
  // The relay's health route.
  base::Status HandleHealthCheckResponse(const vellum::VellumHeaders& headers,
                                         const vellum::Payload& payload);

  // InstanceChecker
  base::Result<std::string> GetState(const base::ComponentID& plugin,
                                     const base::InstanceID& instance) override;
  bool InstanceCanReceiveMessages(const base::ComponentID& plugin,
                                  const base::InstanceID& instance) override;

  std::vector<diag::DataEntry> DataEntries() const;
  health::Store& health_store() { return *store_; }

 private:
  using Instances =
      std::map<base::ComponentID, std::map<base::InstanceID, std::shared_ptr<plugin::Plugin>>>;
  class ClientIDs;
  class NoTelemetry;
  class Entries;
  class Host;  // what the instances see of the service

  explicit Service(Config config);
  base::Result<LoadedManifests> loadInstalled(bool highest_only) const;
  void cleanUpInstances(const std::vector<manifest::Manifest>& manifests);
  base::Status reloadLocked(const std::vector<manifest::Manifest>& manifests);
  void startPlugins();
  void removeStorage(const base::ComponentID& plugin, const base::InstanceID& instance);
  // Every known instance, under the read lock.
  std::vector<std::shared_ptr<plugin::Plugin>> allInstances() const;
  base::Status deliver(const base::Context& ctx, const vellum::VellumMessage& msg,
                       const base::ComponentID& plugin, const base::InstanceID& instance);
  // After a change of what DataEntries shows: the instances or one's state.
  void entriesChanged() {
    entries_generation_.store(diag::NextGeneration(), std::memory_order_release);
  }

  ::orvix::pluginsvc::Config c_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<plugin::ProcessGroups> groups_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<ClientIDs> ids_;
  std::unique_ptr<NoTelemetry> no_telemetry_;
  std::unique_ptr<pluginserver::Server> server_;
  std::shared_ptr<health::Store> store_;
  std::unique_ptr<health::Checker> checker_;
  std::unique_ptr<sluice::ClientMessageSender> client_messages_;
  std::unique_ptr<health::Notifier> notifier_;
  std::unique_ptr<health::MetricSender> metric_sender_;
  std::shared_ptr<Entries> entries_;
  std::jthread serving_;

  mutable std::shared_mutex mu_;
  Instances instances_;
  std::vector<manifest::Manifest> installed_;
  PluginsDependencies dependencies_;
  State state_ = State::kNotRunning;
  std::map<std::string, std::set<base::ComponentID>> topics_;
  std::atomic<int> port_{0};
  std::atomic<uint64_t> entries_generation_{diag::NextGeneration()};
  manifest::Attributes attributes_;
  mutable std::mutex versions_mu_;  // instances read it with their own lock held
  manifest::InstalledVersions versions_;
};

}  // namespace orvix::pluginsvc

#endif  // ORVIX_PLUGINSVC_SERVICE_H_
