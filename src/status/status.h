// The agent's liveness and condition as gauge metrics sent through the message relay: the status
// service reports its set of lasting problem conditions (or "ok") on every tick and a one-off
// metric at once when something notable happens; the heartbeat service sends a constant 1.
#ifndef ORVIX_STATUS_STATUS_H_
#define ORVIX_STATUS_STATUS_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/client_status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "otel/gauges.h"
#include "sluice/messages.h"

namespace orvix::status {

inline constexpr char kScope[] = "qv.orvix.agent";
inline constexpr char kStatusMetric[] = "zolt.orvix.agent.status";
inline constexpr char kHeartbeatMetric[] = "zolt.orvix.agent.heartbeat";

// The metric value of a status: "ok" 1, "disconnected" 2, "restarting" 4, "updating" 11,
// "stopping" 12, "update_failed" 13, "jwt_expired" 14, anything else 0.
int64_t StatusValue(std::string_view status);
// One-off statuses are sent once when set and never kept.
bool IsOneOff(std::string_view status);

using Identity = otel::AgentIdentity;
using Schedule = otel::Schedule;

class Service final : public base::ClientStatusSetter {
 public:
  Service(sluice::MessageSender& sender, Identity identity, Schedule schedule = {});
  ~Service() override;

  // Starts the loop. Lasting statuses set before are reported from the first tick on.
  void Start(const base::Context& ctx);
  // Never blocks. A lasting status is sent at once when it becomes active (not again while it
  // stays active) and on every tick; a one-off status is sent once, and dropped before Start.
  void SetStatus(std::string_view status) override;
  // Removes a lasting status; nothing is sent.
  void ClearStatus(std::string_view status) override;
  // Ends the loop; then, unless a "restarting" status went out, sends "stopping" (3 s time-out)
  // and returns that send's error.
  base::Status Stop();

  std::vector<std::string> ActiveStatuses() const;

 private:
  struct Event {
    bool tick = false;
    std::string status;
  };
  void post(Event e);
  void loop(std::stop_token st);
  base::Status send(const base::Context& ctx, const std::vector<std::string>& statuses);

  sluice::MessageSender& sender_;
  const Identity identity_;
  const Schedule schedule_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> active_;
  std::deque<Event> events_;
  bool started_ = false;
  bool stopped_ = false;
  bool restarting_sent_ = false;
  std::jthread ticks_;
  std::jthread loop_;
};

class Heartbeat {
 public:
  Heartbeat(sluice::MessageSender& sender, Identity identity, Schedule schedule = {});
  ~Heartbeat();
  void Start(const base::Context& ctx);
  void Stop();

 private:
  sluice::MessageSender& sender_;
  const Identity identity_;
  const Schedule schedule_;
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace orvix::status

#endif  // ORVIX_STATUS_STATUS_H_
