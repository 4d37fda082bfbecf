/*
 * Keeps the agent's live client state behind one reader-writer lock, mu_: readers take it shared,
 * setters take it exclusive, and values are copied in and out. The entity identifier is stored
 * under mu_, but whether it was ever set is a separate one-time signal on signal_mu_ and a
 * condition variable. EntityID can therefore sleep until the first SetEntityID without holding
 * mu_. SetEntityID stores the value before raising the signal, and readers check the signal before
 * reading the value.
 */
#include "clientconfig/state.h"

#include <utility>

namespace orvix::clientconfig {

bool State::Initialized() const {
  std::shared_lock lock(mu_);
  return is_initialized_;
}

void State::SetInitialized() {
  std::unique_lock lock(mu_);
  is_initialized_ = true;
}

std::vector<config::DesiredPlugin> State::DesiredPlugins() const {
  std::shared_lock lock(mu_);
  return cache_.desired_plugins;
}

void State::SetDesiredPlugins(std::vector<config::DesiredPlugin> plugins) {
  std::unique_lock lock(mu_);
  cache_.desired_plugins = std::move(plugins);
}

void State::SetPluginInstances(config::PluginInstances instances) {
  std::unique_lock lock(mu_);
  cache_.plugin_instances = std::move(instances);
}

config::PluginInstances State::DesiredPluginInstances() const {
  std::shared_lock lock(mu_);
  config::PluginInstances out;
  // The result is built from desired_plugins, not from the instance map, so instances of undesired
  // plugins are dropped. Desired {a,b} with instances {a:[a1], c:[c1]} gives {a:[a1], b:[]}.
  for (const auto& plugin : cache_.desired_plugins) {
    auto it = cache_.plugin_instances.find(plugin.ID);
    out[plugin.ID] = it == cache_.plugin_instances.end()
                         ? std::vector<config::PluginInstanceDetails>{}
                         : it->second;
  }
  return out;
}

bool State::AutoUpdateEnabled() const {
  std::shared_lock lock(mu_);
  return auto_update_enabled_;
}

void State::SetAutoUpdate(bool enabled) {
  std::unique_lock lock(mu_);
  auto_update_enabled_ = enabled;
}

void State::SetEntityID(std::string id) {
  {
    std::unique_lock lock(mu_);
    entity_id_ = std::move(id);
  }
  // Raised after the value is in place, so a released waiter reads it.
  std::lock_guard signal(signal_mu_);
  // Only the first call notifies; later calls just replace the value under mu_.
  if (!entity_id_raised_) {
    entity_id_raised_ = true;
    entity_id_initialized_.notify_all();
  }
}

base::Result<std::string> State::EntityID(const base::Context& ctx) const {
  {
    std::unique_lock signal(signal_mu_);
    // When the predicate already holds, the wait returns true at once, even if the context has
    // ended.
    if (!entity_id_initialized_.wait(signal, ctx.token(), [this] { return entity_id_raised_; })) {
      auto err = ctx.Err();
      if (!err) return err.error();
      // Used when the context reports no error of its own.
      return base::ContextCanceled();
    }
  }
  std::shared_lock lock(mu_);
  return entity_id_;
}

std::optional<std::string> State::KnownEntityID() const {
  {
    std::lock_guard signal(signal_mu_);
    // An unraised signal means no identifier was ever set, so an empty default identifier is not
    // mistaken for a set one.
    if (!entity_id_raised_) return std::nullopt;
  }
  std::shared_lock lock(mu_);
  return entity_id_;
}

}  // namespace orvix::clientconfig
