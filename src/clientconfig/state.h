// The live client state the rest of the agent queries: desired plugins and their instances, the
// auto-update flag and the entity identifier.
#ifndef ORVIX_CLIENTCONFIG_STATE_H_
#define ORVIX_CLIENTCONFIG_STATE_H_

#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/status.h"
#include "config/records.h"

namespace orvix::clientconfig {

// Who answers the desired-instances query: the agent's live state, or NullState in the utility
// program, which runs no plugins.
class DesiredInstancesSource {
 public:
  virtual ~DesiredInstancesSource() = default;
  // One entry per desired plugin: its instances, an empty list when it has none.
  virtual config::PluginInstances DesiredPluginInstances() const = 0;
};

// Always an empty map.
class NullState : public DesiredInstancesSource {
 public:
  config::PluginInstances DesiredPluginInstances() const override { return {}; }
};

// Every operation takes the reader-writer lock, readers shared and writers exclusive; values
// are copied in and out, so nothing handed out changes afterwards.
class State : public DesiredInstancesSource {
 public:
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool Initialized() const;
  // Never cleared once set.
  void SetInitialized();

  std::vector<config::DesiredPlugin> DesiredPlugins() const;
  void SetDesiredPlugins(std::vector<config::DesiredPlugin> plugins);
  void SetPluginInstances(config::PluginInstances instances);
  // Instances of plugins that are not desired are left out.
  config::PluginInstances DesiredPluginInstances() const override;

  bool AutoUpdateEnabled() const;
  void SetAutoUpdate(bool enabled);

  // Replaces the entity identifier and releases every EntityID waiter the first time.
  void SetEntityID(std::string id);
  // Waits until an entity identifier was set (possibly empty) or the context ends; then the
  // context's error is returned.
  base::Result<std::string> EntityID(const base::Context& ctx) const;
  // The entity identifier when one was set, without waiting (and without the timer a
  // deadline context costs).
  std::optional<std::string> KnownEntityID() const;

 private:
  struct Cache {
    std::vector<config::DesiredPlugin> desired_plugins;
    config::PluginInstances plugin_instances;
  };

  // Guarded by mu_.
  Cache cache_;
  std::string entity_id_;
  // The entity-identifier signal, raised once; it has its own mutex so that waiters can sleep
  // on it without holding mu_.
  mutable std::mutex signal_mu_;
  mutable std::condition_variable_any entity_id_initialized_;
  bool entity_id_raised_ = false;  // guarded by signal_mu_
  // Guarded by mu_.
  bool auto_update_enabled_ = false;
  bool is_initialized_ = false;
  mutable std::shared_mutex mu_;
};

}  // namespace orvix::clientconfig

#endif  // ORVIX_CLIENTCONFIG_STATE_H_
