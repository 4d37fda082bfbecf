/*
 * Runs the periodic configuration pull for the agent and turns each stream into a config::Delta.
 * Start launches one background loop that waits on wake_cv_ for a trigger flag (set at start and
 * by TriggerConfigSynchronization) or a tick flag (set by a clock timer); each wake-up runs one
 * Pass, which fetches through GetConfigFromCluster and gives the delta to the handler. start_mu_
 * orders Start and Stop, and once Stop has run, Start does nothing. When the loop ends it signals
 * stopped_, which cancels any GetConfigFromCluster call still running or started later.
 */
#include "cfgsync/service.h"

#include <charconv>
#include <exception>
#include <utility>

#include "base/strings.h"
#include "log/logger.h"
#include "sched/task.h"

namespace orvix::cfgsync {
namespace {

// The pointer aims into md and is null when the name is absent.
const std::string* Find(const Metadata& md, const std::string& name) {
  auto it = md.find(name);
  return it == md.end() ? nullptr : &it->second;
}

}  // namespace

base::Result<config::Delta> DeltaFromMetadata(const Metadata& md) {
  config::Delta delta;
  const std::string* revision = Find(md, kRevisionHeader);
  if (revision == nullptr) {
    return base::Error(base::Sprintf("missing %s header", kRevisionHeader));
  }
  const char* end = revision->data() + revision->size();
  auto [ptr, ec] = std::from_chars(revision->data(), end, delta.Revision);
  // The whole text must be a decimal integer: "12x" or "" fails as invalid syntax, and a value
  // beyond int64 fails as out of range.
  if (revision->empty() || ec != std::errc() || ptr != end) {
    std::string cause =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return base::Error(base::Sprintf("strconv.ParseInt: parsing %q: %s", *revision, cause))
        .Wrap("parse configuration revision");
  }
  const std::string* hash = Find(md, kRevisionHashHeader);
  if (hash == nullptr) {
    return base::Error(base::Sprintf("missing %s header", kRevisionHashHeader));
  }
  delta.RevisionHash = *hash;
  // The header's presence alone marks a full delta, whatever its value.
  delta.IsFull = Find(md, kFullHeader) != nullptr;
  return delta;
}

Service::Service(std::shared_ptr<ConfigurationClient> conn) : conn_(std::move(conn)) {}

// Stop joins the loop thread, whose lambda uses this, before members are destroyed.
Service::~Service() { Stop(); }

void Service::Start(const base::Context& parent, base::Duration interval, DeltaHandler handler) {
  std::lock_guard lock(start_mu_);
  if (stop_called_) {
    log::Logger()->Info(
        "Not starting the configuration service because the Orvix Client is during stop process");
    return;
  }
  // A second Start while the loop runs is ignored.
  if (loop_.joinable()) return;
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  log::Logger()
      ->WithField("interval", base::FormatDuration(interval))
      .Debug("Orvix configuration service started");
  {
    std::lock_guard wake(wake_mu_);
    triggered_ = true;  // the first fetch happens at once
  }
  loop_ = sched::Run(
      [this, ctx, interval, handler = std::move(handler)] {
        base::Clock& clock = ctx.clock();
        // Ticks follow this schedule rather than the end of each fetch, so the period does not
        // drift.
        base::SteadyTime next_tick = clock.SteadyNow() + interval;
        std::unique_ptr<base::Timer> ticker;
        // Without a positive interval only triggers fetch; advancing by it would never end.
        const bool ticking = interval > base::Duration::zero();
        auto arm = [&] {
          if (!ticking) return;
          // The callback only sets a flag and wakes the loop; the fetch runs on the loop thread.
          ticker = clock.AfterFunc(next_tick - clock.SteadyNow(), [this] {
            std::lock_guard wake(wake_mu_);
            ticked_ = true;
            wake_cv_.notify_all();
          });
        };
        arm();
        int64_t last_revision = 0;
        while (true) {
          bool go_on = true;
          bool tick = false;
          try {
            {
              std::unique_lock wake(wake_mu_);
              // The wait also ends when the context's token is cancelled; a trigger is served
              // before a tick, and a tick still set is handled on the next round.
              wake_cv_.wait(wake, ctx.token(), [&] { return triggered_ || ticked_; });
              if (ctx.Done()) {
                go_on = false;
              } else if (triggered_) {
                triggered_ = false;
              } else {
                ticked_ = false;
                tick = true;
              }
            }
            if (tick && ticking) {
              // Ticks missed while a fetch ran are dropped, as a ticker does.
              const base::SteadyTime now = clock.SteadyNow();
              // Example: interval 10s, next tick due at 10, fetch ends at 35: the schedule steps
              // through 20 and 30 to 40, and only 40 is armed.
              do next_tick += interval;
              while (next_tick <= now);
              arm();
            }
            // Pass returns false only when a fetch failed after the context was cancelled.
            if (go_on) go_on = Pass(ctx, last_revision, handler);
          } catch (const std::exception& e) {
            log::Logger()->Warn(
                base::Sprintf("Recovery from panic in config service: %s", e.what()));
          } catch (...) {
            log::Logger()->Warn("Recovery from panic in config service: unknown exception");
          }
          if (!go_on) break;
        }
        stopped_.request_stop();
        log::Logger()->Debug("Orvix configuration service stopped");
        // The timer is dropped while the loop's captures are still alive.
        ticker.reset();
      },
      {sched::WithFuncName("config service")});
}

bool Service::Pass(const base::Context& ctx, int64_t& last_revision, const DeltaHandler& handler) {
  // The instance id is empty, and last_revision starts at 0 for the first fetch.
  auto delta = GetConfigFromCluster(ctx, base::AgentComponentID(), "", last_revision);
  if (!delta) {
    log::Logger()->WithError(delta.error()).Error("Failed to get client configuration");
    return !ctx.Done();
  }
  handler(ctx, *delta);
  // The revision advances only after the handler returns; after a failure the next wake asks for
  // the same revision again.
  last_revision = delta->Revision;
  return true;
}

void Service::Stop() {
  std::lock_guard lock(start_mu_);
  stop_called_ = true;
  if (!loop_.joinable()) return;
  // Cancelling wakes the wait through the context's token before the join.
  cancel_();
  loop_.join();
  log::Logger()->Debug("Configuration service closed");
}

void Service::TriggerConfigSynchronization() {
  std::lock_guard wake(wake_mu_);
  triggered_ = true;
  wake_cv_.notify_all();
}

base::Result<config::Delta> Service::GetConfigFromCluster(const base::Context& parent,
                                                          const base::ComponentID& component,
                                                          const std::string& instance_id,
                                                          int64_t revision) {
  // Cancelled with the caller's context or as soon as the loop has stopped.
  auto [ctx, cancel] = base::WithCancel(parent);
  // If the loop has already stopped, the callback cancels at once.
  std::stop_callback on_loop_end(stopped_.get_token(), cancel);
  // Releases the derived context on every return path.
  base::CancelOnExit release(cancel);

  const bool own = component == base::AgentComponentID();
  auto entry = log::Logger()->WithField("revision", revision);
  if (own) {
    entry.Debug("Getting Orvix Client config from cluster");
  } else {
    entry.WithField("plugin_id", component.str()).Debug("Getting plugin config from cluster");
  }

  auto stream = conn_->SyncConfiguration(ctx, revision, component.str(), instance_id);
  if (!stream) return stream.error().Wrap("get configuration");
  // Header comes first; the metadata is parsed only after every record has been read.
  auto md = (*stream)->Header();
  if (!md) return md.error().Wrap("get metadata");
  std::vector<config::Record> records;
  while (true) {
    auto rec = (*stream)->Next();
    if (!rec) return rec.error().Wrap("receive configuration");
    // An empty optional marks the end of the stream.
    if (!*rec) break;
    records.push_back(std::move(**rec));
  }
  auto delta = DeltaFromMetadata(*md);
  if (!delta) return delta.error().Wrap("create config delta");
  delta->Records = std::move(records);
  return delta;
}

}  // namespace orvix::cfgsync
