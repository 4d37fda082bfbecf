// Test support: the plugin service's instances as a test sets them. Every instance is "Running"
// until set otherwise; GetState calls are counted.
#ifndef ORVIX_PLUGINSERVER_TEST_INSTANCES_H_
#define ORVIX_PLUGINSERVER_TEST_INSTANCES_H_

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "pluginserver/senders.h"

namespace orvix::pluginserver::testing {

class FakeInstances : public InstanceChecker {
 public:
  base::Result<std::string> GetState(const base::ComponentID& plugin,
                                     const base::InstanceID& instance) override {
    std::lock_guard lock(mu_);
    ++asked_;
    // The lookup uses the ids' str() forms, so Set must be given those exact strings for a state
    // to take effect.
    auto it = states_.find({plugin.str(), instance.str()});
    if (it == states_.end()) return std::string("Running");
    return it->second;
  }
  bool InstanceCanReceiveMessages(const base::ComponentID& plugin,
                                  const base::InstanceID& instance) override {
    // This goes through GetState, so every call here also counts towards asked(); both paths of
    // GetState return a string, so the dereference always has a value.
    return *GetState(plugin, instance) == "Running";
  }
  void Set(const std::string& plugin, const std::string& instance, const std::string& state) {
    std::lock_guard lock(mu_);
    // A later Set for the same plugin and instance pair overwrites the earlier state.
    states_[{plugin, instance}] = state;
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Guards both states_ and asked_, so a test may query the fake from other threads.
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> states_;
  int asked_ = 0;
};

}  // namespace orvix::pluginserver::testing

#endif  // ORVIX_PLUGINSERVER_TEST_INSTANCES_H_
