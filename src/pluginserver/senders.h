// The senders of the local plugin server: for every plugin instance that holds a GetMessages
// stream, a FIFO through which the rest of the agent delivers messages to it. A delivery is done
// when the stream takes the message; nothing is kept for an instance that is not running or not
// connected. The streams themselves are gRPC's; this part only sees them as StreamWriters, so
// its bookkeeping is tested without a network.
//
// A stream takes messages while its write is outstanding, up to a small backlog, so that a
// delivery is done without waiting for the previous write and the stream writes the next one as
// soon as its write completes, on the thread that reported it. What it has taken is lost when
// the stream fails, as the message being written is.
//
// Bounds: at most `max_waiting` deliveries or `max_waiting_bytes` wait per instance (one bigger
// message may wait alone, the shutdown request always may); beyond that a delivery fails at once
// with ResourceExhausted. One stream serves an instance at a time; one more may wait to take
// over, a third is refused.
#ifndef ORVIX_PLUGINSERVER_SENDERS_H_
#define ORVIX_PLUGINSERVER_SENDERS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "log/logger.h"
#include "orvix-client/grpc/plugins_service.pb.h"
#include "vellum/vellum.h"

namespace orvix::pluginserver {

// The plugin service's view of its instances.
class InstanceChecker {
 public:
  virtual ~InstanceChecker() = default;
  // The instance's state name ("Running", "Stopping", ...), or why it is unknown.
  virtual base::Result<std::string> GetState(const base::ComponentID& plugin,
                                             const base::InstanceID& instance) = 0;
  virtual bool InstanceCanReceiveMessages(const base::ComponentID& plugin,
                                          const base::InstanceID& instance) = 0;
};

struct Limits {
  // Deliveries that may wait per instance, and their bytes.
  size_t max_waiting = 64;
  size_t max_waiting_bytes = size_t{8} << 20;
  // Messages a stream takes beyond the one it writes, and their bytes (one bigger message alone).
  size_t stream_backlog = 16;
  size_t stream_backlog_bytes = size_t{1} << 20;
  // Threads that run calls waiting on the rest of the agent, and calls that may queue for them.
  size_t max_workers = 32;
  size_t max_queued_calls = 256;
  // Threads that run plugins' messages to other plugins (each may wait for a stream), queued
  // as above: more than may wait for one instance, so that one plugin that never reads leaves
  // room for the others.
  size_t max_local_workers = 96;
  // The largest request accepted.
  int max_receive_bytes = 1 << 30;
  // One delivery attempt waits this long for the stream to take the message.
  base::Duration attempt_timeout = std::chrono::seconds(10);
  uint32_t attempts = 10;
  base::Duration first_retry = std::chrono::milliseconds(100);
  base::Duration retry_jitter = std::chrono::milliseconds(100);
};

// A message ready for the streams: converted once and never changed afterwards, so the
// deliveries of one topic message share it.
struct Outgoing {
  quorvane::orvixclient::plugins::GetMessagesResponse response;
  size_t bytes = 0;
  bool shutdown_request = false;
  // The lookup error when the message has no single content type.
  std::optional<base::Error> content_type_error;
  nlohmann::json headers;  // for the debug lines; null when debug was off at conversion

  static std::shared_ptr<const Outgoing> From(const vellum::VellumMessage& msg);
};

// One message stream, as the senders drive it: at most one write outstanding, reported back
// through Senders::WriteDone, and Finish once, never while a write is outstanding.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual void Write(const quorvane::orvixclient::plugins::GetMessagesResponse* msg) = 0;
  // Ends the stream successfully.
  virtual void Finish() = 0;
};

class Senders {
 public:
  using Key = std::pair<base::ComponentID, base::InstanceID>;

  Senders(InstanceChecker& instances, Limits limits);
  ~Senders();

  // A new stream of the instance. It serves the instance at once, or waits for the current
  // stream to end; a third is refused with the error returned (the caller ends it). After Stop
  // every stream is refused.
  base::Status Open(const Key& key, StreamWriter* writer, log::Entry log);
  // The outcome of the writer's outstanding write.
  void WriteDone(StreamWriter* writer, bool ok);
  // The stream's call ended (the plugin went away, or the server cancelled it).
  void Cancelled(StreamWriter* writer);
  // Ends the instance's stream and fails what waits for it.
  void Terminate(const Key& key);
  // Ends every stream; later streams are refused.
  void Stop();

  // Hands the message to the instance's stream when it can take it at once; false when the
  // delivery has to wait or fail, which Deliver then does.
  bool TryTake(const base::Context& ctx, const std::shared_ptr<const Outgoing>& msg,
               const Key& key);
  // Delivers with retries: up to `attempts` attempts with pauses of `first_retry` doubling plus
  // up to `retry_jitter`, until `ctx` ends. ResourceExhausted is not retried.
  base::Status Deliver(const base::Context& ctx, const std::shared_ptr<const Outgoing>& msg,
                       const Key& key);

  std::map<base::ComponentID, std::vector<base::InstanceID>> Connected() const;
  std::pair<size_t, size_t> Waiting(const Key& key) const;
  // A value after each change of the connected set; changes coalesce into one pending value.
  const std::shared_ptr<base::Channel<bool>>& Changes() const { return changes_; }

 private:
  struct Delivery;
  struct Sender;
  struct Stream;
  struct Slot {
    StreamWriter* active = nullptr;
    StreamWriter* waiting = nullptr;
    std::shared_ptr<Sender> sender;
  };
  // Calls into writers and the change signal, made once the lock is released. A locked step
  // starts at most one write: only one sender is pumped per step.
  struct Actions {
    StreamWriter* write_to = nullptr;
    const quorvane::orvixclient::plugins::GetMessagesResponse* write = nullptr;
    std::vector<StreamWriter*> finish;
    bool changed = false;
  };

  // Whether the instance's state lets the message through.
  base::Status admit(const Outgoing& out, const Key& key);
  base::Status attempt(const base::Context& ctx, const std::shared_ptr<const Outgoing>& msg,
                       const Key& key);
  void activateLocked(Slot& slot, StreamWriter* writer, Actions& a);
  void terminateLocked(const Key& key, Actions& a);
  void finishLocked(StreamWriter* writer, Actions& a);
  void pumpLocked(Sender& s, Actions& a);
  bool roomLocked(const Sender& s, const Outgoing& out) const;
  void takeLocked(Sender& s, std::shared_ptr<const Outgoing> out, Actions& a);
  void withdrawLocked(Sender& s, const std::shared_ptr<Delivery>& d);
  void Run(Actions& a);

  InstanceChecker& instances_;
  const Limits limits_;
  std::shared_ptr<base::Channel<bool>> changes_ = std::make_shared<base::Channel<bool>>(1);

  mutable std::mutex mu_;
  bool stopping_ = false;
  std::map<Key, Slot> slots_;
  std::map<StreamWriter*, Stream> streams_;
};

}  // namespace orvix::pluginserver

#endif  // ORVIX_PLUGINSERVER_SENDERS_H_
