// The mailbox poller: one long-polling stream per plugin with healthy instances, plus one for
// the agent itself, each with a task that polls and a task that reads, reassembles, acknowledges
// and hands messages to the handler.
//
//   Poller poller(client, plugins, plugins, handler);
//   poller.Start(ctx);   // returns at once
//   ...                  // the tasks end with ctx
//   poller.Stop();       // waits for them
#ifndef ORVIX_MAILBOX_POLLER_H_
#define ORVIX_MAILBOX_POLLER_H_

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "mailbox/broker.h"
#include "mailbox/client.h"
#include "mailbox/handler.h"
#include "mailbox/interfaces.h"

namespace orvix::mailbox {

// The pause between two polls of a plugin.
inline constexpr auto kPollPause = std::chrono::milliseconds(100);

class PluginPoller;

class Poller {
 public:
  Poller(std::shared_ptr<Client> client, HealthyInstancesGetter& plugins,
         ConnectedPluginsNotifier& connectedPluginsChanged, Handler& handler,
         size_t max_partial_bytes = MessagesCache::kDefaultMaxBytes);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the tasks under ctx; a second call does nothing.
  void Start(const base::Context& ctx);
  // Ends the tasks and waits for them. Before Start it only says so.
  void Stop();

 private:
  void pollerTask();
  void update();

  std::shared_ptr<Client> client_;
  HealthyInstancesGetter& plugins_;
  ConnectedPluginsNotifier& connectedPluginsChanged_;
  Handler& handler_;
  const size_t max_partial_bytes_;
  HandledMessages handled_;

  std::mutex mu_;  // guards started_ and the tasks
  bool started_ = false;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::Channel<bool> triggers_{1};
  std::jthread initialTrigger_;
  std::jthread trigger_;
  std::jthread poller_;
  // Touched only by the poller task.
  std::map<base::ComponentID, std::unique_ptr<PluginPoller>> pluginPollers_;
};

}  // namespace orvix::mailbox

#endif  // ORVIX_MAILBOX_POLLER_H_
