/*
 * Keeps one plugin instance object per desired instance, in a map from plugin id to instance id,
 * guarded by the shared mutex `mu_`. `reloadLocked` builds the map from the loaded manifests and
 * the desired getter, `cleanUpInstances` prunes it, and `startPlugins` starts what it holds.
 * Instances reach the service only through `Host`, whose methods never take `mu_`, so instances
 * can call back while a caller holds it. `New` builds the components, `Run` listens, reloads,
 * registers diagnostics and starts the health senders, and `Stop` cancels, stops instances,
 * deletes the process groups and ends the server. `entriesChanged` bumps a generation so the
 * diagnostic view can tell when its data changed.
 */
#include "pluginsvc/service.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "base/strings.h"
#include "core/directories.h"
#include "core/paths.h"
#include "host/system_facts.h"
#include "log/logger.h"
#include "plugincert/handover.h"
#include "sched/task.h"
#include "vellum/headers.h"

namespace orvix::pluginsvc {

namespace fs = std::filesystem;

namespace {

// Truncates toward zero: a time 1.9 s after the epoch gives 1.
int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A value cast from an integer outside the enum reaches no case and falls through to "Invalid".
std::string StateText(State s) {
  switch (s) {
    case State::kNotRunning:
      return "NotRunning";
    case State::kRunning:
      return "Running";
    case State::kStopped:
      return "Stopped";
  }
  return "Invalid";
}

// Asks the identity on every call, so a changed client id is seen at once; with a null identity
// the id is the empty string.
class Service::ClientIDs final : public sluice::ClientIDSource {
 public:
  explicit ClientIDs(pluginserver::AgentIdentity* identity) : identity_(identity) {}
  std::string ClientID() override { return identity_ ? identity_->ClientID() : std::string(); }

 private:
  pluginserver::AgentIdentity* identity_;
};

// Stands in for the instances' self telemetry when the config gives none; both calls do nothing.
class Service::NoTelemetry final : public plugin::InstanceTelemetry {
 public:
  void Start(const base::Context&, int64_t, int64_t, const base::ComponentID&,
             const base::InstanceID&) override {}
  void Stop(const base::ComponentID&, const base::InstanceID&) override {}
};

// The diagnostic view; it forgets the service when the service goes.
class Service::Entries final : public diag::DataEntryProvider {
 public:
  // Holds a raw pointer; the service's destructor calls `Forget` before its members go, so a
  // reader holding the shared lock sees either a live service or null.
  explicit Entries(const Service* svc) : svc_(svc) {}
  // Readers share the lock: concurrent requests of the diagnostic endpoint must not queue
  // behind each other; only the service's end waits for them.
  std::vector<diag::DataEntry> DataEntries() const override {
    std::shared_lock lock(mu_);
    return svc_ ? svc_->DataEntries() : std::vector<diag::DataEntry>{};
  }
  uint64_t Generation() const override {
    std::shared_lock lock(mu_);
    // After `Forget`, the generation taken then is returned, so a reader sees one last change and
    // then a steady value.
    return svc_ ? svc_->entries_generation_.load(std::memory_order_acquire) : forgotten_;
  }
  void Forget() {
    std::unique_lock lock(mu_);
    svc_ = nullptr;
    forgotten_ = diag::NextGeneration();
  }

 private:
  mutable std::shared_mutex mu_;
  const Service* svc_;
  uint64_t forgotten_ = 0;
};

// What an instance needs from the service. An instance calls these with its own lock held, some
// while the service's read lock is held by the caller that started it: none takes the service
// lock.
class Service::Host final : public plugin::Owner {
 public:
  // Keeps a reference; the service owns its `Host` and outlives every instance, since its
  // destructor clears the instances before members are destroyed.
  explicit Host(Service& svc) : s_(svc) {}

  base::Context ServiceContext() const override { return s_.ctx_; }
  // The port is read from the atomic at each call, so a config fetched after `Run` bound the port
  // carries the real port even when `svc_port` was 0.
  plugin::RuntimeConfig Config() const override {
    return {.work_dir = s_.c_.work_dir,
            .log_dir = s_.c_.log_dir,
            .override_hostname = s_.c_.override_hostname,
            .proxy = s_.c_.proxy,
            .svc_port = s_.port_.load(),
            .log_output = s_.c_.log_output,
            .restart_delay = s_.c_.restart_delay};
  }
  plugin::ProcessGroups& Groups() override { return *s_.groups_; }
  // Returns a copy under `versions_mu_`, not `mu_`; `reloadLocked` writes the versions under both,
  // so this never waits on the service lock.
  manifest::InstalledVersions InstalledVersions() const override {
    std::lock_guard lock(s_.versions_mu_);
    return s_.versions_;
  }
  manifest::Attributes SystemAttributes() const override { return s_.attributes_; }
  base::Status SendMessageToPlugin(const base::Context& ctx, vellum::VellumMessage msg,
                                   const base::ComponentID& plugin,
                                   const base::InstanceID& instance) override {
    // `deliver` takes no service lock, which the rule above needs.
    return s_.deliver(ctx, msg, plugin, instance);
  }
  void TerminateSender(const base::ComponentID& plugin, const base::InstanceID& instance) override {
    s_.server_->TerminateSender(plugin, instance);
  }
  void SetHealthInfo(const plugin::HealthInfo& info) override { s_.SetHealthInfo(info); }
  // Only bumps the atomic generation, so it is cheap and lock free from inside an instance.
  void StateChanged(const base::ComponentID&, const base::InstanceID&) override {
    s_.entriesChanged();
  }
  std::string HealthStatusText(const base::ComponentID& plugin,
                               const base::InstanceID& instance) override {
    return s_.checker_->GetInstanceHealthInfo(plugin, instance);
  }
  void StartHealthChecks(const base::ComponentID& plugin,
                         const base::InstanceID& instance) override {
    s_.checker_->Start(plugin, instance);
  }
  void StopHealthChecks(const base::ComponentID& plugin,
                        const base::InstanceID& instance) override {
    s_.checker_->Stop(plugin, instance);
  }
  plugin::InstanceTelemetry& SelfTelemetry() override {
    if (s_.c_.telemetry != nullptr) return *s_.c_.telemetry;
    return *s_.no_telemetry_;
  }
  // The configured authority (tests), else the agent's; the hand-over logs a failure.
  base::Result<plugincert::CertificateData> IssueCertificates(
      const base::ComponentID& plugin, const base::InstanceID& instance) override {
    const auto& authority =
        s_.c_.authority != nullptr ? *s_.c_.authority : plugincert::CaCertificateSingleton();
    return plugincert::GeneratePluginCertificate(authority, plugin.str(), instance.str());
  }

 private:
  Service& s_;
};

// `ctx_` is built from `c_.clock` after `c_` is moved in, which relies on `c_` being declared
// before `ctx_`; `New` then replaces the context with a cancellable one.
Service::Service(::orvix::pluginsvc::Config config)
    : c_(std::move(config)), ctx_(base::Context::Background(*c_.clock)) {}

// Steps run in dependency order: the host exists before any instance can be built, the server and
// checker get the service itself as their callback, and `entries_` is set last. The destructor
// uses that to tell whether `New` finished.
base::Result<std::unique_ptr<Service>> Service::New(::orvix::pluginsvc::Config config) {
  std::unique_ptr<Service> s(new Service(std::move(config)));
  Config& c = s->c_;
  // `Stop` calls `cancel_`, which ends `ctx_`, the context the checker, notifier, metric sender
  // and plugin starts see.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background(*c.clock));
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // The groups are moved out of the config, so `c_.groups` is empty from here on and only
  // `groups_` owns them.
  s->groups_ = c.groups ? std::move(c.groups) : plugin::NewGroups();
  if (!c.restart_delay) c.restart_delay = plugin::DefaultRestartDelay;
  if (!c.tickers) c.tickers = health::SystemTickers();
  if (c.attributes) {
    s->attributes_ = *c.attributes;
  } else {
    s->attributes_ = manifest::GetSystemAttributes(host::SystemFacts());
  }
  s->port_ = c.svc_port;
  s->host_ = std::make_unique<Host>(*s);
  s->ids_ = std::make_unique<ClientIDs>(c.identity);
  s->no_telemetry_ = std::make_unique<NoTelemetry>();

  auto server = pluginserver::Server::NewGRPCServer({.messages = c.messages,
                                                     .config = c.config,
                                                     .identity = c.identity,
                                                     .instances = s.get(),
                                                     .work_dir = c.work_dir,
                                                     .authority = c.authority,
                                                     .clock = c.clock,
                                                     .limits = c.limits});
  // Returning here destroys `s` with `entries_` still null, so the destructor stops nothing.
  if (!server) return base::Errorf("create gRPC server: %w", server.error());
  s->server_ = std::move(*server);

  s->store_ = std::make_shared<health::Store>();
  s->checker_ = std::make_unique<health::Checker>(health::CheckerOptions{
      .ctx = s->ctx_,
      .requests = s.get(),
      .metrics = c.metrics,
      .ids = s->ids_.get(),
      .store = s->store_,
      .tickers = c.tickers,
      .hostname = c.hostname,
  });
  // Without an upward sender there is no client sender and no notifier; `Run` and `Stop` check
  // `notifier_` for that reason.
  if (c.messages != nullptr) {
    s->client_messages_ = std::make_unique<sluice::ClientMessageSender>(*c.messages, *s->ids_);
    s->notifier_ = std::make_unique<health::Notifier>(s->store_, *s->client_messages_, c.tickers);
  }
  s->metric_sender_ = std::make_unique<health::MetricSender>(*s->checker_, c.tickers);
  s->entries_ = std::make_shared<Entries>(s.get());
  return s;
}

// Runs `Stop` also for a service that never ran, so the checker, groups and server are ended in
// every case once `New` succeeded.
Service::~Service() {
  if (entries_ == nullptr) return;  // New failed half-way: nothing ran
  if (state() != State::kStopped) Stop();
  // Cut the diagnostic view loose before members go: the registry may still hold the shared
  // `entries_`.
  entries_->Forget();
  // Instances go first: they still report to the checker and the host while they end.
  std::unique_lock lock(mu_);
  // Moved out under the write lock and destroyed after unlocking, so the lock is not held while
  // instances end.
  Instances instances = std::move(instances_);
  lock.unlock();
  instances.clear();
}

base::Result<LoadedManifests> Service::loadInstalled(bool highest_only) const {
  auto loaded = LoadManifests(core::InstalledManifestsDir(c_.work_dir), highest_only, attributes_);
  if (!loaded) return base::Errorf("load manifests: %w", loaded.error());
  return loaded;
}

// The write lock is held for the whole start, which `reloadLocked` requires. Errors before the
// state change leave `NotRunning`, so `Run` can be tried again. From the state change on, the
// state stays `Running` even when a later step returns an error.
base::Result<std::shared_ptr<base::Channel<base::Status>>> Service::Run() {
  std::unique_lock lock(mu_);
  if (state_ != State::kNotRunning) {
    return base::Errorf("cannot run Orvix service: %w (current = %v, expected = %v)",
                        base::Error("invalid service state"), StateText(state_), "NotRunning");
  }
  ORVIX_RETURN_IF_ERROR(core::CreateAllRequiredDirectories(c_.work_dir, c_.log_dir));
  ORVIX_RETURN_IF_ERROR(core::UpdatePluginStorageDirectoryRights(c_.work_dir));
  ORVIX_ASSIGN_OR_RETURN(int port, server_->Listen(c_.svc_port));
  state_ = State::kRunning;
  port_ = port;
  log::Logger()->WithField("port", port).Info("Starting plugin service");

  auto done = std::make_shared<base::Channel<base::Status>>(1);
  // The task blocks until `Stop` stops the server, then reports an empty status and closes the
  // channel. `Stop` joins this thread.
  serving_ = sched::Run(
      [server = server_.get(), done] {
        // The server only ends when it is stopped.
        server->Wait();
        done->Send(base::Status{});
        done->Close();
      },
      {sched::WithFuncName("plugins service")});

  // `true` keeps only the highest version of each plugin, the same choice `ReloadAndStartPlugins`
  // makes.
  ORVIX_ASSIGN_OR_RETURN(LoadedManifests loaded, loadInstalled(true));
  installed_ = loaded.manifests;
  dependencies_ = std::move(loaded.dependencies);
  ORVIX_RETURN_IF_ERROR(reloadLocked(loaded.manifests));
  // Registered after the first reload, so the first diagnostic read already lists the instances.
  diag::RegisterDataProvider(diag::kCategoryPlugins, entries_);
  if (notifier_) notifier_->Start(ctx_, c_.notify_interval);
  metric_sender_->Start(ctx_);
  return done;
}

// Manifests are read from disk without the lock. `cleanUpInstances` takes the lock in its own
// steps, since it stops instances in between. Only `Stopped` is refused, so this also works before
// `Run`.
base::Status Service::ReloadAndStartPlugins() {
  ORVIX_ASSIGN_OR_RETURN(LoadedManifests loaded, loadInstalled(true));
  {
    std::unique_lock lock(mu_);
    installed_ = loaded.manifests;
    dependencies_ = std::move(loaded.dependencies);
  }
  cleanUpInstances(loaded.manifests);
  {
    std::unique_lock lock(mu_);
    // `Stop` may have run while undesired instances were stopping; no new instance objects are
    // built after it.
    if (state_ == State::kStopped) {
      return base::Errorf("cannot reload plugins: %w (current = %v, expected = !%v)",
                          base::Error("invalid service state"), StateText(state_), "Stopped");
    }
    ORVIX_RETURN_IF_ERROR(reloadLocked(loaded.manifests));
  }
  {
    std::shared_lock lock(mu_);
    // Checked again because the write lock was dropped; a `Stop` after this point still cancels
    // `ctx_`, which `startPlugins` checks before each plugin.
    if (state_ == State::kStopped) {
      return base::Errorf("cannot start plugins: %w (current = %v, expected = !%v)",
                          base::Error("invalid service state"), StateText(state_), "Stopped");
    }
  }
  startPlugins();
  return {};
}

// Every instance object is dropped, so `reloadLocked` builds a fresh one for each desired
// instance: it only creates objects for ids missing from the map.
base::Status Service::ForceReloadAndStartPlugins() {
  if (state() != State::kRunning) {
    return base::Error("cannot reload plugins when the plugin service is in not in running state");
  }
  ORVIX_RETURN_IF_ERROR(StopPluginsInstances());
  Instances dropped;
  {
    std::unique_lock lock(mu_);
    for (auto& [plugin, instances] : instances_) {
      for (auto& [id, p] : instances) dropped[plugin][id] = std::move(p);
      // The plugin keys stay, each with an empty map.
      instances.clear();
    }
    entriesChanged();
  }
  dropped.clear();  // outside the lock: an instance's end may wait for its tasks
  return ReloadAndStartPlugins();
}

namespace {

// Runs every function on a task of its own and waits for all.
void InParallel(const std::vector<std::function<void()>>& fns, const std::string& name) {
  // Each task is a `jthread`, joined when `tasks` goes out of scope; the function thus returns
  // only after every function ended. An empty list returns at once.
  std::vector<std::jthread> tasks;
  tasks.reserve(fns.size());
  for (const auto& fn : fns) tasks.push_back(sched::Run(fn, {sched::WithFuncName(name)}));
}

}  // namespace

void Service::cleanUpInstances(const std::vector<manifest::Manifest>& manifests) {
  // The pointers point into `manifests`, which outlives this call.
  std::map<base::ComponentID, const manifest::Manifest*> by_id;
  for (const auto& m : manifests) by_id[m.ID] = &m;
  // Fetched once, so both passes below judge instances against the same desired state.
  const config::PluginInstances desired = c_.desired ? c_.desired() : config::PluginInstances{};
  // Keeps an instance only if its plugin is installed at the very version the instance runs, and
  // the desired state lists its id with `Start` set. Example: an instance on 1.2.0 while the
  // manifest is now 1.3.0 is not wanted; it is stopped and dropped, and `reloadLocked` builds a
  // new one from the new manifest.
  auto wanted = [&](const base::ComponentID& plugin, const base::InstanceID& instance,
                    const plugin::Plugin& p) {
    auto m = by_id.find(plugin);
    if (m == by_id.end()) return false;
    if (m->second->Version->String() != p.Version().String()) return false;
    auto d = desired.find(plugin);
    if (d == desired.end()) return false;
    for (const auto& details : d->second) {
      if (details.ID == instance && details.Start) return true;
    }
    return false;
  };

  std::vector<std::function<void()>> stops;
  {
    std::unique_lock lock(mu_);
    for (const auto& [plugin, instances] : instances_) {
      const bool installed = by_id.contains(plugin);
      if (!installed && !instances.empty()) {
        log::Logger()
            ->WithField("plugin_id", plugin.str())
            .Debug("Stopping all instances of uninstalled plugin");
      }
      for (const auto& [id, p] : instances) {
        // An already stopped instance of an installed plugin needs no stop call, but it is still
        // dropped below if not wanted. Instances of uninstalled plugins are stopped whatever their
        // state.
        if (wanted(plugin, id, *p) || (installed && p->State() == "Stopped")) continue;
        if (installed) {
          log::Logger()
              ->WithField("plugin_id", plugin.str())
              .WithField("instance_id", id.str())
              .Debug("Stopping undesired plugin instance");
        }
        stops.push_back([p] { p->Stop(); });
      }
    }
  }
  // The stops run with no lock held.
  InParallel(stops, "stopping undesired instances");

  Instances dropped;
  std::vector<std::pair<base::ComponentID, base::InstanceID>> uninstalled;
  {
    std::unique_lock lock(mu_);
    // Judged again under a new lock, so instances added while the stops ran are checked as well.
    for (auto it = instances_.begin(); it != instances_.end();) {
      auto& [plugin, instances] = *it;
      if (!by_id.contains(plugin)) {
        for (auto& [id, p] : instances) {
          uninstalled.emplace_back(plugin, id);
          dropped[plugin][id] = std::move(p);
        }
        it = instances_.erase(it);
        continue;
      }
      for (auto i = instances.begin(); i != instances.end();) {
        if (wanted(plugin, i->first, *i->second)) {
          ++i;
        } else {
          dropped[plugin][i->first] = std::move(i->second);
          i = instances.erase(i);
        }
      }
      ++it;
    }
    entriesChanged();
  }
  // The instance objects end here, outside the lock.
  dropped.clear();
  // Runs after the plugin's key was erased, so for an empty instance id `removeStorage` finds no
  // held instances of it.
  for (const auto& [plugin, instance] : uninstalled) removeStorage(plugin, instance);
}

// With an instance id only that instance's directory goes. With the empty id every entry of the
// plugin's storage directory is removed except those named after instances still in the map.
// Example: entries a, b and c with only b held remove a and c.
void Service::removeStorage(const base::ComponentID& plugin, const base::InstanceID& instance) {
  const log::Entry entry = log::Logger()->WithField("instance", instance.str());
  std::vector<std::string> paths;
  if (!instance.empty()) {
    paths.push_back(core::PluginsStorageDir(c_.work_dir, plugin, instance));
  } else {
    // The plugin's own directory holds its other instances' directories: those still held stay.
    const fs::path dir = fs::path(core::PluginStorageRootDir(c_.work_dir)) / plugin.str();
    std::set<std::string> held;
    {
      std::shared_lock lock(mu_);
      if (auto it = instances_.find(plugin); it != instances_.end()) {
        for (const auto& [id, p] : it->second) held.insert(id.str());
      }
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      entry.WithField("error", ec.message())
          .Error("Could not read files from plugin storage directory");
      // An unreadable directory removes nothing; each failed removal below is logged and the loop
      // goes on.
      return;
    }
    for (const auto& e : it) {
      if (!held.contains(e.path().filename().string())) paths.push_back(e.path().string());
    }
  }
  log::Logger()->Debug(base::Sprintf("files to remove: %v", log::Value(paths).Text()));
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove_all(p, ec);
    if (ec) entry.WithField("error", ec.message()).Error("Could not remove storage directory");
  }
}

// The caller must hold `mu_` exclusively. The installed list, the versions and the topic table are
// rebuilt from scratch each call, while existing instance objects are kept as they are.
base::Status Service::reloadLocked(const std::vector<manifest::Manifest>& manifests) {
  // Readers of the instances wait for the write lock held here: marked once for every path.
  entriesChanged();
  installed_ = manifests;
  {
    std::lock_guard lock(versions_mu_);
    versions_.clear();
    // Also written under `versions_mu_`, because `Host` reads the versions without `mu_`.
    for (const auto& m : manifests) versions_[m.ID] = *m.Version;
  }
  topics_.clear();
  for (const auto& m : manifests) {
    // Maps each subscribed topic to the plugins that subscribe; `SendMessageToTopic` reads it.
    for (const auto& t : m.SubscribeMessageTopics) topics_[t].insert(m.ID);
  }
  const config::PluginInstances desired = c_.desired ? c_.desired() : config::PluginInstances{};
  health::InstanceSet current;
  for (const auto& m : manifests) {
    auto d = desired.find(m.ID);
    // An installed plugin with no desired entry gets no instance and no status.
    if (d == desired.end()) {
      log::Logger()->Warn(base::Sprintf("No plugin instances specified for %v", m.ID.str()));
      continue;
    }
    for (const auto& details : d->second) {
      if (!details.Start) {
        // A desired but not started instance gets no object, only a stopped status with pid -1.
        SetHealthInfo({.plugin_id = m.ID,
                       .instance_id = details.ID,
                       .status_code = static_cast<int>(plugin::StatusCode::kStopped),
                       .start_time = UnixSeconds(c_.clock->Now()),
                       .update_time = UnixSeconds(c_.clock->Now()),
                       .pid = -1});
        continue;
      }
      // The clone is made before the presence check, so a clone failure returns at once even for
      // an instance that already exists. The topics and versions are already replaced by then.
      ORVIX_ASSIGN_OR_RETURN(manifest::Manifest copy, manifest::Clone(m));
      auto& instances = instances_[m.ID];
      if (!instances.contains(details.ID)) {
        plugin::PluginOptions options = c_.plugin_options;
        options.clock = c_.clock;
        instances[details.ID] =
            std::make_shared<plugin::Plugin>(details.ID, *host_, std::move(copy), options);
      }
      current[m.ID].insert(details.ID);
    }
  }
  // Gives the store every instance built or kept this time.
  store_->UpdatePreviousStatuses(current);
  return {};
}

// Starts run under the read lock, which matches the rule that instances never take the service
// lock. Failures are told apart by the error text only.
void Service::startPlugins() {
  std::vector<std::shared_ptr<plugin::Plugin>> retry;
  {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [plugin, instances] : instances_) {
      for (const auto& [id, p] : instances) names.push_back(plugin.str() + "/" + id.str());
    }
    log::Logger()->WithField("instances", names).Debug("Starting plugins");
    for (const auto& [plugin, instances] : instances_) {
      // Cancelled by `Stop`; returning here also skips the retries.
      if (ctx_.Done()) {
        log::Logger()->Error("Starting plugins canceled. The service is terminating");
        return;
      }
      for (const auto& [id, p] : instances) {
        base::Status s = p->Start();
        if (s) continue;
        const std::string text = s.error().Text();
        if (text == "plugin is in failed state") continue;  // its recovery restarts it
        log::Logger()
            ->WithField("plugin_id", plugin.str())
            .WithField("error", text)
            .Error("Failed to start plugin");
        // Only a refusal because the previous process is still stopping gets a second try.
        if (text == "plugin is in stopping state") retry.push_back(p);
      }
    }
  }
  if (retry.empty()) return;
  // The previous process may still be on its way out; one more try once it had time to go.
  c_.clock->SleepFor(c_.stopping_retry_wait, ctx_.token());
  std::shared_lock lock(mu_);
  // The held pointers keep an instance alive even if it left the map during the wait.
  for (const auto& p : retry) {
    if (base::Status s = p->Start(); !s) {
      log::Logger()
          ->WithField("plugin_id", p->ID().str())
          .WithField("error", s.error().Text())
          .Error("Failed to start plugin, previous instance still up");
    }
  }
}

// The state is set first, so a reload running now refuses to build or start more instances.
void Service::Stop() {
  log::Logger()->Debug("Stopping Plugin Service");
  {
    std::unique_lock lock(mu_);
    state_ = State::kStopped;
  }
  if (notifier_) notifier_->Stop();
  metric_sender_->Stop();
  // Cancelled before the instances stop, so a `startPlugins` in progress stops at its next plugin.
  cancel_();
  if (base::Status s = StopPluginsInstances(); !s) {
    log::Logger()->WithError(s.error()).Error("Failed to stop plugins");
  }
  checker_->StopAll();
  {
    std::unique_lock lock(mu_);
    if (base::Status s = groups_->Delete(); !s) {
      log::Logger()->WithError(s.error()).Error("Could not delete plugins' groups");
    }
  }
  // Outside the lock: the server's handlers ask GetState until they end.
  server_->Stop();
  // Not joinable when `Run` never got as far as starting the task.
  if (serving_.joinable()) serving_.join();
  log::Logger()->Debug("Plugin Service stopped");
}

// A snapshot of the pointers, so callers can act on the instances without holding the lock.
std::vector<std::shared_ptr<plugin::Plugin>> Service::allInstances() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<plugin::Plugin>> out;
  for (const auto& [plugin, instances] : instances_) {
    for (const auto& [id, p] : instances) out.push_back(p);
  }
  return out;
}

// Always returns an empty status; stop failures are not gathered.
base::Status Service::StopPluginsInstances() {
  std::vector<std::function<void()>> stops;
  for (auto& p : allInstances()) stops.push_back([p] { p->Stop(); });
  InParallel(stops, "stop plugin");
  return {};
}

// Unlike `StopPluginsInstances`, the read lock is held while the stops run. The instances stay in
// the map, and the version logged is the last one in map order.
void Service::StopPlugin(const base::ComponentID& plugin) {
  std::shared_lock lock(mu_);
  auto it = instances_.find(plugin);
  if (it == instances_.end() || it->second.empty()) return;
  std::vector<std::function<void()>> stops;
  std::string version;
  for (const auto& [id, p] : it->second) {
    stops.push_back([p] { p->Stop(); });
    version = p->Version().String();
  }
  InParallel(stops, "stop plugin");
  log::Logger()
      ->WithField("pluginID", plugin.str())
      .WithField("version", version)
      .Debug("Plugin stopped");
}

// The restart runs under the read lock, so the instance cannot leave the map meanwhile.
base::Status Service::RestartPluginInstance(const base::ComponentID& plugin,
                                            const base::InstanceID& instance) {
  std::shared_lock lock(mu_);
  auto it = instances_.find(plugin);
  if (it == instances_.end() || !it->second.contains(instance)) {
    return base::Error("plugin instance cannot be restarted because it is not running");
  }
  return it->second.at(instance)->Restart();
}

// Reads the manifests from disk on each call rather than using `installed_`. A load failure is
// logged and gives an empty list and empty dependencies.
std::pair<std::vector<InstalledPlugin>, PluginsDependencies> Service::InstalledPlugins(
    bool highest_only) {
  auto loaded = loadInstalled(highest_only);
  if (!loaded) {
    log::Logger()->WithError(loaded.error()).Error("Could not load plugin manifests");
    return {};
  }
  std::vector<InstalledPlugin> out;
  for (const auto& m : loaded->manifests) out.push_back({m.ID, *m.Version});
  return {std::move(out), std::move(loaded->dependencies)};
}

// Works from the desired state, not from the live instances. With `all` false, a listed plugin
// absent from the desired state gets no status. The pid is taken from the checker's last record.
void Service::CleanInstancesStatus(const std::vector<base::ComponentID>& plugins, bool all) {
  const config::PluginInstances desired = c_.desired ? c_.desired() : config::PluginInstances{};
  for (const auto& [plugin, instances] : desired) {
    if (!all && std::find(plugins.begin(), plugins.end(), plugin) == plugins.end()) continue;
    for (const auto& details : instances) {
      const int64_t now = UnixSeconds(c_.clock->Now());
      SetHealthInfo({.plugin_id = plugin,
                     .instance_id = details.ID,
                     .status_code = static_cast<int>(plugin::StatusCode::kUnspecified),
                     .start_time = now,
                     .update_time = now,
                     .pid = checker_->GetInstancePid(plugin, details.ID)});
      log::Logger()
          ->WithField("plugin_id", plugin.str())
          .WithField("instance_id", details.ID.str())
          .Debug("Setting the plugin's status to UNSPECIFIED");
    }
  }
}

// Takes no service lock, so instances call it through `Host` and `reloadLocked` calls it under the
// write lock.
void Service::SetHealthInfo(const plugin::HealthInfo& info) {
  log::Logger()
      ->WithField("plugin_id", info.plugin_id.str())
      .WithField("instance_id", info.instance_id.str())
      .WithField("status_code", plugin::StatusCodeText(info.status_code))
      .Debug("Sending status notification");
  checker_->SetHealthInfo(info);
}

// The server's list is fetched before the lock. Example: connected X/a and X/b, with a `Running`
// and b `Stopped`, gives {X: [a]}; plugins with no such instance get no key.
std::map<base::ComponentID, std::vector<base::InstanceID>> Service::HealthyInstances() const {
  auto connected = server_->ConnectedPluginInstances();
  std::map<base::ComponentID, std::vector<base::InstanceID>> out;
  std::shared_lock lock(mu_);
  for (const auto& [plugin, ids] : connected) {
    auto it = instances_.find(plugin);
    if (it == instances_.end()) continue;
    for (const auto& id : ids) {
      auto p = it->second.find(id);
      if (p != it->second.end() && p->second->State() == "Running") out[plugin].push_back(id);
    }
  }
  return out;
}

std::shared_ptr<base::Channel<bool>> Service::Notify() const {
  return server_->ConnectedPluginsChanged();
}

int Service::Port() const { return port_.load(); }

State Service::state() const {
  std::shared_lock lock(mu_);
  return state_;
}

// Takes no service lock, which `Host` depends on.
base::Status Service::deliver(const base::Context& ctx, const vellum::VellumMessage& msg,
                              const base::ComponentID& plugin, const base::InstanceID& instance) {
  if (!server_) return base::Error("plugin server not initialized");
  return server_->SendMessageToPlugin(ctx, msg, plugin, instance);
}

base::Status Service::SendMessageToPlugin(const base::Context& ctx,
                                          const vellum::VellumMessage& msg,
                                          const base::ComponentID& plugin,
                                          const base::InstanceID& instance) {
  return deliver(ctx, msg, plugin, instance);
}

// Example: no instance sent to plugin P goes to instance id "" of P.
base::Status Service::SendMessageToPlugin(const base::Context& ctx,
                                          const vellum::VellumMessage& msg,
                                          const base::ComponentID& plugin,
                                          const std::optional<base::InstanceID>& instance) {
  // An absent instance is the plugin's instance with the empty identifier.
  return deliver(ctx, msg, plugin, instance.value_or(base::InstanceID()));
}

// Every instance of every subscribing plugin is a target, whatever its state. Targets are gathered
// under the read lock and sent to after it is released.
base::Status Service::SendMessageToTopic(const base::Context& ctx,
                                         const vellum::VellumMessage& msg) {
  if (!server_) return base::Error("plugin server not initialized");
  auto topic = msg.Headers.GetValue(vellum::kDestinationTopicID);
  if (!topic) return base::Errorf("failed to send message to topic: %w", topic.error());
  std::vector<std::pair<base::ComponentID, base::InstanceID>> targets;
  {
    std::shared_lock lock(mu_);
    if (auto t = topics_.find(*topic); t != topics_.end()) {
      for (const auto& plugin : t->second) {
        auto it = instances_.find(plugin);
        if (it == instances_.end()) continue;
        for (const auto& [id, p] : it->second) targets.emplace_back(plugin, id);
      }
    }
  }
  // No subscriber is not an error: the message is logged and dropped, and an empty status is
  // returned.
  if (targets.empty()) {
    // A missing header is logged as the empty string.
    auto header = [&](const char* name) {
      auto v = msg.Headers.GetValue(name);
      return v ? *v : std::string();
    };
    log::Logger()
        ->WithField("plugin-id", header(vellum::kPluginID))
        .WithField("instance-id", header(vellum::kPluginInstanceID))
        .WithField("vellum-msg-id", header(vellum::kMessageID))
        .Warn(base::Sprintf(
            "There is no plugin that subscribes to %q topic, discarding the message...", *topic));
    return {};
  }
  // One copy for every subscriber, never changed once shared.
  const std::shared_ptr<const pluginserver::Outgoing> shared = pluginserver::Server::Prepare(msg);
  std::vector<base::Status> results(targets.size());
  {
    std::vector<std::function<void()>> sends;
    for (size_t i = 0; i < targets.size(); ++i) {
      // Each task writes only its own slot of `results`. Capturing by reference holds because
      // `InParallel` joins all tasks before this scope ends.
      sends.push_back([&, i] {
        results[i] = server_->SendPrepared(ctx, shared, targets[i].first, targets[i].second);
      });
    }
    InParallel(sends, "SendMessageToTopic");
  }
  // The texts of every failed delivery, one a line.
  std::string joined;
  for (const auto& r : results) {
    if (r) continue;
    if (!joined.empty()) joined += '\n';
    joined += r.error().Text();
  }
  if (joined.empty()) return {};
  return base::Error(joined);
}

base::Status Service::HandleHealthCheckResponse(const vellum::VellumHeaders& headers,
                                                const vellum::Payload& payload) {
  return checker_->HandleHealthCheckResponse(headers, payload);
}

base::Result<std::string> Service::GetState(const base::ComponentID& plugin,
                                            const base::InstanceID& instance) {
  std::shared_lock lock(mu_);
  auto it = instances_.find(plugin);
  if (it == instances_.end()) {
    return base::Errorf("there are no instances of plugin %q", plugin.str());
  }
  auto p = it->second.find(instance);
  if (p == it->second.end()) {
    return base::Errorf("there is no instance %q of plugin %q", instance.str(), plugin.str());
  }
  return p->second->State();
}

// Any lookup error counts as not able to receive.
bool Service::InstanceCanReceiveMessages(const base::ComponentID& plugin,
                                         const base::InstanceID& instance) {
  auto state = GetState(plugin, instance);
  return state && *state == "Running";
}

// One entry per instance: the plugin name with the instance id mapped to its version and state.
// The held pointers keep listed instances alive if they leave the map meanwhile.
std::vector<diag::DataEntry> Service::DataEntries() const {
  // The instances are asked outside the service's lock.
  std::vector<std::tuple<std::string, std::string, std::shared_ptr<plugin::Plugin>>> listed;
  {
    std::shared_lock lock(mu_);
    for (const auto& [plugin, instances] : instances_) {
      for (const auto& [id, p] : instances) listed.emplace_back(plugin.str(), id.str(), p);
    }
  }
  std::vector<diag::DataEntry> out;
  out.reserve(listed.size());
  for (auto& [plugin, id, p] : listed) {
    out.push_back({std::move(plugin),
                   {{std::move(id), {{"version", p->Version().String()}, {"state", p->State()}}}}});
  }
  return out;
}

}  // namespace orvix::pluginsvc
