/*
 * Keeps one long-polling reader per plugin that has healthy instances, plus one for the agent
 * itself, and rebuilds that set each time a trigger arrives. Poller::Start launches three tasks:
 * one sends a single initial trigger, one turns each plugin-change notification into a trigger,
 * and the poller task runs update for each trigger. Each PluginPoller shares its broker between
 * two tasks. One streams messages from the client into the broker, and the other takes them out,
 * reassembles chunks, acknowledges them and hands them to the handler. The record of handled
 * messages belongs to Poller, so it survives when a plugin poller is replaced.
 */
#include "mailbox/poller.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "log/logger.h"
#include "sched/retry.h"
#include "sched/task.h"
#include "vellum/headers.h"

namespace orvix::mailbox {
namespace {

// Well-known gRPC status codes. The retry policy treats both as final, so the plugin's polling
// task ends instead of retrying.
constexpr int kGrpcInvalidArgument = 3;
constexpr int kGrpcNotFound = 5;

// A poll that found no messages or was canceled is a normal end of one long poll, not a failure.
// It is never retried, and the polling task just pauses and polls again.
bool IsPollEnd(const base::Error& err) {
  return err.Is(ErrNoMessages()) || err.Is(ErrLongPollingCanceled());
}

}  // namespace

// The stream and the reading task of one plugin.
class PluginPoller {
 public:
  // Derives its own context from the Poller's, so cancelling the Poller ends every plugin poller,
  // while Stop can end just this one.
  PluginPoller(const base::Context& parent, std::shared_ptr<Client> client,
               const base::ComponentID& plugin, const std::vector<base::InstanceID>& instances,
               Handler& handler, HandledMessages& handled, size_t max_partial_bytes)
      : client_(std::move(client)),
        broker_(plugin, instances),
        cache_(max_partial_bytes),
        handler_(handler),
        handled_(handled) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }
  // Destroying a plugin poller cancels and joins both its tasks, which is what erasing it from the
  // Poller's map relies on.
  ~PluginPoller() { Stop(); }

  InstancesMessagesBroker& broker() { return broker_; }

  // Both tasks share broker_. The polling task pushes streamed messages into it through the
  // client, and the reading task takes them out with Next.
  void Run() {
    getMessages_ = sched::Run([this] { getMessagesTask(); },
                              {sched::WithFuncName("pluginPoller.Run/getMessages")});
    readMessages_ = sched::Run([this] { readMessagesTask(); },
                               {sched::WithFuncName("pluginPoller.Run/readMessages")});
  }

  // Cancel comes before the joins, or the blocked tasks would never return. A second call finds
  // the threads no longer joinable and only cancels again.
  void Stop() {
    if (cancel_) cancel_();
    if (getMessages_.joinable()) getMessages_.join();
    if (readMessages_.joinable()) readMessages_.join();
  }

 private:
  log::Entry Log() const { return log::Logger()->WithField("plugin_id", broker_.PluginID().str()); }

  base::Status getMessages() {
    // Delays start at 100 ms, grow exponentially and are capped at 10 minutes. Each retried
    // failure is logged as Failed to GetMessages.
    sched::RetryPolicy policy{
        .attempts = 0,
        .delay = std::chrono::milliseconds(100),
        .exponential = true,
        .max_delay = std::chrono::minutes(10),
        .retry_if =
            [](const base::Error& err) {
              // Poll ends go back to the caller without a retry, as do NotFound and
              // InvalidArgument. Any other error, such as Unavailable, is retried.
              if (IsPollEnd(err)) return false;
              auto code = err.RpcCode();
              return code != kGrpcNotFound && code != kGrpcInvalidArgument;
            },
        .on_retry =
            [this](uint32_t attempt, const base::Error& err, base::Duration) {
              Log().WithField("attempt", attempt).WithError(err).Error("Failed to GetMessages");
            },
    };
    return sched::Retry(ctx_, policy,
                        [this](uint32_t) { return client_->GetMessages(ctx_, broker_); });
  }

  // After a success or a normal poll end it sleeps kPollPause and polls again, so the next poll
  // reports what was acknowledged meanwhile. Any other outcome ends polling for this plugin until
  // the poller is replaced. The Done check keeps a cancellation from being logged as a failure.
  void getMessagesTask() {
    Log().Debug("Poller started");
    while (!ctx_.Done()) {
      base::Status outcome = getMessages();
      if (outcome.ok() || IsPollEnd(outcome.error()) || ctx_.Done()) {
        ctx_.Sleep(kPollPause);
        continue;
      }
      Log().WithError(outcome.error()).Error("Poller failure");
      break;
    }
    Log().Debug("Poller done");
  }

  void readMessagesTask() {
    Log().Debug("Poller waiting for messages");
    while (true) {
      std::optional<Message> msg = broker_.Next(ctx_);
      // A message taken as the poller ends is left to the mailbox, which sends it again.
      if (!msg || ctx_.Done()) break;
      classify(std::move(*msg));
    }
    Log().Debug("Poller no longer waiting for messages");
  }

  // Example: chunks BEGIN, CONTINUE and CONTINUE+END with one ID all go to the cache, and only the
  // last one pops the reassembled message. A BEGIN+END message skips the cache entirely.
  void classify(Message msg) {
    const bool begin = msg.Has(MessageStatus::kBegin);
    const bool cont = msg.Has(MessageStatus::kContinue);
    const bool end = msg.Has(MessageStatus::kEnd);
    if (begin && end) return process(std::move(msg));
    if (!begin && !cont) return;  // END alone or no status: nothing to put together
    // Copied before msg is moved into the cache, since the log lines and Pop still need them.
    const uint64_t id = msg.ID;
    const base::InstanceID instance = msg.InstanceID;
    switch (cache_.Add(std::move(msg))) {
      case MessagesCache::AddResult::kNoBegin:
        Log()
            .WithField("instance_id", instance.str())
            .WithField("message_id", id)
            .Warn("Dropped a chunk of a mailbox message whose beginning was not received");
        return;
      case MessagesCache::AddResult::kTooLarge:
        Log()
            .WithField("instance_id", instance.str())
            .WithField("message_id", id)
            .Warn("Dropped a mailbox message too large to put together");
        return;
      case MessagesCache::AddResult::kStored:
        break;
    }
    // Only a chunk carrying both CONTINUE and END completes a message. Dropped chunks and
    // incomplete messages are never acknowledged.
    if (cont && end) {
      if (auto whole = cache_.Pop(instance, id)) process(std::move(*whole));
    }
  }

  // A payload that is not Vellum returns before the acknowledgement. The next poll then still
  // reports the previous ID, and the mailbox can send the message again.
  void process(Message msg) {
    auto parsed = vellum::Parse(std::move(msg.Payload));
    if (!parsed) {
      Log().WithError(parsed.error()).Error("Failed to convert Sluice message to Vellum");
      Log().WithError(parsed.error()).Error("Failed to convert message to Vellum");
      return;
    }
    // The payload is no longer needed once parsed, and clearing it keeps the bytes out of what is
    // passed to Acknowledge.
    msg.Payload.clear();
    // handled_ is shared by all plugin pollers and outlives them, so a message resent after its
    // poller was replaced is still recognised. The message is acknowledged either way, so the
    // mailbox stops resending it.
    const bool again = handled_.CheckAndAdd(broker_.PluginID(), msg.InstanceID, msg.ID);
    broker_.Acknowledge(msg, true);
    if (again) {
      Log()
          .WithField("instance_id", msg.InstanceID.str())
          .WithField("message_id", msg.ID)
          .Debug("Mailbox message received again, acknowledged without handling it twice");
      return;
    }
    // Reached only after acknowledging, so a message with no content type counts as received and
    // is then dropped.
    auto content_type = parsed->Headers.GetValue(vellum::kContentType);
    if (!content_type) {
      Log().Warn(base::Sprintf("Message from mailbox discarded because of missing %v header",
                               vellum::kContentType));
      return;
    }
    if (*content_type == vellum::kRestartPluginInstances &&
        msg.PluginID == base::AgentComponentID()) {
      // The restart ends this process before the next poll would report the message: the
      // mailbox must have it as received now, or the restarted agent gets it again.
      if (auto s = client_->Confirm(ctx_, base::AgentComponentID(), base::InstanceID(), msg.ID);
          !s) {
        // A failed confirmation is only logged, and the handler still runs.
        Log().WithError(s.error()).Warn(
            "failed send the acknowlage to mailbox  to restart orvixclien");
      }
    }
    if (auto s = handler_.HandleMessage(ctx_, *parsed, msg.PluginID, msg.InstanceID); !s) {
      Log()
          .WithField("instance_id", msg.InstanceID.str())
          .WithError(s.error())
          .Error("Failed to handle message");
    }
  }

  std::shared_ptr<Client> client_;
  InstancesMessagesBroker broker_;
  MessagesCache cache_;  // used by the reading task only
  // handler_ and handled_ refer into the Poller's own members, and the Poller outlives every
  // plugin poller it holds.
  Handler& handler_;
  HandledMessages& handled_;
  // Replaced in the constructor by a cancellable child of the Poller's context.
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::jthread getMessages_;
  std::jthread readMessages_;
};

Poller::Poller(std::shared_ptr<Client> client, HealthyInstancesGetter& plugins,
               ConnectedPluginsNotifier& connectedPluginsChanged, Handler& handler,
               size_t max_partial_bytes)
    : client_(std::move(client)),
      plugins_(plugins),
      connectedPluginsChanged_(connectedPluginsChanged),
      handler_(handler),
      max_partial_bytes_(max_partial_bytes) {}

// Unlike Stop it does not check started_. Before Start, cancel_ is empty and no thread is
// joinable, so nothing happens.
Poller::~Poller() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
  for (auto* t : {&initialTrigger_, &trigger_, &poller_}) {
    if (t->joinable()) t->join();
  }
}

// started_ is never reset, so a Poller that has been stopped cannot be started again.
void Poller::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
  // The first update must not wait for a plugin change, so one trigger is sent at once. It yields
  // the agent's own poller even with no plugins.
  initialTrigger_ = sched::Run(
      [this] {
        if (triggers_.Send(true, ctx_.token()))
          log::Logger()->Debug("Initial mailbox poller trigger");
      },
      {sched::WithFuncName("initial poller trigger")});
  // Each notification of changed plugins becomes one trigger. A null queue leaves only the initial
  // trigger, and a failed Send ends the task.
  trigger_ = sched::Run(
      [this] {
        auto changes = connectedPluginsChanged_.Notify();
        if (changes == nullptr) return;
        while (changes->Receive(ctx_.token())) {
          log::Logger()->Debug("Plugins changed, triggering mailbox poller");
          if (!triggers_.Send(true, ctx_.token())) return;
        }
      },
      {sched::WithFuncName("poller trigger")});
  poller_ = sched::Run([this] { pollerTask(); }, {sched::WithFuncName("poller")});
}

void Poller::Stop() {
  std::lock_guard lock(mu_);
  if (!started_) {
    log::Logger()->Debug("Mailbox poller not yet started, stop is a no-op");
    return;
  }
  // Cancelling first releases the tasks waiting on triggers_ or on the change queue, so the joins
  // return.
  cancel_();
  for (auto* t : {&initialTrigger_, &trigger_, &poller_}) {
    if (t->joinable()) t->join();
  }
}

void Poller::pollerTask() {
  // Receive fails once ctx_ is cancelled, which ends the loop. Each trigger runs one full update.
  while (triggers_.Receive(ctx_.token())) {
    if (ctx_.Done()) break;
    update();
  }
  // Every plugin poller runs under this context and ends with it; wait for them.
  pluginPollers_.clear();
  log::Logger()->Debug("Mailbox messages poller ended");
}

// The agent is always added with the empty instance ID, so it has a poller whether or not any
// plugin is healthy. The result is also logged as JSON mapping each plugin to its instance IDs.
void Poller::update() {
  HealthyInstancesMap healthy = plugins_.HealthyInstances();
  healthy[base::AgentComponentID()] = {base::InstanceID()};
  nlohmann::json shown = nlohmann::json::object();
  for (const auto& [plugin, instances] : healthy) {
    auto& list = shown[plugin.str()] = nlohmann::json::array();
    for (const auto& i : instances) list.push_back(i.str());
  }
  log::Logger()->WithField("healthy-instances", shown).Debug("Plugins changed");

  // A poller survives only if its plugin is still healthy with the same set of instances. For
  // example, {a,b} to {b,a} keeps it, {a} to {a,b} stops it for the number, and {a,b} to {a,c}
  // stops it for the value.
  for (auto it = pluginPollers_.begin(); it != pluginPollers_.end();) {
    const char* reason = nullptr;
    auto found = healthy.find(it->first);
    if (found == healthy.end()) {
      reason = "Plugin poller stop: plugin down";
    } else {
      std::vector<base::InstanceID> have = it->second->broker().InstancesIDs();
      std::set<base::InstanceID> want(found->second.begin(), found->second.end());
      if (found->second.size() != have.size()) {
        reason = "Plugin poller stop: instances changed (number)";
      } else if (want != std::set<base::InstanceID>(have.begin(), have.end())) {
        reason = "Plugin poller stop: instances changed (value)";
      }
    }
    if (reason == nullptr) {
      ++it;
      continue;
    }
    log::Logger()->WithField("plugin_id", it->first.str()).Debug(reason);
    // Stop joins both tasks before the erase, so an old and a new poller of one plugin never run
    // together.
    it->second->Stop();
    it = pluginPollers_.erase(it);
  }
  // Plugins whose poller was just stopped get a fresh one here, whose broker starts every instance
  // at ID 0.
  for (const auto& [plugin, instances] : healthy) {
    if (pluginPollers_.contains(plugin)) continue;
    auto poller = std::make_unique<PluginPoller>(ctx_, client_, plugin, instances, handler_,
                                                 handled_, max_partial_bytes_);
    poller->Run();
    pluginPollers_.emplace(plugin, std::move(poller));
  }
}

}  // namespace orvix::mailbox
