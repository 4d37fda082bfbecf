/*
 * Builds and runs the agent's long-lived service. NewService builds every component in dependency
 * order and registers each one's stop with a ShutdownSequence. Run then registers with the cloud,
 * starts the plugin service and periodic work, and blocks until close has run the sequence.
 * Configuration from the stored file, the cloud and the local file all passes through
 * configChangeHandler into the shared client state, which then drives self-update, plugin
 * deployment and reload. Shutdown signals are blocked, picked up by a forwarding thread, and
 * queued on sysChan, where Terminate also puts SIGTERM; signalHandlers takes them and calls close.
 * Small adapters let components built early reach ones built later, or just the slice of the
 * plugin service they need.
 */
#include "agent/service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>

#include "agent/pipeline_settings.h"
#include "agent/shutdown.h"
#include "base/env.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "cfgsync/grpc_client.h"
#include "cfgsync/service.h"
#include "clientconfig/configuration.h"
#include "clientconfig/state.h"
#include "clientconfig/store.h"
#include "config/zolturl.h"
#include "core/atomic_file.h"
#include "core/directories.h"
#include "core/filepath.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/util.h"
#include "deploy/installed.h"
#include "deploy/notifier.h"
#include "deploy/service.h"
#include "grpcutil/connection.h"
#include "host/system_facts.h"
#include "http/client.h"
#include "log/logger.h"
#include "mailbox/client.h"
#include "mailbox/handler.h"
#include "mailbox/poller.h"
#include "manifest/manifest.h"
#include "otel/client.h"
#include "otel/pipeline/pipeline.h"
#include "plugin/groups.h"
#include "pluginsvc/service.h"
#include "registration/service.h"
#include "restapi/server.h"
#include "sched/scheduler.h"
#include "sched/task.h"
#include "servicectl/service_manager.h"
#include "sluice/client.h"
#include "sluice/proxy.h"
#include "sluice/relay.h"
#include "status/status.h"
#include "telemetry/service.h"
#include "tuf/repository.h"
#include "vellum/headers.h"

namespace orvix::agent {
namespace {

// Where a configuration came from. configChangeHandler uses it to decide which fields a
// cloud-managed or locally managed agent takes from it.
enum class ChangeKind { kStored = 1, kCloud = 2, kLocal = 3 };

// The period for rereading the local configuration file, scheduled only for locally managed
// agents.
constexpr auto kLocalConfigRefresh = std::chrono::seconds(5);
// The period of the Sluice connectivity check that sets and clears the disconnected status.
constexpr auto kConnectivityCheck = std::chrono::seconds(2);
// The longest DataEntries waits for an entity identifier that is not yet known.
constexpr auto kEntityIDWait = std::chrono::seconds(3);

// The client state as the deployment sees it: which instances the cloud wants per plugin.
class DesiredInstances : public deploy::DesiredInstancesGetter {
 public:
  // Keeps a reference, so the state must outlive this adapter; Impl declares clientState before
  // desiredInstances, which keeps that order.
  explicit DesiredInstances(const clientconfig::State& state) : state_(state) {}
  config::PluginInstances DesiredPluginInstances() const override {
    return state_.DesiredPluginInstances();
  }

 private:
  const clientconfig::State& state_;
};

// Gives short names for the three shutdown signals and falls back to the C library's description
// for any other.
const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
  }
  return strsignal(sig);
}

// The same set is blocked by BlockShutdownSignals and awaited by the forwarding thread; a signal
// missing from either would take its default action.
sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The relay's local routes and health answers: the relay is built before the plugin service,
// so they reach it once it exists.
class PluginRoutes final : public sluice::LocalPluginSender {
 public:
  // Until Set is called, every route below answers "plugin server not initialized" instead of
  // dereferencing null.
  void Set(pluginsvc::Service* svc) { svc_.store(svc); }
  base::Status SendMessageToPlugin(const base::Context& ctx, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const std::optional<base::InstanceID>& instance) override {
    pluginsvc::Service* svc = svc_.load();
    if (svc == nullptr) return base::Error("plugin server not initialized");
    return svc->SendMessageToPlugin(ctx, msg, plugin, instance);
  }
  base::Status SendMessageToTopic(const base::Context& ctx,
                                  const vellum::VellumMessage& msg) override {
    pluginsvc::Service* svc = svc_.load();
    if (svc == nullptr) return base::Error("plugin server not initialized");
    return svc->SendMessageToTopic(ctx, msg);
  }
  base::Status HandleHealthCheckResponse(const vellum::VellumHeaders& headers,
                                         const vellum::Payload& payload) {
    pluginsvc::Service* svc = svc_.load();
    if (svc == nullptr) return base::Error("plugin server not initialized");
    return svc->HandleHealthCheckResponse(headers, payload);
  }

 private:
  // Atomic because relay tasks may read it while build is still storing it.
  std::atomic<pluginsvc::Service*> svc_{nullptr};
};

// The agent's identity as every plugin sees it.
class PluginIdentity final : public pluginserver::AgentIdentity {
 public:
  // Each call is forwarded at call time, so plugins see identity values that follow registration
  // and local configuration changes.
  explicit PluginIdentity(Service& svc) : svc_(svc) {}
  base::Result<std::string> AccessToken() override { return svc_.AccessToken(); }
  base::Result<std::string> IDToken() override { return svc_.IDToken(); }
  std::string ClientID() override { return svc_.ClientID(); }
  std::string ZOLTURL() override { return svc_.ZOLTURL(); }
  base::Result<std::string> EntityID(const base::Context& ctx) override {
    return svc_.EntityID(ctx);
  }

 private:
  Service& svc_;
};

// The lifecycle's per-instance resource metrics go to the agent's self telemetry.
class PluginTelemetry final : public plugin::InstanceTelemetry {
 public:
  explicit PluginTelemetry(telemetry::Service& svc) : svc_(svc) {}
  void Start(const base::Context& ctx, int64_t pid, int64_t start_time_unix,
             const base::ComponentID& plugin, const base::InstanceID& instance) override {
    // The process identifier is narrowed to 32 bits for the telemetry service's interface.
    svc_.StartForPlugin(ctx, static_cast<int32_t>(pid), start_time_unix, plugin.str(),
                        instance.str());
  }
  void Stop(const base::ComponentID& plugin, const base::InstanceID& instance) override {
    svc_.StopForPlugin(plugin.str(), instance.str());
  }

 private:
  telemetry::Service& svc_;
};

// What a deployment pass asks of the plugin service: stopping a plugin being changed, clearing
// the statuses of removed ones, and recording its instances as updating or broken.
class DeployPluginRuntime final : public deploy::PluginStopper,
                                  public deploy::StatusCleaner,
                                  public deploy::PluginHealth {
 public:
  explicit DeployPluginRuntime(pluginsvc::Service& svc) : svc_(svc) {}
  void StopPlugin(const base::ComponentID& id) override { svc_.StopPlugin(id); }
  void CleanInstancesStatus(const std::set<base::ComponentID>& plugins, bool all) override {
    // Builds the plugin service's argument from the set's range; `all` is passed through
    // unchanged.
    svc_.CleanInstancesStatus({plugins.begin(), plugins.end()}, all);
  }
  void SetHealthInfo(const base::ComponentID& plugin, const base::InstanceID& instance,
                     const deploy::HealthRecord& record) override {
    // Maps the deployment's health record onto the plugin service's health fields one by one.
    svc_.SetHealthInfo({.plugin_id = plugin,
                        .instance_id = instance,
                        .status_code = record.StatusCode,
                        .start_time = record.StartTimeUnix,
                        .update_time = record.UpdateTimeUnix,
                        .pid = record.PID,
                        .message = record.StatusMessage});
  }

 private:
  pluginsvc::Service& svc_;
};

// What the mailbox asks of the plugin service.
class MailboxPlugins final : public mailbox::InternalMessageSender,
                             public mailbox::PluginsRuntimeManager,
                             public mailbox::HealthyInstancesGetter,
                             public mailbox::ConnectedPluginsNotifier {
 public:
  // One object serves four mailbox interfaces, each forwarding straight to the plugin service.
  explicit MailboxPlugins(pluginsvc::Service& svc) : svc_(svc) {}
  base::Status SendMessageToPlugin(const base::Context& ctx, const vellum::VellumMessage& msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance) override {
    return svc_.SendMessageToPlugin(ctx, msg, plugin, instance);
  }
  base::Status RestartPluginInstance(const base::ComponentID& plugin,
                                     const base::InstanceID& instance) override {
    return svc_.RestartPluginInstance(plugin, instance);
  }
  base::Status StopPluginsInstances() override { return svc_.StopPluginsInstances(); }
  mailbox::HealthyInstancesMap HealthyInstances() override { return svc_.HealthyInstances(); }
  std::shared_ptr<base::Channel<bool>> Notify() override { return svc_.Notify(); }

 private:
  pluginsvc::Service& svc_;
};

}  // namespace

// pthread_sigmask affects only the calling thread, and threads started afterwards inherit the
// mask. The signals then stay pending for sigtimedwait instead of taking their default action.
void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Members are declared in build order, so what is destroyed first is what was built last.
struct Service::Impl {
  // A back-pointer set by NewService right after construction; Service owns this Impl, so it never
  // outlives it.
  Service* self = nullptr;
  std::string version;
  config::Config cfg;
  config::ProgramLocation where;
  ShutdownSequence shutdown;

  // Replaced in build by a cancellable child; cancelling it is one of the shutdown steps.
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::mutex done_mu;
  std::condition_variable done_cv;
  // Set by close under done_mu; Run waits on done_cv for it.
  bool done = false;
  // Holds one pending signal at a time between the forwarder or Terminate and signalHandlers.
  base::Channel<int> sysChan{1};
  // close can be reached from a failed build, Run, the signal task and the destructor, but its
  // body runs once.
  std::once_flag closeOnce;
  // Set when the shutdown starts, before the service context is cancelled (its first step may
  // take seconds): work that would outlast the agent is not begun any more.
  std::atomic<bool> stopping{false};
  bool wasLastConnected = true;
  // Both start true, so the first failed check warns and the first successful one does not
  // announce a recovery. Only periodicConnectivityMonitor touches them.
  bool isCurrentlyConnected = true;
  int64_t startTimeUnix = 0;

  mutable std::mutex id_mu;
  // The identifier from the latest successful registration; ClientID falls back to it when no
  // stored one exists.
  std::string currentClientID;
  // Once true, later registration refreshes stop rewriting the identifier file.
  bool clientIDStored = false;
  // What the orvixclientid file holds, once read or written here: only this agent writes it,
  // and the identifier is asked for on every diagnostic answer and metric.
  std::optional<std::string> storedClientID;

  // Built with the service context, so periodic work scheduled on it sees that context's
  // cancellation.
  std::unique_ptr<sched::Scheduler> scheduler;
  std::unique_ptr<clientconfig::ConfigurationStore> configurationStore;
  // Shared state written by configChangeHandler and read by deployment, the plugin service and
  // EntityID.
  clientconfig::State clientState;
  mutable std::mutex local_mu;
  std::shared_ptr<const config::LocalConfig> local_;  // the local configuration in force

  // Returns a copy of the pointer under the lock, so a caller keeps one consistent configuration
  // even while applyLocal swaps in another.
  std::shared_ptr<const config::LocalConfig> Local() const {
    std::lock_guard lock(local_mu);
    return local_;
  }
  // Puts a new local configuration in force and applies it over the stored configuration.
  void applyLocal(config::LocalConfig loaded, const char* patch_failure, bool announce);
  std::shared_ptr<host::SystemFacts> facts;
  // The bearer credentials given to the cloud connection; each successful registration sets its ID
  // token here, and IDToken reads it back.
  std::shared_ptr<grpcutil::BearerCredentials> credentials =
      std::make_shared<grpcutil::BearerCredentials>();
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<sluice::Client> sluiceClient;
  std::shared_ptr<registration::Service> regService;
  std::unique_ptr<sluice::Proxy> sluiceProxy;
  // Held by value and built before the relay, so the relay can point at it before the plugin
  // service exists.
  PluginRoutes pluginRoutes;
  std::unique_ptr<otel::pipeline::Pipeline> pipeline;
  // The relay holds a plain pointer to it.
  std::shared_ptr<otel::Client> otelClient;
  std::unique_ptr<sluice::MessageRelay> messageRelay;
  std::unique_ptr<cfgsync::Service> cfgService;
  // Serves the repository and the direct package downloads; no overall time-out of its own.
  std::unique_ptr<http::Client> httpClient;
  std::unique_ptr<tuf::Downloader> tufDownloader;
  std::unique_ptr<sluice::ClientMessageSender> clientMessageSender;
  std::unique_ptr<PluginIdentity> pluginIdentity;
  std::unique_ptr<restapi::Server> restServer;
  std::unique_ptr<PluginTelemetry> pluginTelemetry;
  std::unique_ptr<pluginsvc::Service> pluginsService;
  // Set in Run from the plugin service's start; Run reads its completion value after the wait
  // ends.
  std::shared_ptr<base::Channel<base::Status>> pluginsDone;
  // The first configuration applied, whatever its source, clears all instance statuses exactly
  // once.
  std::once_flag cleanPluginsStatusOnce;
  std::unique_ptr<servicectl::ServiceManager> serviceManager;
  std::unique_ptr<core::UtilRunner> util;

  // What the mailbox asks of the service and of its Sluice path.
  struct MailboxBridge final : mailbox::Registerer,
                               mailbox::LogsCollector,
                               mailbox::LogsSender,
                               mailbox::SyncTrigger {
    // Needs messageRelay already built for its logs sender, and cfgService for
    // TriggerConfigSynchronization; step 21 comes after both.
    explicit MailboxBridge(Impl& s) : s(s), logs(*s.messageRelay) {}
    base::Status Register(const base::Context& ctx) override { return s.self->Register(ctx); }
    base::Status CollectLogs(const base::Context& ctx, const std::string& out_file,
                             const std::vector<std::string>& args) override {
      return s.self->CollectLogs(ctx, out_file, args);
    }
    base::Status SendLogs(const base::Context& ctx, const std::string& id,
                          const std::string& zip) override {
      return logs.SendLogs(ctx, id, zip);
    }
    base::Status SendLogsLowDiskSpace(const base::Context& ctx, const std::string& id) override {
      return logs.SendLogsLowDiskSpace(ctx, id);
    }
    void TriggerConfigSynchronization() override { s.cfgService->TriggerConfigSynchronization(); }
    Impl& s;
    sluice::LogsSender logs;
  };
  // Bridges and adapters are declared before the handler and poller that point at them, so they
  // are destroyed after them.
  std::unique_ptr<MailboxBridge> mailboxBridge;
  std::unique_ptr<MailboxPlugins> mailboxPlugins;
  std::unique_ptr<mailbox::MessageHandler> messageHandler;
  std::unique_ptr<mailbox::Poller> mailboxPoller;
  // The agent's own metrics: first after a few seconds, then every interval.
  otel::Schedule metricSchedule;
  std::unique_ptr<telemetry::Service> telemetryService;
  std::unique_ptr<status::Service> statusService;
  // What the Sluice client and the registration ask for before each status change; null until
  // the status service exists, read from their tasks.
  std::atomic<status::Service*> statusSetter{nullptr};
  std::unique_ptr<status::Heartbeat> heartbeatService;
  // The installed-manifest store stands in for the plugin service's view of installed plugins.
  std::unique_ptr<deploy::InstalledManifestStore> installedStore;
  std::unique_ptr<DesiredInstances> desiredInstances;
  std::unique_ptr<deploy::Notifier> deployedPluginsNotifier;
  std::unique_ptr<deploy::Service> deployService;
  deploy::AutoUpdateLog auLog;  // the self-update utility's output
  std::unique_ptr<DeployPluginRuntime> deployRuntime;

  // Joined explicitly in the destructor after close, since the signal task and the registration
  // task both wait on the service context.
  std::jthread signalForwarder;
  std::jthread signalTask;
  std::jthread registrationTask;

  // Reads the identity getters at call time, so a re-registration from the mailbox picks up local
  // overrides made since startup.
  registration::Inputs RegistrationInputs(const std::string& access_token,
                                          const std::string& serial) {
    return {.access_token = access_token,
            .metadata = self->Metadata(),
            .client_id = self->ClientID(),
            .override_hostname = self->OverrideHostname(),
            .serial_number = serial,
            .start_time_unix = startTimeUnix,
            .managed_locally = self->ManagedLocally()};
  }

  bool registerClient(const std::string& access_token);
  void handleRegistrationRefresh(std::shared_ptr<registration::ResultQueue> queue,
                                 std::mutex& first_mu, std::condition_variable& first_cv,
                                 bool& first);
  void configDeltaHandler(const config::Delta& delta);
  void configChangeHandler(ChangeKind kind, const clientconfig::Configuration& c);
  void loadAndApplyStoredConfiguration();
  base::Result<config::LocalConfig> localConfig();
  void refreshLocalConfiguration();
  void periodicUpdate(const base::Context& ctx);
  void deployPlugins();
  void runAutoUpdate();
  void sendHeartbeatMessage(const base::Context& ctx);
  void periodicConnectivityMonitor();
  base::ClientStatusGetter statusGetter() {
    // Loads the atomic on every call: components built before step 20 get null until the status
    // service is stored, and the service after that.
    return [this]() -> base::ClientStatusSetter* { return statusSetter.load(); };
  }
  // The host name on the agent's own metrics: the override, else the machine's.
  std::string metricHostname() {
    if (std::string o = self->OverrideHostname(); !o.empty()) return o;
    return facts->Name().value;
  }
  void signalHandlers();
  // Builds the components in order, registering each one's stop as it succeeds.
  base::Status build(const std::shared_ptr<Service>& svc);
  void close();
};

// The service must be a shared_ptr, because build registers it as a diagnostic provider through a
// weak_ptr.
base::Result<std::shared_ptr<Service>> Service::NewService(std::string version, config::Config cfg,
                                                           config::ProgramLocation where) {
  auto d = std::make_unique<Impl>();
  d->version = std::move(version);
  d->cfg = std::move(cfg);
  d->where = std::move(where);
  std::shared_ptr<Service> svc(new Service(std::move(d)));
  Impl& s = *svc->d_;
  // self must be set before build, whose steps call the service's getters (Proxy, ZOLTURL,
  // AccessToken) through it.
  s.self = svc.get();
  // On failure the returned svc is dropped; its destructor calls close again, which is then a
  // no-op, and joins whatever threads were started.
  if (auto built = s.build(svc); !built) {
    // Stops exactly what the steps before the failure built.
    s.close();
    return built.error();
  }
  return svc;
}

// Each step may use only what earlier steps built. The numbered comments give the order, and a
// failing step returns with the stops of earlier steps already registered.
base::Status Service::Impl::build(const std::shared_ptr<Service>& svc) {
  // Checked before anything is built: a bad value stops the start with nothing to undo.
  std::optional<base::Duration> initial_delay;
  // An unset or empty variable leaves the registration's own random delay. A value such as "30s"
  // fixes the first delay, while "0s" or a negative value only warns.
  if (auto text = base::LookupEnv(kInitialRegistrationDelayEnv); text && !text->empty()) {
    auto parsed = base::ParseDuration(*text);
    // A malformed duration stops the start before anything is built, so there is nothing to undo.
    if (!parsed)
      return parsed.error().Wrap(base::Sprintf("parse %s", kInitialRegistrationDelayEnv));
    if (*parsed > base::Duration::zero()) {
      initial_delay = *parsed;
    } else {
      // Doubling zero stays zero: the retries would hammer the cloud without a pause.
      log::Logger()
          ->WithField("variable", kInitialRegistrationDelayEnv)
          .WithField("value", *text)
          .Warn("A registration delay must be positive; using the random default delay");
    }
  }

  if (auto text = base::LookupEnv(kTelemetryIntervalEnv); text && !text->empty()) {
    auto parsed = base::ParseDuration(*text);
    if (!parsed) return parsed.error().Wrap(base::Sprintf("parse %s", kTelemetryIntervalEnv));
    // For example, with an interval of "10s", metrics go every 10 seconds and the first waits at
    // most 10 seconds instead of the longer default.
    if (*parsed > base::Duration::zero()) {
      metricSchedule.interval = *parsed;
      // A short interval (in tests and demonstrations) also shortens the first wait.
      metricSchedule.initial_delay = std::min(metricSchedule.initial_delay, *parsed);
    } else {
      log::Logger()
          ->WithField("variable", kTelemetryIntervalEnv)
          .WithField("value", *text)
          .Warn("A telemetry interval must be positive; using the default interval");
    }
  }

  // The working directories, before anything talks to the cloud: an agent that cannot keep its
  // files stops here with the reason, instead of registering and failing piecemeal later.
  if (auto dirs = core::CreateAllRequiredDirectories(cfg.WorkDir, cfg.Log.Dir); !dirs) {
    return dirs.error().Wrap("could not prepare the working directory");
  }

  // 1: base.
  auto [context, cancel_fn] = base::WithCancel(base::Context::Background());
  // From here on the service context can be cancelled, and its cancel is the first stop
  // registered.
  ctx = context;
  cancel = cancel_fn;
  shutdown.Register(ShutdownStep::kCancelContext, [this] { cancel(); });
  // Seconds since the epoch, used in the registration request and the agent's own process
  // telemetry.
  startTimeUnix = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  configurationStore = std::make_unique<clientconfig::ConfigurationStore>(
      core::JoinPath({cfg.WorkDir, clientconfig::kConfigurationFileName}));
  // A local configuration is put in force only when its file was loaded; otherwise local_ stays
  // null, and every getter falls back to the dynamic configuration.
  if (cfg.Local && cfg.Local->Loaded) local_ = cfg.Local;
  scheduler = std::make_unique<sched::Scheduler>(ctx);
  shutdown.Register(ShutdownStep::kScheduler, [this] { scheduler->Stop(); });
  // The weak_ptr does not keep the service alive, so the diagnostics never extend its lifetime.
  diag::RegisterDataProvider(diag::kCategoryAgentInfo,
                             std::weak_ptr<const diag::DataEntryProvider>(svc));

  // 3: host facts.
  facts = std::make_shared<host::SystemFacts>(host::SystemFactsOptions{
      .cgroup_root = cfg.Plugins.CgroupRoot, .metadata_address = cfg.CloudMetadata.Address});

  // 4: proxy.
  if (std::string proxy = self->Proxy(); !proxy.empty()) {
    // The third argument overwrites any inherited HTTPS_PROXY, and the variable is set before
    // later steps make their connections. Only a masked URL reaches the log.
    if (::setenv("HTTPS_PROXY", proxy.c_str(), 1) != 0) {
      log::Logger()
          ->WithField("proxy", config::MaskProxyURL(proxy))
          .Error("Failed to set HTTPS_PROXY environmental variable");
    } else {
      log::Logger()->Info(
          base::Sprintf("Orvix Client is using %s proxy", config::MaskProxyURL(proxy)));
    }
  }

  // 5: the OTLP pipeline that takes the plugins' telemetry on the loopback address.
  auto pipeline_settings = PipelineSettings(cfg.OTEL, self->ZOLTURL());
  // The only failure is a missing exporter host with no endpoint derivable from the ZOLT URL, and
  // that stops the start.
  if (!pipeline_settings) return pipeline_settings.error();
  otel::pipeline::Settings ps = std::move(pipeline_settings).value();
  ps.override_hostname = self->OverrideHostname();
  ps.version = version;
  // The per-instance counts follow the agent's other metrics, so a short telemetry interval
  // shortens theirs too.
  ps.counter_interval = metricSchedule.interval;
  ps.counter_initial_delay = std::min(ps.counter_initial_delay, metricSchedule.interval);
  // The token and entity identifier are fetched through callbacks at each use, not captured once,
  // so they follow registration and configuration changes.
  auto built_pipeline = otel::pipeline::Pipeline::New(
      std::move(ps), [this] { return self->AccessToken(); },
      [this](const base::Context& c) { return self->EntityID(c); });
  if (!built_pipeline) {
    return built_pipeline.error().Wrap("could not create local otel endpoint");
  }
  pipeline = std::move(built_pipeline).value();
  // A stop that fails is only logged: a pipeline that never started has nothing to stop.
  shutdown.Register(ShutdownStep::kPipeline, [this] {
    if (auto stopped = pipeline->Stop(); !stopped) {
      log::Logger()->WithError(stopped.error()).Warn("The OTel pipeline had not started");
    }
  });

  // 6: the cloud connection.
  const auto& c = cfg.Connection;
  // Uses the shared credentials object, whose token the registration fills in later, so the dial
  // happens before any ID token exists.
  auto dialed = grpcutil::Dial(c.Host, c.Port, c.DisableTLS, credentials);
  if (!dialed) return dialed.error().Wrap("could not create grpc connection to the cluster");
  conn = *dialed;
  // Resetting drops only this holder's reference; the Sluice client, registration, configuration
  // sync and mailbox also hold the channel.
  shutdown.Register(ShutdownStep::kGrpcConnection, [this] { conn.reset(); });

  // 7: Sluice client.
  auto client = sluice::Client::NewClient(sluice::NewGRPCSluice(conn),
                                          {.MaxSendAttempt = cfg.OrvixService.MaxSendAttempt,
                                           .MaxPayloadSize = cfg.OrvixService.MaxPayloadSize,
                                           .WorkDir = cfg.WorkDir,
                                           .Spool = {.max_age = cfg.OrvixService.SpoolMaxAge,
                                                     .max_size = cfg.OrvixService.SpoolMaxSize}},
                                          statusGetter());
  // The Sluice client reads the status setter through statusGetter, so it has no one to report to
  // until step 20.
  if (!client) return client.error().Wrap("could not create sluice client");
  sluiceClient = *client;

  // 8: registration.
  regService = registration::Service::NewServiceWithRegistrationRequestCreator(
      version, registration::NewGRPCClient(conn, base::Sprintf("%s:%d", c.Host, c.Port)),
      cfg.WorkDir, registration::CreateRegisterClientRequest(facts), statusGetter());
  // The captured duration is returned for every call, giving a fixed delay in place of the random
  // one.
  if (initial_delay) regService->SetInitialRegistrationDelay([d = *initial_delay] { return d; });
  // The task reading its results is joined by its owner: registerClient when the first
  // registration never came, the destructor otherwise.
  shutdown.Register(ShutdownStep::kRegistration, [this] { regService->Stop(); });

  // 9: Sluice proxy.
  sluiceProxy = sluice::NewSluiceProxyWithCtx(ctx, sluice::AsSluiceClient(sluiceClient));
  shutdown.Register(ShutdownStep::kSluiceProxy, [this] { sluiceProxy->Stop(); });

  // 10: the cloud telemetry client.
  std::shared_ptr<grpc::Channel> otelConn;
  // A failed telemetry connection only warns; the client below is then built with a null channel.
  if (auto dialed_otel = otel::NewConn(false, cfg.OTEL); dialed_otel) {
    otelConn = *dialed_otel;
  } else {
    log::Logger()
        ->WithError(dialed_otel.error())
        .Warn("Unable to connect to OTEL endpoint, possibly disabled");
  }
  std::string otelToken;
  // The token is fetched once for the telemetry client; a failure leaves it empty and only warns.
  if (auto token = self->AccessToken(); token) {
    otelToken = *token;
  } else {
    log::Logger()->WithError(token.error()).Warn("Unable to get Access Token");
  }
  otelClient = otel::Client::NewClient(
      cfg.OTEL, false, otelConn, [this](const base::Context& c) { return self->EntityID(c); },
      std::move(otelToken));
  shutdown.Register(ShutdownStep::kOtelClient, [this] { otelClient->Close(); });

  // 11: the diagnostic REST server; without it the agent works all the same.
  if (auto rest = restapi::Setup(&cfg.REST); !rest) {
    // A setup error only warns. A success without a server means none was configured, and then no
    // stop is registered.
    log::Logger()->WithError(rest.error()).Warn("Unable to start REST API server");
  } else if (*rest) {
    restServer = std::move(*rest);
    shutdown.Register(ShutdownStep::kRestServer, [this] { restServer->Close(); });
  }

  // 13: message relay.
  messageRelay = std::make_unique<sluice::MessageRelay>(sluice::RelayTargets{
      .proxy = sluiceProxy.get(),
      .telemetry = otelClient.get(),
      .health =
          [this](const vellum::VellumHeaders& headers, const vellum::Payload& payload) {
            // Health answers take the same late-bound path as plugin messages, failing until step
            // 18 sets the plugin service.
            return pluginRoutes.HandleHealthCheckResponse(headers, payload);
          },
      .plugins = &pluginRoutes});

  // 14: configuration synchronisation.
  cfgService = std::make_unique<cfgsync::Service>(cfgsync::NewGRPCConfigurationClient(conn));
  // The configuration service is only built here; Run starts it with the handler that applies
  // cloud deltas.
  shutdown.Register(ShutdownStep::kConfiguration, [this] { cfgService->Stop(); });

  // 15: TUF downloader.
  const config::TUFConfig tufConfig = config::ResolveTUFConfig(cfg);
  // The downloader gets a plain pointer, and httpClient is declared before tufDownloader, so the
  // client outlives the downloader.
  httpClient = http::NewCurlClient();
  auto downloader =
      tuf::NewDownloader(ctx, httpClient.get(), cfg.OrvixService.DownloadResourceTimeout,
                         tufConfig.TUFBaseURL, tufConfig.RootJSON);
  if (!downloader) return downloader.error().Wrap("could not create tuf downloader");
  tufDownloader = std::move(downloader).value();

  // 16: client message sender.
  clientMessageSender = std::make_unique<sluice::ClientMessageSender>(*messageRelay, *self);

  // 17: self telemetry.
  otel::AgentIdentity identity{.client_id = [this] { return self->ClientID(); },
                               .hostname = metricHostname(),
                               .version = version};
  // The client identifier is a function, so each metric carries the current one, while the host
  // name is fixed when the identity is built.
  telemetryService = std::make_unique<telemetry::Service>(
      *messageRelay, telemetry::NewProcProvider({.program_dir = where.program_dir}), identity,
      metricSchedule);
  // The agent's own telemetry stops through the shutdown, because Run starts it on the background
  // context, which is never cancelled.
  shutdown.Register(ShutdownStep::kTelemetrySender, [this] { telemetryService->StopForClient(); });
  pluginTelemetry = std::make_unique<PluginTelemetry>(*telemetryService);

  // 18: plugin service.
  pluginIdentity = std::make_unique<PluginIdentity>(*self);
  // Every pointer given to the plugin service refers to members declared before pluginsService, so
  // they outlive it.
  pluginsvc::Config pc;
  pc.messages = messageRelay.get();
  pc.config = [this](const base::Context& c, const base::ComponentID& plugin,
                     const base::InstanceID& instance, int64_t revision) {
    // Plugin configuration is fetched from the cloud on demand for the given instance and
    // revision.
    return cfgService->GetConfigFromCluster(c, plugin, instance.str(), revision);
  };
  pc.identity = pluginIdentity.get();
  // Desired instances are read from the client state per call, so the plugin service follows each
  // applied configuration.
  pc.desired = [this] { return clientState.DesiredPluginInstances(); };
  pc.hostname = facts->Name().value;
  pc.override_hostname = self->OverrideHostname();
  pc.proxy = self->Proxy();
  pc.svc_port = cfg.Plugins.SvcPort;
  pc.log_output = cfg.Plugins.LogOutput;
  pc.work_dir = cfg.WorkDir;
  pc.log_dir = cfg.Log.Dir;
  pc.groups = plugin::NewGroups({.cgroup_root = cfg.Plugins.CgroupRoot});
  pc.attributes = manifest::GetSystemAttributes(*facts);
  pc.telemetry = pluginTelemetry.get();
  pc.metrics = messageRelay.get();
  auto plugins = pluginsvc::Service::New(std::move(pc));
  if (!plugins) return plugins.error().Wrap("could not create plugin service");
  pluginsService = std::move(plugins).value();
  // From here on, relay messages and health answers reach the plugin service.
  pluginRoutes.Set(pluginsService.get());
  shutdown.Register(ShutdownStep::kPluginsService, [this] { pluginsService->Stop(); });

  // 19: service manager; the utility program is installed beside the agent.
  util = std::make_unique<core::UtilRunner>(where.program_dir);
  // Utility commands run through the runner installed beside the agent, and a request to terminate
  // becomes Terminate, which queues SIGTERM.
  serviceManager = servicectl::NewServiceManager(
      facts->ContainerInstanceID().value, cfg.Log.Dir, facts->ServiceManager(),
      [this](std::vector<std::string> args) { return util->RunUtil(std::move(args)); },
      [this] { self->Terminate(); });

  // 20: status service. Until it exists the Sluice client and the registration have no one to
  // tell; from now on they do. Its stop (which says "stopping") is registered when Run starts it.
  statusService = std::make_unique<status::Service>(*messageRelay, identity, metricSchedule);
  // Published only once fully built, so any reader that sees a non-null setter sees a complete
  // service.
  statusSetter.store(statusService.get());

  // 21: mailbox.
  mailboxBridge = std::make_unique<MailboxBridge>(*this);
  // The plugin adapter is passed to the poller twice, once for each of the poller's parameters
  // that it satisfies.
  mailboxPlugins = std::make_unique<MailboxPlugins>(*pluginsService);
  messageHandler = std::make_unique<mailbox::MessageHandler>(mailbox::HandlerDeps{
      .internalMessageSender = mailboxPlugins.get(),
      .serviceManager = serviceManager.get(),
      .registerer = mailboxBridge.get(),
      .pluginsRuntimeManager = mailboxPlugins.get(),
      .logsCollector = mailboxBridge.get(),
      .logsSender = mailboxBridge.get(),
      .syncTrigger = mailboxBridge.get(),
      .clientStatusSetter = statusGetter(),
      .workDir = cfg.WorkDir,
      .logDir = core::ORVIXClientLogDir(cfg.WorkDir, cfg.Log.Dir),
      .terminate = [this] { self->Terminate(); },
      .logLevel = [] { return std::string(log::LevelName(log::Logger()->level())); },
  });
  mailboxPoller = std::make_unique<mailbox::Poller>(mailbox::NewGRPCClient(conn), *mailboxPlugins,
                                                    *mailboxPlugins, *messageHandler);
  shutdown.Register(ShutdownStep::kMailboxPoller, [this] { mailboxPoller->Stop(); });

  // 22: deployed-plugins notifier.
  const manifest::Attributes attributes =
      manifest::GetSystemAttributes(facts->PkgMgr(), facts->ServiceManager());
  // The same attributes serve the installed-manifest store here and, through a copying lambda, the
  // deployment service below.
  installedStore = std::make_unique<deploy::InstalledManifestStore>(cfg.WorkDir, attributes);
  deployedPluginsNotifier = deploy::NewDeployedPluginsNotifier(
      ctx, installedStore.get(),
      [this](const base::Context& c, std::string payload, const std::string& content_type) {
        // Notifications about deployed plugins go to the cloud as client messages through the
        // relay.
        return clientMessageSender->SendClientMessage(c, std::move(payload), content_type);
      },
      cfg.Plugins.DeployedPluginsRetryDelay);
  shutdown.Register(ShutdownStep::kNotifier, [this] { deployedPluginsNotifier->Stop(); });

  // 23: deployment service.
  desiredInstances = std::make_unique<DesiredInstances>(clientState);
  // The deployment uses these adapters for the plugin service and the client state, not the
  // objects themselves.
  deployRuntime = std::make_unique<DeployPluginRuntime>(*pluginsService);
  deployService = std::make_unique<deploy::Service>(deploy::ServiceOptions{
      .ctx = ctx,
      .paths = config::PathsFromConfig(cfg, where.program_dir),
      .downloader = tufDownloader.get(),
      .stopper = deployRuntime.get(),
      .instances = desiredInstances.get(),
      .notifier = deployedPluginsNotifier.get(),
      .cleaner = deployRuntime.get(),
      .status = statusService.get(),
      .health = deployRuntime.get(),
      .tuf = tufConfig,
      .program_dir = where.program_dir,
      .attributes = [attributes] { return attributes; },
      .in_container = !facts->ContainerInstanceID().value.empty(),
      .version = version,
      .service_manager = facts->ServiceManager(),
      .disk_free = [f = facts](const std::string& path) { return f->DiskFreeSpace(path); }});
  // These three stops are registered last among the build's stops.
  shutdown.Register(ShutdownStep::kDeployment, [this] { deployService->Close(); });
  // The update utility may outlive this agent; its output stops reaching the log here.
  shutdown.Register(ShutdownStep::kStdoutWriter, [this] { auLog.CloseStdout(); });
  shutdown.Register(ShutdownStep::kStderrWriter, [this] { auLog.CloseStderr(); });

  // 24: the shutdown signals reach the service through its signal queue.
  BlockShutdownSignals();
  // The 200 ms timeout bounds how long a stop request waits to be noticed. sigtimedwait returns -1
  // on timeout, so only real signals are queued.
  signalForwarder = std::jthread([this](std::stop_token st) {
    sigset_t set = ShutdownSignals();
    timespec wait{0, 200'000'000};
    while (!st.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig > 0) sysChan.Send(sig, st);
    }
  });
  // signalHandlers returns once the service context is cancelled or a shutdown signal has closed
  // the service.
  signalTask = sched::Run([this] { signalHandlers(); }, {sched::WithFuncName("signal handlers")});

  // 25: heartbeat metric.
  heartbeatService = std::make_unique<status::Heartbeat>(*messageRelay, identity, metricSchedule);
  shutdown.Register(ShutdownStep::kHeartbeatMetrics, [this] { heartbeatService->Stop(); });

  // 26.
  if (const char* p = std::getenv("HTTPS_PROXY"); p != nullptr && *p != '\0') {
    // Reports the variable whether it was set in step 4 or inherited from the environment, again
    // masked.
    log::Logger()
        ->WithField("HTTPS_PROXY", config::MaskProxyURL(p))
        .Info("Proxy settings detected");
  }
  return {};
}

Service::Service(std::unique_ptr<Impl> impl) : d_(std::move(impl)) {}

// close comes first: it cancels the service context, which ends the signal task's and the
// registration task's waits, so the joins below return. The forwarder ends on its own stop
// request.
Service::~Service() {
  d_->close();
  d_->signalForwarder.request_stop();
  if (d_->signalForwarder.joinable()) d_->signalForwarder.join();
  if (d_->signalTask.joinable()) d_->signalTask.join();
  if (d_->registrationTask.joinable()) d_->registrationTask.join();
}

base::Status Service::Run() {
  Impl& s = *d_;
  // Without a token, only the connection is released here; the remaining stops run when the
  // service is destroyed.
  auto token = AccessToken();
  if (!token) {
    s.conn.reset();
    return token.error();
  }
  // False means the first registration never arrived before cancellation, or registration could
  // not start; the agent then closes and reports success.
  if (!s.registerClient(*token)) {
    s.close();
    return {};
  }
  // File uploads cut short before the last stop go up first.
  s.sluiceProxy->ResendKept();
  // A failed migration is logged, and the start goes on.
  if (auto migrated = s.deployService->MigratePluginsLocation(); !migrated) {
    log::Logger()
        ->WithError(migrated.error())
        .Error("Could not fully perform plugin migration from old locations");
  }
  // 4: the plugin service; plugins cannot connect without it, so its failure ends the agent.
  auto plugins_done = s.pluginsService->Run();
  if (!plugins_done) {
    s.close();
    return plugins_done.error();
  }
  // Kept for the end of Run, where an early server failure turns into Run's error.
  s.pluginsDone = *plugins_done;
  s.mailboxPoller->Start(s.ctx);
  // Whether the agent is managed locally is decided once, here: the local file is reread only if
  // it was managed locally when Run began.
  if (ManagedLocally()) {
    s.scheduler->Periodic(
        kLocalConfigRefresh, [&s](const base::Context&) { s.refreshLocalConfiguration(); },
        "refreshLocalConfiguration");
  }
  log::Logger()
      ->WithField("interval", s.cfg.OrvixService.HeartbeatInterval)
      .Debug("Scheduling periodic heartbeat function");
  s.scheduler->Periodic(
      s.cfg.OrvixService.HeartbeatInterval,
      [&s](const base::Context& ctx) { s.sendHeartbeatMessage(ctx); }, "sendHeartbeatMessage");
  log::Logger()
      ->WithField("interval", s.cfg.Autoupdate.UpdateInterval)
      .Debug("Scheduling periodic update function");
  s.scheduler->DelayedPeriodic(
      s.cfg.Autoupdate.UpdateInterval, [&s](const base::Context& ctx) { s.periodicUpdate(ctx); },
      "periodicUpdate");
  // Stored and local configuration are applied before the cloud sync starts, so the state is
  // initialized from disk first.
  s.loadAndApplyStoredConfiguration();
  const auto interval = s.metricSchedule.interval;
  log::Logger()->WithField("interval", interval).Debug("Scheduling periodic status function");
  s.statusService->Start(s.ctx);
  // Registered only now, because the "stopping" status is sent only by a status service that has
  // been started.
  s.shutdown.Register(ShutdownStep::kStatusService, [&s] {
    if (auto stopped = s.statusService->Stop(); !stopped) {
      log::Logger()->WithError(stopped.error()).Debug("Could not send the stopping status");
    }
  });
  log::Logger()->WithField("interval", interval).Debug("Scheduling periodic heartbeat function");
  s.heartbeatService->Start(s.ctx);
  log::Logger()->WithField("interval", interval).Debug("Scheduling periodic telemetry function");
  // Instance senders and the agent's own end through the shutdown, not with the service context.
  s.telemetryService->StartForClient(base::Context::Background(), ::getpid(), s.startTimeUnix,
                                     s.cfg.WorkDir, s.cfg.Log.Dir);
  // Each cloud delta arrives at configDeltaHandler, which applies it and saves it.
  s.cfgService->Start(
      s.ctx, s.cfg.OrvixService.GetConfigInterval,
      [&s](const base::Context&, const config::Delta& d) { s.configDeltaHandler(d); });
  // The cloud hears the installed plugins once at start, and any previous self-update is checked,
  // before the connectivity monitor begins.
  s.deployedPluginsNotifier->Notify();
  s.deployService->CheckPreviousUpdate();
  s.scheduler->DelayedPeriodic(
      kConnectivityCheck, [&s](const base::Context&) { s.periodicConnectivityMonitor(); },
      "periodicConnectivityMonitor");

  // Blocks until close has run the whole shutdown sequence.
  std::unique_lock lock(s.done_mu);
  s.done_cv.wait(lock, [&s] { return s.done; });
  lock.unlock();
  // The plugin service's completion value: an error when its server ended other than by Stop.
  if (auto served = s.pluginsDone->TryReceive(); served && !*served) return *served;
  return {};
}

// Waits for the first registration result handled by the refresh task, or for the service context
// to be cancelled. The wake-up state lives in this frame: after its first success the task never
// touches it again, and on failure the task is joined before the frame ends.
bool Service::Impl::registerClient(const std::string& access_token) {
  std::string serial;
  if (auto sn = facts->MachineSerialNumber()) {
    serial = *sn;
  } else {
    log::Logger()->WithError(sn.error()).Info("Error getting machine serial number");
  }
  // A null queue means the registration could not start, and no task is created for it.
  auto queue = regService->Start(ctx, RegistrationInputs(access_token, serial));
  if (queue == nullptr) return false;
  std::mutex first_mu;
  std::condition_variable first_cv;
  bool first = false;
  registrationTask =
      sched::Run([this, queue, &first_mu, &first_cv,
                  &first] { handleRegistrationRefresh(queue, first_mu, first_cv, first); },
                 {sched::WithFuncName("handleRegistrationRefresh")});
  std::unique_lock lock(first_mu);
  // Cancellation wakes the waiter. Taking the lock before notifying keeps the wake-up from falling
  // between the predicate check and the wait.
  std::stop_callback wake(ctx.token(), [&] {
    std::lock_guard l(first_mu);
    first_cv.notify_all();
  });
  first_cv.wait(lock, [&] { return first || ctx.Done(); });
  bool ok = first;
  lock.unlock();
  if (!ok) {
    // The task refers to this frame's signal; it must be gone before the frame is.
    cancel();
    // The task ends because the context was just cancelled, which makes its Receive return empty.
    registrationTask.join();
  }
  return ok;
}

// Consumes registration results for the agent's lifetime. A failed result is logged and the loop
// waits for the next one, while a successful one refreshes the ID token and identifier. An empty
// receive during cancellation ends quietly; otherwise the closed channel disables and stops the
// system service.
void Service::Impl::handleRegistrationRefresh(std::shared_ptr<registration::ResultQueue> queue,
                                              std::mutex& first_mu,
                                              std::condition_variable& first_cv, bool& first) {
  bool succeeded = false;
  while (true) {
    auto r = queue->Receive(ctx.token());
    if (!r) {
      if (ctx.Done()) return;
      log::Logger()->Warn("Registration result channel closed");
      self->Disable();
      self->Stop();
      return;
    }
    // The label tells the first registration apart from later refreshes in the log.
    const std::string label = succeeded ? "Client registration refresh" : "Client registration";
    if (r->Error) {
      log::Logger()->WithError(*r->Error).Warn(label + " failed");
      continue;
    }
    log::Logger()->WithField("ORVIXClientID", r->OrvixClientID).Debug(label + " succeeded");
    // The new ID token is used by later cloud calls through the shared credentials, and IDToken
    // returns it.
    credentials->SetToken(r->IDToken);
    bool store;
    {
      std::lock_guard lock(id_mu);
      currentClientID = r->OrvixClientID;
      store = !clientIDStored;
    }
    // The identifier file is written outside the lock, and its state is marked only after success,
    // so a failed write is retried on the next refresh.
    if (store) {
      auto path = core::ORVIXClientIDPath(cfg.WorkDir);
      base::Status written =
          path ? core::WriteFileAtomic(*path, r->OrvixClientID, 0644) : base::Status(path.error());
      if (written) {
        std::lock_guard lock(id_mu);
        clientIDStored = true;
        storedClientID = r->OrvixClientID;
      } else {
        log::Logger()
            ->WithField("path", path ? *path : std::string())
            .WithError(written.error())
            .Warn("Failed to store Orvix Client ID");
      }
    }
    // Signals registerClient only once; later results never touch its frame's objects.
    if (!succeeded) {
      succeeded = true;
      std::lock_guard lock(first_mu);
      first = true;
      first_cv.notify_all();
    }
  }
}

void Service::Impl::configDeltaHandler(const config::Delta& delta) {
  // An empty delta changes nothing, so it is neither applied nor saved.
  if (delta.Records.empty()) {
    log::Logger()
        ->WithField("revision", delta.Revision)
        .Debug("Empty Orvix Client configuration received, skipping");
    return;
  }
  log::Logger()->Debug("Orvix Client configuration received");
  // The delta is patched onto the last stored configuration; the plugin-deployment switch is
  // passed along to the patch.
  auto patched = configurationStore->Get().Patch(delta, cfg.Plugins.DisablePluginDeployment);
  configChangeHandler(ChangeKind::kCloud, patched);
}

// For example, a locally managed agent takes auto update and plugins only from local changes,
// while a cloud-managed one takes plugins from the cloud or the stored file and auto update only
// from the cloud. The entity identifier is taken from any source. Every call marks the state
// initialized, which lets periodicUpdate deploy.
void Service::Impl::configChangeHandler(ChangeKind kind, const clientconfig::Configuration& c) {
  const bool managed_locally = self->ManagedLocally();
  if ((kind == ChangeKind::kCloud && !managed_locally) ||
      (kind == ChangeKind::kLocal && managed_locally)) {
    clientState.SetAutoUpdate(c.AutoUpdateEnabled);
  }
  clientState.SetEntityID(c.EntityID);
  if ((managed_locally && kind == ChangeKind::kLocal) ||
      (!managed_locally && kind != ChangeKind::kLocal)) {
    clientState.SetDesiredPlugins(c.DesiredPlugins);
    clientState.SetPluginInstances(c.PluginInstances);
  }
  clientState.SetInitialized();
  std::call_once(cleanPluginsStatusOnce,
                 [this] { pluginsService->CleanInstancesStatus({}, true); });
  auto entry =
      log::Logger()
          ->WithField("autoupdate-enabled", c.AutoUpdateEnabled)
          .WithField("desired-plugins", clientconfig::DesiredPluginsText(c.DesiredPlugins))
          .WithField("plugin-instances", clientconfig::PluginInstancesText(c.PluginInstances))
          .WithField("log-level", c.LogLevel);
  // Local configurations carry no cloud revision, so the revision is logged only for the other
  // kinds.
  if (kind != ChangeKind::kLocal) entry = entry.WithField("revision", c.Revision);
  entry.Info("Orvix Client configuration has changed");

  // An empty level leaves the current level alone, and an unparsable one is only logged.
  if (!c.LogLevel.empty()) {
    auto level = log::ParseLevel(c.LogLevel);
    if (!level) {
      log::Logger()
          ->WithField("error", level.error().Text())
          .Error("Could not parse log level from configuration store");
    } else if (*level != log::Logger()->level()) {
      log::Logger()->SetLevel(*level);
      // Plugins take the level when they start: every instance starts again.
      if (auto s = pluginsService->ForceReloadAndStartPlugins(); !s) {
        log::Logger()->WithError(s.error()).Error("Could not restart plugins");
      }
    }
  }
  // Only cloud changes are written back to the store; stored and local ones are already on disk.
  if (kind == ChangeKind::kCloud) {
    if (auto s = configurationStore->Save(c); !s) {
      log::Logger()
          ->WithField("error", s.error().Text())
          .Error("Orvix Client configuration could not be saved");
    }
  }
  // Runs a deployment pass right away with the service context instead of waiting for the next
  // scheduled update.
  periodicUpdate(ctx);
}

void Service::Impl::loadAndApplyStoredConfiguration() {
  // A missing file is normal on a first start; any other load error is logged, and the local
  // configuration is still considered.
  if (auto s = configurationStore->Load(); !s) {
    if (clientconfig::IsNoConfiguration(s.error())) {
      log::Logger()->Debug("There is no stored configuration to load");
    } else {
      log::Logger()->WithError(s.error()).Error("Orvix Client configuration could not be loaded");
    }
  } else {
    configChangeHandler(ChangeKind::kStored, configurationStore->Get());
  }
  if (!self->ManagedLocally()) return;
  auto loaded = localConfig();
  if (!loaded) {
    log::Logger()->WithError(loaded.error()).Error("Failed to load local configuration");
    return;
  }
  // Local values are patched over the stored configuration after it has been applied, without the
  // announcement that refreshes log.
  applyLocal(std::move(loaded).value(),
             "Failed to patch the client configuration with the local configuration", false);
}

// local_ is swapped before patching, so the getters use the new file even if the patch fails and
// nothing is applied.
void Service::Impl::applyLocal(config::LocalConfig loaded, const char* patch_failure,
                               bool announce) {
  auto next = std::make_shared<const config::LocalConfig>(std::move(loaded));
  {
    std::lock_guard lock(local_mu);
    local_ = next;
  }
  auto patched = configurationStore->Get().PatchWithLocalConfig(*next);
  if (!patched) {
    log::Logger()->WithError(patched.error()).Error(patch_failure);
    return;
  }
  if (announce) log::Logger()->Info("Successfully loaded local configuration, applying changes...");
  configChangeHandler(ChangeKind::kLocal, *patched);
}

base::Result<config::LocalConfig> Service::Impl::localConfig() {
  // Without a local section the path is empty, and the access check below fails with an error
  // naming an empty path.
  const std::string path = cfg.Local ? cfg.Local->Path : std::string();
  if (::access(path.c_str(), F_OK) != 0) {
    std::string text = base::Sprintf("Could not find local configuration file at %s", path);
    log::Logger()->Warn(text);
    return base::Error(text);
  }
  auto loaded = config::LoadLocal(path);
  if (!loaded) {
    std::string text = base::Sprintf("Failed to parse %s file", path);
    log::Logger()->WithError(loaded.error()).Error(text);
    // The error keeps the parser's cause but carries the file path in its text.
    return loaded.error().WrapAs(text + ": " + loaded.error().Text());
  }
  return loaded;
}

// Runs every kLocalConfigRefresh for locally managed agents. An unchanged checksum skips the
// update, and a first refresh with no configuration in force always applies.
void Service::Impl::refreshLocalConfiguration() {
  log::Logger()->Trace("Refreshing local configuration");
  auto loaded = localConfig();
  if (!loaded) {
    log::Logger()->WithError(loaded.error()).Error("Failed to load local configuration");
    return;
  }
  if (auto current = Local(); current && current->Checksum() == loaded->Checksum()) {
    log::Logger()->Trace(base::Sprintf(
        "The current local configuration is the same as the local configuration at %s",
        loaded->Path));
    return;
  }
  applyLocal(std::move(loaded).value(),
             "Failed to update the client configuration with the local configuration", true);
}

// Deploys only after some configuration has been applied. The caller's context, the service
// context and the stopping flag are checked between the self-update, the deployment and the
// reload, so a shutdown in progress starts no new stage.
void Service::Impl::periodicUpdate(const base::Context& c) {
  if (!clientState.Initialized()) {
    log::Logger()->Debug("Skipping deployment as config is not initialized");
    return;
  }
  runAutoUpdate();
  if (c.Done() || ctx.Done() || stopping.load()) {
    log::Logger()->Debug("Skipping plugin deployment, context canceled after running auto update");
    return;
  }
  deployPlugins();
  if (c.Done() || ctx.Done() || stopping.load()) {
    log::Logger()->Debug("Skipping plugins reload, context canceled");
    return;
  }
  if (auto s = pluginsService->ReloadAndStartPlugins(); !s) {
    // An "invalid service state" error, which covers a plugin service that is not running, is
    // logged only at debug level.
    if (s.error().Text().find("invalid service state") != std::string::npos) {
      log::Logger()->WithError(s.error()).Debug("Skipping plugins reload");
    } else {
      log::Logger()->WithError(s.error()).Error("Failed to reload plugins");
    }
  }
  deployedPluginsNotifier->Notify();
  if (auto s = deployService->RemoveDir(deployService->GetPaths().TempDir()); !s) {
    log::Logger()->WithError(s.error()).Debug("Error occurred during remove temporary directory");
  }
}

void Service::Impl::runAutoUpdate() {
  const bool enabled = clientState.AutoUpdateEnabled();
  // A real self-update needs neither global nor client updates disabled, and the configuration
  // must enable it. Anything else runs a dry run against the current version.
  if (!cfg.Autoupdate.DisableGlobal && !cfg.Autoupdate.DisableForClient && enabled) {
    deployService->RunAutoUpdate(auLog);
    return;
  }
  log::Logger()
      ->WithField("autoupdate-global", !cfg.Autoupdate.DisableGlobal)
      .WithField("autoupdate-client", !cfg.Autoupdate.DisableForClient)
      .WithField("autoupdate-enabled", enabled)
      .Debug("Client auto update is disabled");
  log::Logger()->Debug("Running client auto update in dry-run mode");
  if (auto s = deployService->AutoUpdateDryRun(version); !s) {
    log::Logger()->WithError(s.error()).Debug("Auto update dry-run failed");
    return;
  }
  log::Logger()->Debug("Auto update dry-run finished successfully");
}

void Service::Impl::deployPlugins() {
  // With plugin deployment disabled, nothing is deployed, and auto update is not consulted.
  if (cfg.Plugins.DisablePluginDeployment) return;
  const std::vector<config::DesiredPlugin> desired = clientState.DesiredPlugins();
  auto [installed, dependencies] = installedStore->InstalledPlugins(false);
  // Plugin updates need neither the global nor the plugin switch off, and the client state's auto
  // update on.
  const bool updates = !cfg.Autoupdate.DisableGlobal && !cfg.Autoupdate.DisableForPlugins &&
                       clientState.AutoUpdateEnabled();
  log::Logger()->Debug(updates ? "Plugin auto update is enabled"
                               : "Plugin auto update is disabled");
  deployService->DeployPlugins(installed, dependencies, desired, updates);
}

void Service::Impl::sendHeartbeatMessage(const base::Context& c) {
  // A heartbeat is an empty payload sent with the heartbeat content type.
  if (auto s = clientMessageSender->SendClientMessage(c, "", vellum::kHeartbeat); !s) {
    log::Logger()->WithError(s.error()).Error("Heartbeat sending failed");
    return;
  }
  log::Logger()->Debug("Heartbeat sent");
}

// Runs every two seconds. For example, a connected-then-lost check warns and sets the disconnected
// status. A lost-then-restored check clears it, logs the recovery, triggers a configuration sync
// and resends kept uploads. Repeated states neither warn nor announce.
void Service::Impl::periodicConnectivityMonitor() {
  wasLastConnected = isCurrentlyConnected;
  if (sluiceProxy->HasConnectivity()) {
    isCurrentlyConnected = true;
    statusService->ClearStatus(base::kStatusDisconnected);
    if (!wasLastConnected) {
      log::Logger()->Info(
          "Orvix Client no longer has Sluice connection related issues, will attempt to sync "
          "configuration immediately");
      cfgService->TriggerConfigSynchronization();
      sluiceProxy->ResendKept();
    }
    return;
  }
  if (wasLastConnected) log::Logger()->Warn("Orvix Client had Sluice connection related issues");
  isCurrentlyConnected = false;
  // Sent only when it becomes active: the status service ignores a status already set.
  statusService->SetStatus(base::kStatusDisconnected);
}

// Only SIGINT, SIGTERM and SIGHUP close the service; anything else on the queue is logged and
// skipped.
void Service::Impl::signalHandlers() {
  while (true) {
    auto sig = sysChan.Receive(ctx.token());
    // An empty receive means the service context was cancelled, so the service is already closing.
    if (!sig) return;
    if (*sig == SIGINT || *sig == SIGTERM || *sig == SIGHUP) {
      log::Logger()
          ->WithField("signal", SignalName(*sig))
          .Info("Handling OS or internal shutdown signal");
      close();
      return;
    }
    log::Logger()->Warn("Skipping unknown OS signal");
  }
}

void Service::Impl::close() {
  // stopping is set before the shutdown steps run, so scheduled work checks it and begins nothing
  // new while the context is still uncancelled. The null checks cover a close after a build that
  // failed early.
  std::call_once(closeOnce, [this] {
    log::Logger()->Info("Closing the service...");
    stopping.store(true);
    // A self-update being awaited has most likely stopped this agent: its outcome is left for
    // the next start rather than taken by this agent on its way out.
    if (deployService) deployService->AbandonUpdateWait();
    // Runs the stops registered so far; after a failed build that is exactly the built part.
    shutdown.Run();
    {
      std::lock_guard lock(done_mu);
      done = true;
    }
    done_cv.notify_all();
  });
}

// Goes through the same queue as OS signals, so a termination is handled like a received SIGTERM.
void Service::Terminate() { d_->sysChan.Send(SIGTERM, d_->ctx.token()); }

// The system service is stopped first, and a failure there still terminates this process.
void Service::Stop() {
  log::Logger()->Info("Service stop requested");
  if (auto s = d_->serviceManager->Stop(); !s) {
    log::Logger()->WithError(s.error()).Error("Service stop failed");
  }
  Terminate();
}

void Service::Disable() {
  log::Logger()->Info("Disabling system service");
  if (auto s = d_->serviceManager->Disable(); !s) {
    log::Logger()->WithError(s.error()).Error("Service disable failed");
  }
}

base::Status Service::Register(const base::Context& ctx) {
  // Unlike the first registration, a missing serial number fails this request instead of sending
  // it empty.
  ORVIX_ASSIGN_OR_RETURN(std::string token, AccessToken());
  ORVIX_ASSIGN_OR_RETURN(std::string serial, d_->facts->MachineSerialNumber());
  return d_->regService->Register(ctx, d_->RegistrationInputs(token, serial), false);
}

base::Status Service::CollectLogs(const base::Context& ctx, const std::string& out_file,
                                  const std::vector<std::string>& args) {
  // For example, out_file "/tmp/l.zip" with args {"-x"} runs the utility with "collect-logs
  // -out-file /tmp/l.zip -x".
  std::vector<std::string> all = {"collect-logs", "-out-file", out_file};
  all.insert(all.end(), args.begin(), args.end());
  if (auto s = d_->util->RunUtil(ctx, std::move(all)); !s) {
    return base::Errorf("collecting logs failed: %w", s.error());
  }
  return {};
}

// Read from the dynamic configuration on each call, not cached.
base::Result<std::string> Service::AccessToken() { return d_->cfg.Dynamic->AccessToken(); }

base::Result<std::string> Service::IDToken() const {
  std::string token = d_->credentials->Token();
  // Empty until the first successful registration sets the ID token.
  if (token.empty()) return base::Error("missing id-token");
  return token;
}

std::string Service::ClientIDOverride() {
  // A client-ID override present in the local file wins as it stands, with no UUID check. A
  // dynamic override is used only if it parses as a UUID; otherwise it is warned about and
  // ignored.
  if (auto local = d_->Local(); local && local->ClientIDOverride) return *local->ClientIDOverride;
  auto dynamic = d_->cfg.Dynamic->ClientIDOverride().value_or("");
  if (dynamic.empty()) return "";
  if (!base::ParseUUID(dynamic)) {
    log::Logger()
        ->WithField("client-id-override", dynamic)
        .Warn("Failed to decode client-id-override into a UUID");
    return "";
  }
  return dynamic;
}

std::string Service::ClientID() {
  // The identifier is always returned in lower case, whichever source supplied it.
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  if (std::string o = ClientIDOverride(); !o.empty()) return lower(o);
  std::unique_lock lock(d_->id_mu);
  if (!d_->storedClientID) {
    // The file is read outside the lock, and the result is kept only if nothing was stored in the
    // meantime. A missing or empty file leaves the field unset, so the next call reads it again.
    lock.unlock();
    // Read without the lock; a write in the meantime wins below.
    std::optional<std::string> read;
    if (auto path = core::ORVIXClientIDPath(d_->cfg.WorkDir)) {
      if (auto text = core::ReadFile(*path); text && !text->empty()) read = *std::move(text);
    }
    lock.lock();
    // Not there yet: asked again until it is, as the registration writes it.
    if (!d_->storedClientID && read) d_->storedClientID = std::move(read);
  }
  // Falls back to the identifier from the latest registration, which is empty before the first
  // one.
  if (d_->storedClientID && !d_->storedClientID->empty()) return lower(*d_->storedClientID);
  return lower(d_->currentClientID);
}

std::string Service::Metadata() const {
  // A local value wins only when it is non-empty; otherwise the dynamic configuration answers.
  if (auto local = d_->Local(); local && !local->Metadata.empty()) return local->Metadata;
  return d_->cfg.Dynamic->Metadata();
}

std::string Service::ZOLTURL() const {
  if (auto local = d_->Local(); local && !local->ZOLTURL.empty()) return local->ZOLTURL;
  return d_->cfg.Dynamic->ZOLTURL();
}

std::string Service::OverrideHostname() const {
  // Here a local value wins once it is set, even to an empty string, which turns the dynamic value
  // off.
  if (auto local = d_->Local(); local && local->OverrideHostname) return *local->OverrideHostname;
  return d_->cfg.Dynamic->OverrideHostname().value_or("");
}

std::string Service::Proxy() const {
  // A local proxy set to an empty string likewise means no proxy, whatever the dynamic
  // configuration says.
  if (auto local = d_->Local(); local && local->Proxy) return *local->Proxy;
  return d_->cfg.Dynamic->Proxy().value_or("");
}

bool Service::ManagedLocally() const {
  if (d_->cfg.Dynamic->ManagedLocally()) return true;
  const std::string path = d_->cfg.Local ? d_->cfg.Local->Path : std::string();
  // The file is checked on every call, so creating it makes the agent locally managed from the
  // next call on.
  return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

base::Result<std::string> Service::EntityID(const base::Context& ctx) const {
  return d_->clientState.EntityID(ctx);
}

config::OTELPipeline Service::OTELPipelineConfig() const { return d_->cfg.OTEL.Pipeline; }

std::vector<diag::DataEntry> Service::DataEntries() const {
  // ClientID is not const because it caches the stored identifier, hence the cast.
  std::string client_id = const_cast<Service*>(this)->ClientID();
  auto token = d_->cfg.Dynamic->AccessToken();
  // Once known, the identifier is taken as it is: a deadline context per request would cost
  // a timer thread each time.
  auto entity = [this]() -> base::Result<std::string> {
    // An unknown identifier is waited for at most kEntityIDWait, bounded by the service context,
    // and a failure becomes an empty field and a warning.
    if (auto known = d_->clientState.KnownEntityID()) return *std::move(known);
    auto [ctx, cancel] = base::WithTimeout(d_->ctx, kEntityIDWait);
    base::CancelOnExit release(cancel);
    return d_->clientState.EntityID(ctx);
  }();
  if (!entity) {
    log::Logger()->WithField("reason", entity.error().Text()).Warn("Could not get entity ID");
  }
  // The access token reaches the diagnostics only as AccessTokenForLogs renders it.
  return {{"orvixclient_id", client_id},
          {"access_token", log::AccessTokenForLogs(token ? *token : std::string())},
          {"entity_id", entity ? *entity : std::string()}};
}

}  // namespace orvix::agent
