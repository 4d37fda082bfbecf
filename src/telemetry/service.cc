/*
 * Sends periodic resource metrics for the agent's client process and for each plugin instance.
 * Each start call builds a Sender through run: a child context plus a scheduled task whose ticker
 * calls a report function. A later start for the same client or plugin instance replaces the
 * earlier Sender and stops it. Each report copies the watched process's Info under a lock, then
 * collects CPU and memory through the shared provider, using the handle Info refers to under the
 * mutex Info points to. The client report adds disk usage and network traffic since the previous
 * tick; plugin reports carry only CPU, uptime and memory.
 */
#include "telemetry/service.h"

#include "base/strings.h"
#include "log/logger.h"
#include "sched/scheduler.h"
#include "sched/task.h"

namespace orvix::telemetry {
namespace {

constexpr auto kSendTimeout = std::chrono::seconds(10);

// Whole seconds since the epoch; any fraction is dropped.
int64_t UnixSeconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Each send is bounded to 10 s within ctx, and CancelOnExit releases the timer when Send returns.
base::Status Send(sluice::MessageSender& sender, const base::Context& ctx,
                  const otel::GaugeRequest& req) {
  auto [timed, cancel] = base::WithTimeout(ctx, kSendTimeout);
  base::CancelOnExit release(cancel);
  return sender.Send(timed, req.Message());
}

}  // namespace

Service::Service(sluice::MessageSender& sender, std::shared_ptr<ProcessMetricProvider> provider,
                 otel::AgentIdentity identity, otel::Schedule schedule)
    : sender_(sender),
      provider_(std::move(provider)),
      identity_(std::move(identity)),
      schedule_(schedule) {}

Service::~Service() { StopForClient(); }

// The task captures the child context, the tick function and a copy of the schedule by value. The
// returned Sender holds the child's cancel function and the task, so stopping it ends only this
// ticker.
std::shared_ptr<Service::Sender> Service::run(const base::Context& ctx, std::string name,
                                              std::function<void(const base::Context&)> tick) {
  auto s = std::make_shared<Sender>();
  auto [child, cancel] = base::WithCancel(ctx);
  s->cancel = cancel;
  s->task = sched::Run(
      [child, tick = std::move(tick), schedule = schedule_] {
        sched::CheckTicker ticker(child, schedule.initial_delay, schedule.interval);
        while (ticker.Receive(child.token())) tick(child);
      },
      {sched::WithFuncName(std::move(name))});
  return s;
}

void Service::StartForClient(const base::Context& ctx, int32_t pid, int64_t start_time_unix,
                             std::string work_dir, std::string log_dir) {
  log::Logger()->Debug("Starting client telemetry");
  std::shared_ptr<Sender> previous;
  {
    std::lock_guard lock(client_mu_);
    // The old sender is taken out under the lock but stopped after the lock is released. Its
    // running tick locks client_mu_ in AgentReport and NetworkDelta, and can then finish.
    previous = std::move(client_);
    client_info_ = Info{.pid = pid, .start_time = start_time_unix};
    work_dir_ = std::move(work_dir);
    log_dir_ = std::move(log_dir);
    // Resetting the network base makes the new process's first tick report no traffic, instead of
    // a difference from the old totals.
    previous_network_ = {};
  }
  if (previous) previous->Stop();
  // A failed report and a failed send are both only logged; the ticker keeps running.
  auto sender = run(ctx, "start client telemetry sender", [this](const base::Context& c) {
    auto report = AgentReport(c);
    base::Status s = report ? Send(sender_, c, *report) : base::Status(report.error());
    if (!s) log::Logger()->WithError(s.error()).Error("Failed to send client telemetry metrics");
  });
  std::lock_guard lock(client_mu_);
  client_ = std::move(sender);
}

void Service::StopForClient() {
  // Instance senders first: their lifecycle may never stop them once the agent is going away.
  std::vector<std::shared_ptr<Sender>> senders;
  {
    std::unique_lock lock(mtx_);
    for (auto& [plugin, instances] : cancel_funcs_) {
      for (auto& [instance, s] : instances) senders.push_back(std::move(s));
    }
    cancel_funcs_.clear();
    // plugins_info_ is cleared as well, so any plugin tick still under way fails to find its Info
    // and sends nothing.
    plugins_info_.clear();
  }
  // Senders are stopped outside mtx_, because their ticks take mtx_ in PluginReport.
  for (auto& s : senders) s->Stop();
  std::shared_ptr<Sender> client;
  {
    std::lock_guard lock(client_mu_);
    client = std::move(client_);
  }
  if (client) {
    client->Stop();
    log::Logger()->Debug("Stopping client telemetry service");
  }
}

void Service::StartForPlugin(const base::Context& ctx, int32_t pid, int64_t start_time_unix,
                             const std::string& plugin, const std::string& instance) {
  log::Logger()
      ->WithField("plugin-id", plugin)
      .WithField("instance-id", instance)
      .WithField("pid", pid)
      .Debug("Starting plugin telemetry service");
  {
    std::unique_lock lock(mtx_);
    // Info is stored before the sender starts, so the first tick finds it. A restart of the same
    // instance overwrites the pid and start time.
    plugins_info_[plugin][instance] = Info{.pid = pid, .start_time = start_time_unix};
  }
  auto sender =
      run(ctx, "start plugin telemetry sender", [this, plugin, instance](const base::Context& c) {
        auto report = PluginReport(c, plugin, instance);
        base::Status s = report ? Send(sender_, c, *report) : base::Status(report.error());
        if (!s) {
          log::Logger()
              ->WithField("plugin-id", plugin)
              .WithField("instance-id", instance)
              .WithField("error", s.error().Text())
              .Error("Failed to send plugin telemetry metrics");
        }
      });
  std::shared_ptr<Sender> previous;
  {
    std::unique_lock lock(mtx_);
    // exchange installs the new sender and hands back any earlier one for this instance, which is
    // stopped after the lock is released.
    previous = std::exchange(cancel_funcs_[plugin][instance], sender);
  }
  if (previous) previous->Stop();
}

void Service::StopForPlugin(const std::string& plugin, const std::string& instance) {
  std::shared_ptr<Sender> sender;
  {
    std::unique_lock lock(mtx_);
    // Empty inner maps are erased, so a plugin with no instances left has no entry.
    if (auto p = cancel_funcs_.find(plugin); p != cancel_funcs_.end()) {
      if (auto i = p->second.find(instance); i != p->second.end()) {
        sender = std::move(i->second);
        p->second.erase(i);
      }
      if (p->second.empty()) cancel_funcs_.erase(p);
    }
    if (auto p = plugins_info_.find(plugin); p != plugins_info_.end()) {
      p->second.erase(instance);
      if (p->second.empty()) plugins_info_.erase(p);
    }
  }
  if (sender) {
    sender->Stop();
    log::Logger()
        ->WithField("pluginID", plugin)
        .WithField("instanceID", instance)
        .Debug("Stopping plugin telemetry service");
  }
}

base::Result<Service::Collected> Service::collect(const base::Context& ctx, Info& info) {
  Collected c;
  std::lock_guard lock(*info.handle_mu);
  auto& handle = *info.handle;
  // A handle is made on first use, and made again when its pid differs from Info's, so a new
  // process starts a fresh CPU baseline. A failed Initialize fails the whole report.
  if (!handle || handle->pid() != info.pid) {
    ORVIX_ASSIGN_OR_RETURN(handle, provider_->Initialize(info.pid));
  }
  // A failed CPU or memory reading only leaves that figure unset in Collected and is logged at
  // debug level.
  if (auto cpu = provider_->CPUPercent(ctx, *handle)) {
    c.cpu = *cpu;
  } else {
    log::Logger()->WithError(cpu.error()).Debug("Failed to get CPU usage percentage");
  }
  if (auto mem = provider_->MemoryPercent(ctx, *handle)) {
    c.memory = *mem;
  } else {
    log::Logger()->WithError(mem.error()).Debug("Failed to get memory usage percentage");
  }
  // Uptime comes from the start time given at start: start 1000 and now 1060 give 60.
  c.uptime = UnixSeconds(ctx.clock().Now()) - info.start_time;
  return c;
}

NetworkStats Service::NetworkDelta(const NetworkStats& now) {
  std::lock_guard lock(client_mu_);
  NetworkStats delta;
  // An all-zero previous value counts as no reading. E.g. previous {1000, 400} and now {1500, 450}
  // give {500, 50}; with no previous reading, {0, 0} is returned.
  if (previous_network_ != NetworkStats{}) {
    // A total below the previous one means the counters started again: no difference to
    // report, and the new totals are the base from now on.
    delta.NetworkIn = now.NetworkIn >= previous_network_.NetworkIn
                          ? now.NetworkIn - previous_network_.NetworkIn
                          : 0;
    delta.NetworkOut = now.NetworkOut >= previous_network_.NetworkOut
                           ? now.NetworkOut - previous_network_.NetworkOut
                           : 0;
  }
  previous_network_ = now;
  return delta;
}

base::Result<otel::GaugeRequest> Service::AgentReport(const base::Context& ctx) {
  Info info;
  std::string work_dir, log_dir;
  {
    std::lock_guard lock(client_mu_);
    info = client_info_;
    work_dir = work_dir_;
    log_dir = log_dir_;
  }
  // The report stops here if collect fails, so disk and network are read only for a process with a
  // handle.
  ORVIX_ASSIGN_OR_RETURN(Collected c, collect(ctx, info));
  double disk = 0;
  if (auto d = provider_->DiskUsage(work_dir, log_dir)) {
    disk = *d;
  } else {
    log::Logger()->WithError(d.error()).Debug("Failed to get disk usage percentage");
  }
  NetworkStats net;
  if (auto n = provider_->GetNetworkStats(info.pid)) {
    net = NetworkDelta(*n);
  } else {
    log::Logger()->WithError(n.error()).Debug("Failed to get network IO counters");
  }

  const base::SysTime now = ctx.clock().Now();
  const otel::Attributes attrs = otel::AgentAttributes(identity_, now);
  otel::GaugeRequest req(kAgentScope);
  // CPU, memory, disk and traffic points are added only when nonzero, so a failed reading, left at
  // 0, adds no point. Uptime is always included.
  if (c.cpu != 0)
    req.AddDouble("zolt.orvix.agent.cpu", "The CPU usage of the agent", "%", c.cpu, attrs, now);
  req.AddInt("zolt.orvix.agent.uptime", "The CPU usage of the agent uptime", "seconds", c.uptime,
             attrs, now);
  if (c.memory != 0) {
    req.AddDouble("zolt.orvix.agent.memory", "The memory usage of the agent", "%", c.memory, attrs,
                  now);
  }
  if (disk != 0) {
    req.AddDouble("zolt.orvix.agent.diskUsage",
                  "The sending disk usage by the agent (binary directory, work directory, log "
                  "directory)",
                  "percentage", disk, attrs, now);
  }
  if (net.NetworkIn != 0 || net.NetworkOut != 0) {
    req.AddInt("zolt.orvix.agent.networkIn",
               "Average number of bytes received  in the last minute by the agent", "bytes",
               static_cast<int64_t>(net.NetworkIn), attrs, now);
    req.AddInt("zolt.orvix.agent.networkOut",
               "Average number of bytes sent in the last minute by the agent", "bytes",
               static_cast<int64_t>(net.NetworkOut), attrs, now);
  }
  // Checking the level first means req.Text() is built only when debug logging is on.
  if (log::Logger()->Enabled(log::Level::kDebug)) {
    log::Logger()->WithField("metric", req.Text()).Debug("Sending client metrics");
  }
  return req;
}

base::Result<otel::GaugeRequest> Service::PluginReport(const base::Context& ctx,
                                                       const std::string& plugin,
                                                       const std::string& instance) {
  Info info;
  {
    std::shared_lock lock(mtx_);
    auto p = plugins_info_.find(plugin);
    // Missing Info fails this report, e.g. after StopForPlugin removed it while a tick was under
    // way; the tick logs the error.
    if (p == plugins_info_.end() || !p->second.contains(instance)) {
      return base::Errorf("no plugin pid and timeStart found for plugin ID %s instance ID %s",
                          plugin, instance);
    }
    // Info is copied, so collect runs after the shared lock is released.
    info = p->second.at(instance);
  }
  ORVIX_ASSIGN_OR_RETURN(Collected c, collect(ctx, info));
  const base::SysTime now = ctx.clock().Now();
  // Plugin points carry their own attributes instead of AgentAttributes. The client id is "" when
  // no client_id function is set.
  const otel::Attributes attrs{
      {"qv.orvix.client.id", identity_.client_id ? identity_.client_id() : std::string()},
      {"qv.orvix.plugin.name", plugin},
      {"qv.orvix.plugin.instance-name", instance},
      {"host.name", identity_.hostname}};
  otel::GaugeRequest req(kPluginScope);
  // Unlike the agent report, plugin CPU and memory points are sent even when they are 0.
  req.AddDouble("zolt.orvix.plugin.cpu", "The CPU usage of the plugin", "%", c.cpu, attrs, now);
  req.AddInt("zolt.orvix.plugin.uptime", "The CPU usage of the agent uptime", "seconds", c.uptime,
             attrs, now);
  req.AddDouble("zolt.orvix.plugin.memory", "The memory usage of the agent", "%", c.memory, attrs,
                now);
  if (log::Logger()->Enabled(log::Level::kDebug)) {
    log::Logger()
        ->WithField("plugin-id", plugin)
        .WithField("instance-id", instance)
        .WithField("metric", req.Text())
        .Debug("Sending plugin metrics");
  }
  return req;
}

}  // namespace orvix::telemetry
