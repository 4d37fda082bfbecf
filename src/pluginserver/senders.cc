/*
 * Delivers agent messages to plugin instances over their message streams, with one sender per
 * (plugin, instance) key. Open activates a stream, or parks it as the successor when the instance
 * already has an active one. Deliver retries attempt, which checks the instance's state and then
 * either hands the message straight to the stream or queues a Delivery. The queued caller sleeps
 * until the pump takes it, the sender closes, the caller gives up or the attempt times out.
 * WriteDone drives the pump, and every state change is decided under mu_ and collected into
 * Actions, which Run performs after the lock is released.
 */
#include "pluginserver/senders.h"

#include <grpcpp/support/status_code_enum.h>

#include <algorithm>
#include <stop_token>

#include "base/strings.h"
#include "sched/retry.h"
#include "vellum/headers.h"
#include "vellum/translate.h"

namespace orvix::pluginserver {

// Translates once, so every sender the message goes to shares the same response. shutdown_request
// is set only when the content-type header exists; otherwise the header's error is kept, and admit
// returns it in Stopping state.
std::shared_ptr<const Outgoing> Outgoing::From(const vellum::VellumMessage& msg) {
  auto out = std::make_shared<Outgoing>();
  *out->response.mutable_message() = vellum::TranslateVellumToMsg(msg.Headers, msg.Message.view());
  // Computed before the message is shared, so that concurrent writes only read it.
  out->bytes = out->response.ByteSizeLong();
  if (auto ct = msg.Headers.GetValue(vellum::kContentType)) {
    out->shutdown_request = *ct == vellum::kPluginShutdownRequest;
  } else {
    out->content_type_error = ct.error();
  }
  // Only the debug lines show them: built per message, they cost more than the delivery.
  if (log::Logger()->Enabled(log::Level::kDebug)) {
    out->headers = nlohmann::json(msg.Headers.GetAllHeadersAsMap());
  }
  return out;
}

// One delivery waiting in an instance's FIFO.
struct Senders::Delivery {
  std::shared_ptr<const Outgoing> out;
  std::stop_source wake;  // taken, closing, or the caller gave up
  // Set under mu_ by pumpLocked before the wake, so attempt can tell a taken delivery from a
  // timeout or a closed sender.
  bool taken = false;
};

// The sender of one instance: its FIFO and the stream that writes it.
struct Senders::Sender {
  Key key;
  StreamWriter* writer = nullptr;
  log::Entry log{log::Logger()};
  // Deliveries whose callers are blocked in attempt; bytes is the sum of their sizes, checked
  // against max_waiting_bytes.
  std::deque<std::shared_ptr<Delivery>> queue;
  size_t bytes = 0;
  bool closing = false;
  bool full = false;     // said "not taking its messages", not yet drained
  bool writing = false;  // a write is outstanding
  // Owns the response that the pending Write points at, keeping it alive until WriteDone resets
  // it.
  std::shared_ptr<const Outgoing> in_flight;
  // Taken by the stream behind the outstanding write; empty while none is outstanding.
  std::deque<std::shared_ptr<const Outgoing>> taken;
  // Sum of the sizes in taken, kept within stream_backlog_bytes by roomLocked.
  size_t taken_bytes = 0;
};

// What the senders know of one stream.
struct Senders::Stream {
  Key key;
  log::Entry log{log::Logger()};
  // kWaiting means parked behind the instance's active stream, kActive means it owns the slot's
  // sender, and kFinishing means it has ended but its Finish waits for the outstanding write.
  enum class Phase { kWaiting, kActive, kFinishing } phase = Phase::kWaiting;
  std::shared_ptr<Sender> sender;  // while active, and while its last write completes
};

Senders::Senders(InstanceChecker& instances, Limits limits)
    : instances_(instances), limits_(limits) {}

Senders::~Senders() = default;

// Performs what a locked section decided, with mu_ no longer held: at most one write, then each
// Finish, then a change signal. Resetting a makes a second Run do nothing.
void Senders::Run(Actions& a) {
  if (a.write_to != nullptr) a.write_to->Write(a.write);
  for (StreamWriter* w : a.finish) w->Finish();
  if (a.changed) changes_->TrySend(true);
  a = {};
}

base::Status Senders::Open(const Key& key, StreamWriter* writer, log::Entry log) {
  Actions a;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return base::Error::Rpc(static_cast<int>(grpc::StatusCode::UNAVAILABLE),
                              "the plugin server is stopping");
    }
    // slots_[key] creates the slot on first use.
    Slot& slot = slots_[key];
    // One active and one waiting stream per instance; a third is refused with RESOURCE_EXHAUSTED,
    // and nothing is recorded for it.
    if (slot.active != nullptr && slot.waiting != nullptr) {
      auto err = base::Error::Rpc(
          static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED),
          base::Sprintf("cannot initialize sender for plugin instance because plugin instance "
                        "with id %q already exists",
                        key.second.str()));
      log.WithError(err).Warn("Error while initializing sender for plugin");
      return err;
    }
    Stream& st = streams_[writer];
    st.key = key;
    st.log = std::move(log);
    if (slot.active == nullptr) {
      activateLocked(slot, writer, a);
    } else {
      // Takes over once the current stream of the instance has ended.
      slot.waiting = writer;
      st.log.Debug("Waiting for the previous message stream of the plugin instance to end");
    }
  }
  Run(a);
  return {};
}

// The new sender copies the stream's key, writer and log. Slot, stream and sender entry all point
// at it, and a.changed makes Run signal changes_.
void Senders::activateLocked(Slot& slot, StreamWriter* writer, Actions& a) {
  Stream& st = streams_[writer];
  auto sender = std::make_shared<Sender>();
  sender->key = st.key;
  sender->writer = writer;
  sender->log = st.log;
  slot.active = writer;
  slot.sender = sender;
  st.sender = sender;
  st.phase = Stream::Phase::kActive;
  a.changed = true;
}

// Finish is not called while a write is outstanding; the stream is marked kFinishing instead, and
// WriteDone finishes it when the write completes. A second call for a stream that is already
// finishing is ignored.
void Senders::finishLocked(StreamWriter* writer, Actions& a) {
  auto it = streams_.find(writer);
  if (it == streams_.end() || it->second.phase == Stream::Phase::kFinishing) return;
  if (it->second.sender && it->second.sender->writing) {
    // Finished once the write completes.
    it->second.phase = Stream::Phase::kFinishing;
    return;
  }
  streams_.erase(it);
  a.finish.push_back(writer);
}

// With stream A active and B waiting, A's queued callers are woken to fail, A's backlog is
// dropped, A is finished, and B gets a fresh, empty sender. With no B, the slot is erased.
void Senders::terminateLocked(const Key& key, Actions& a) {
  auto it = slots_.find(key);
  if (it == slots_.end() || !it->second.sender) return;
  Slot& slot = it->second;
  // Moving the sender out leaves slot.sender empty, so lookups by key stop finding the closed
  // sender while blocked callers still hold it.
  std::shared_ptr<Sender> s = std::move(slot.sender);
  s->closing = true;
  // Waiting deliveries fail now; their retries find the next stream, if one comes.
  for (auto& d : s->queue) d->wake.request_stop();
  s->queue.clear();
  s->bytes = 0;
  s->taken.clear();  // lost with the stream, as the message being written
  s->taken_bytes = 0;
  StreamWriter* writer = slot.active;
  slot.active = nullptr;
  finishLocked(writer, a);
  a.changed = true;
  if (slot.waiting != nullptr) {
    StreamWriter* next = slot.waiting;
    slot.waiting = nullptr;
    activateLocked(slot, next, a);
    streams_[next].log.Debug("The waiting message stream of the plugin instance takes over");
  } else {
    slots_.erase(it);
  }
}

// With stream_backlog 4 and stream_backlog_bytes 1000: with no write outstanding there is always
// room. With a write outstanding and an empty backlog, there is room at any message size. With two
// messages taken that total 900 bytes, a 200-byte message has no room, because 900 + 200 > 1000.
bool Senders::roomLocked(const Sender& s, const Outgoing& out) const {
  if (!s.writing) return true;
  if (s.taken.empty()) return limits_.stream_backlog > 0;
  return s.taken.size() < limits_.stream_backlog &&
         s.taken_bytes + out.bytes <= limits_.stream_backlog_bytes;
}

// While a write is outstanding the message joins the backlog; otherwise it becomes in_flight, and
// Run writes it once mu_ is released.
void Senders::takeLocked(Sender& s, std::shared_ptr<const Outgoing> out, Actions& a) {
  if (log::Logger()->Enabled(log::Level::kDebug)) {
    s.log.WithField("message_headers", out->headers).Debug("Sending message to plugin");
  }
  if (s.writing) {
    s.taken_bytes += out->bytes;
    s.taken.push_back(std::move(out));
    return;
  }
  s.writing = true;
  s.in_flight = std::move(out);
  a.write_to = s.writer;
  a.write = &s.in_flight->response;
}

void Senders::pumpLocked(Sender& s, Actions& a) {
  if (s.closing) return;
  if (!s.writing && !s.taken.empty()) {
    // The next write starts here, on the thread that reported the last one done.
    std::shared_ptr<const Outgoing> next = std::move(s.taken.front());
    s.taken.pop_front();
    s.taken_bytes -= next->bytes;
    s.writing = true;
    s.in_flight = std::move(next);
    a.write_to = s.writer;
    a.write = &s.in_flight->response;
  }
  // Every waiting delivery the stream has room for is done at once, not one per write.
  while (!s.queue.empty() && roomLocked(s, *s.queue.front()->out)) {
    std::shared_ptr<Delivery> d = std::move(s.queue.front());
    s.queue.pop_front();
    s.bytes -= d->out->bytes;
    // Set before the wake, so attempt, once it holds mu_, sees the delivery as taken and reports
    // success.
    d->taken = true;
    d->wake.request_stop();
    takeLocked(s, d->out, a);
  }
  if (s.full && s.queue.empty()) {
    s.full = false;
    s.log.Info("Plugin instance is taking its messages again");
  }
}

// The in-flight message is released first. After that, a finishing stream is finished, a failed
// write closes the instance's sender and promotes any waiting stream, and a successful write pumps
// the next one.
void Senders::WriteDone(StreamWriter* writer, bool ok) {
  Actions a;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(writer);
    // Waiting streams have no sender and never write, so a report for one is ignored, as is a
    // report for a stream already erased.
    if (it == streams_.end() || !it->second.sender) return;
    Stream& st = it->second;
    std::shared_ptr<Sender> s = st.sender;
    s->writing = false;
    s->in_flight.reset();
    if (st.phase == Stream::Phase::kFinishing) {
      streams_.erase(it);
      a.finish.push_back(writer);
    } else if (!ok) {
      st.log.Warn("Error sending message to plugin");
      terminateLocked(st.key, a);
    } else {
      st.log.Debug("Message sent to plugin");
      pumpLocked(*s, a);
    }
  }
  Run(a);
}

void Senders::Cancelled(StreamWriter* writer) {
  Actions a;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(writer);
    if (it == streams_.end()) return;
    const Key key = it->second.key;
    // A finishing stream is left alone here, because WriteDone finishes it.
    if (it->second.phase == Stream::Phase::kActive) {
      terminateLocked(key, a);
    } else if (it->second.phase == Stream::Phase::kWaiting) {
      // A cancelled waiting stream only gives up its place; the slot goes too when no active
      // stream holds it.
      if (auto s = slots_.find(key); s != slots_.end() && s->second.waiting == writer) {
        s->second.waiting = nullptr;
        if (s->second.active == nullptr) slots_.erase(s);
      }
      finishLocked(writer, a);
    }
  }
  Run(a);
}

void Senders::Terminate(const Key& key) {
  Actions a;
  {
    std::lock_guard lock(mu_);
    terminateLocked(key, a);
  }
  Run(a);
}

// stopping_ is set first so that no later Open succeeds. Each waiting stream is finished before
// its key is terminated, so terminateLocked has nothing to promote. Keys are copied because
// terminateLocked erases slots.
void Senders::Stop() {
  Actions a;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    std::vector<Key> keys;
    for (const auto& [key, slot] : slots_) keys.push_back(key);
    for (const Key& key : keys) {
      auto it = slots_.find(key);
      if (it == slots_.end()) continue;
      if (StreamWriter* waiting = it->second.waiting) {
        it->second.waiting = nullptr;
        finishLocked(waiting, a);
      }
      terminateLocked(key, a);
    }
  }
  Run(a);
  // Drains the pending change signals, including those raised by the streams just closed.
  while (changes_->TryReceive()) {
  }
}

// The delivery may already be gone, because terminateLocked clears the whole queue.
void Senders::withdrawLocked(Sender& s, const std::shared_ptr<Delivery>& d) {
  auto it = std::find(s.queue.begin(), s.queue.end(), d);
  if (it == s.queue.end()) return;
  s.bytes -= d->out->bytes;
  s.queue.erase(it);
  // A closing sender never logs that it is taking messages again.
  if (s.full && s.queue.empty() && !s.closing) {
    s.full = false;
    s.log.Info("Plugin instance is taking its messages again");
  }
}

// A stopping instance accepts only shutdown requests, and a message with no content type fails
// with the header's error. Any state other than Running or Stopping is refused, and errors from
// GetState are returned unchanged.
base::Status Senders::admit(const Outgoing& out, const Key& key) {
  const auto& [plugin, instance] = key;
  ORVIX_ASSIGN_OR_RETURN(std::string state, instances_.GetState(plugin, instance));
  if (state == "Stopping") {
    if (out.content_type_error) return *out.content_type_error;
    if (!out.shutdown_request) {
      return base::Error(
          "only shutdown request messages can be sent to the plugin in stopping state");
    }
  } else if (state != "Running") {
    return base::Errorf(
        "cannot send message to instance %q of the plugin %q because it is not in healthy state",
        instance.str(), plugin.str());
  }
  return {};
}

// Non-blocking path: true only when the message went straight to the stream. False means nothing
// was queued or written.
bool Senders::TryTake(const base::Context& ctx, const std::shared_ptr<const Outgoing>& out,
                      const Key& key) {
  // A delivery's debug lines are Deliver's.
  if (ctx.Done() || log::Logger()->Enabled(log::Level::kDebug)) return false;
  if (!admit(*out, key)) return false;
  Actions a;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || !it->second.sender) return false;
    Sender& s = *it->second.sender;
    // A non-empty queue means earlier callers are waiting, and taking this message now would
    // overtake them.
    if (s.closing || !s.queue.empty() || !roomLocked(s, *out)) return false;
    takeLocked(s, out, a);
  }
  Run(a);
  return true;
}

base::Status Senders::attempt(const base::Context& ctx, const std::shared_ptr<const Outgoing>& out,
                              const Key& key) {
  const auto& [plugin, instance] = key;
  ORVIX_RETURN_IF_ERROR(admit(*out, key));

  std::shared_ptr<Delivery> d;
  std::shared_ptr<Sender> sender;
  Actions a;
  {
    std::unique_lock lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || !it->second.sender) {
      return base::Errorf(
          "cannot send message to instance %q of the plugin %q because it is not connected",
          instance.str(), plugin.str());
    }
    if (ctx.Done()) return ctx.Err();
    sender = it->second.sender;
    Sender& s = *sender;
    // Shutdown requests bypass both limits. The byte limit applies only when others are already
    // queued, so a single message larger than max_waiting_bytes still enters an empty queue.
    if (!out->shutdown_request &&
        (s.queue.size() >= limits_.max_waiting ||
         (!s.queue.empty() && s.bytes + out->bytes > limits_.max_waiting_bytes))) {
      if (!s.full) {
        s.full = true;
        s.log.WithField("waiting", s.queue.size())
            .WithField("waiting_bytes", s.bytes)
            .Warn("Plugin instance is not taking its messages");
      }
      // Unretried: waiting longer would only hold the sender longer.
      return base::Error::Unrecoverable(
          base::Error::Rpc(static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED),
                           base::Sprintf("too many messages waiting for instance %q of plugin %q",
                                         instance.str(), plugin.str())));
    }
    if (s.queue.empty() && !s.closing && roomLocked(s, *out)) {
      takeLocked(s, out, a);
      lock.unlock();
      Run(a);
      return {};
    }
    // The delivery is queued and the pump runs at once, taking it if there is room by now.
    d = std::make_shared<Delivery>();
    d->out = out;
    s.queue.push_back(d);
    s.bytes += out->bytes;
    pumpLocked(s, a);
  }
  Run(a);

  {
    // The sleep ends at attempt_timeout or when wake is stopped: by the pump taking the delivery,
    // by terminateLocked, or by the context's cancellation through this callback.
    std::stop_callback gave_up(ctx.token(), [&d] { d->wake.request_stop(); });
    ctx.clock().SleepFor(limits_.attempt_timeout, d->wake.get_token());
  }
  // The outcome is judged under mu_, so it cannot race pumpLocked; a delivery taken just as the
  // timer ran out still counts as sent.
  std::lock_guard lock(mu_);
  if (d->taken) return {};
  withdrawLocked(*sender, d);
  if (sender->closing) {
    return base::Errorf(
        "cannot send message to plugin: %q because the connection is being closed now",
        plugin.str());
  }
  if (ctx.Done()) return ctx.Err();
  return base::Errorf("timed out sending message to plugin: %q", plugin.str());
}

base::Status Senders::Deliver(const base::Context& ctx, const std::shared_ptr<const Outgoing>& msg,
                              const Key& key) {
  // The entry is made only for the lines that will be written: deliveries are frequent.
  const bool debug = log::Logger()->Enabled(log::Level::kDebug);
  auto entry = [&key] {
    return log::Logger()
        ->WithField("plugin_id", key.first.str())
        .WithField("instance_id", key.second.str());
  };
  if (debug) entry().WithField("message_headers", msg->headers).Debug("Sending message to plugin");
  if (ctx.Done()) return ctx.Err();
  // Each failed attempt is retried after an exponentially growing delay starting at first_retry,
  // up to limits_.attempts; the full-queue error is marked Unrecoverable so that it is not
  // retried.
  sched::RetryPolicy policy{
      .attempts = limits_.attempts,
      .delay = limits_.first_retry,
      .exponential = true,
      .max_jitter = limits_.retry_jitter,
      .on_retry =
          [&entry](uint32_t attempt, const base::Error& err, base::Duration) {
            entry()
                .WithField("retry", attempt)
                .WithField("error", err.Text())
                .Debug("Attempt to send message to plugin failed");
          },
  };
  base::Status result = sched::Retry(ctx, policy, [&](uint32_t) { return attempt(ctx, msg, key); });
  if (result) {
    if (debug) entry().Debug("Message to plugin is queued");
  } else if (!ctx.Done()) {
    entry().WithError(result.error()).Warn("Failed to send message to plugin");
  }
  return result;
}

std::map<base::ComponentID, std::vector<base::InstanceID>> Senders::Connected() const {
  std::map<base::ComponentID, std::vector<base::InstanceID>> out;
  std::lock_guard lock(mu_);
  for (const auto& [key, slot] : slots_) {
    // Only slots that hold a sender count, grouped by plugin.
    if (slot.sender) out[key.first].push_back(key.second);
  }
  return out;
}

// Count and bytes of the deliveries queued for the sender, not of its write backlog; {0, 0} when
// the instance has no sender.
std::pair<size_t, size_t> Senders::Waiting(const Key& key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  if (it == slots_.end() || !it->second.sender) return {0, 0};
  return {it->second.sender->queue.size(), it->second.sender->bytes};
}

}  // namespace orvix::pluginserver
