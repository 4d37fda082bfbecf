// Test support: a TestHost whose instances are served by the PluginsService stand-in, as the
// plugin service and its local server serve real ones. Shutdown requests travel over the
// instance's message stream; at every start with a "health" watchdog one health check asks the
// instance, and its answer becomes the instance's status, as the health checker reports it
// (logged as "Health check answered" with "status").
//
//   auto server = TestPluginServer::Start(plugincert::CaCertificateSingleton());
//   TestHost host(clock, std::move(groups), {.work_dir = dir, .svc_port = (*server)->port()});
//   ServedHost served(host, **server);
#ifndef ORVIX_PLUGIN_TEST_SERVED_HOST_H_
#define ORVIX_PLUGIN_TEST_SERVED_HOST_H_

#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "log/logger.h"
#include "plugin/plugin.h"
#include "plugin/test_host.h"
#include "plugincert/test_plugin_server.h"

namespace orvix::plugin::testing {

class ServedHost {
 public:
  // How long one health check waits for the instance to connect and answer.
  static constexpr std::chrono::seconds kCheckWait{30};

  ServedHost(TestHost& host, plugincert::testing::TestPluginServer& server)
      : host_(host), server_(server) {
    host_.set_on_message([this](const base::Context&, vellum::VellumMessage msg,
                                const base::ComponentID& plugin,
                                const base::InstanceID& instance) -> base::Status {
      // Bounded in real time: the grace period may run on a fake clock.
      if (!server_.SendToPlugin(plugin.str(), instance.str(), msg, std::chrono::seconds(7))) {
        return base::Error("plugin instance is not connected");
      }
      return {};
    });
    host_.set_on_health_checks(
        [this](const base::ComponentID& plugin, const base::InstanceID& instance) {
          std::lock_guard lock(mu_);
          checks_.emplace_back(
              [this, plugin, instance](std::stop_token st) { check(st, plugin, instance); });
        });
  }
  ~ServedHost() {
    host_.set_on_message(nullptr);
    host_.set_on_health_checks(nullptr);
    std::list<std::jthread> checks;
    {
      std::lock_guard lock(mu_);
      checks.swap(checks_);
    }
    checks.clear();  // stops and joins
  }
  ServedHost(const ServedHost&) = delete;
  ServedHost& operator=(const ServedHost&) = delete;

 private:
  void check(std::stop_token st, const base::ComponentID& plugin,
             const base::InstanceID& instance) {
    auto answer = server_.CheckHealth(plugin.str(), instance.str(), kCheckWait, st);
    if (!answer) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const int code = static_cast<int>(answer->status_code());
    host_.SetHealthInfo(HealthInfo{.plugin_id = plugin,
                                   .instance_id = instance,
                                   .status_code = code,
                                   .start_time = now,
                                   .update_time = now,
                                   .message = answer->status_message()});
    log::Logger()
        ->WithFields({{"plugin_id", plugin.str()}, {"instance_id", instance.str()}})
        .WithField("status", StatusCodeText(code))
        .Info("Health check answered");
  }

  TestHost& host_;
  plugincert::testing::TestPluginServer& server_;
  std::mutex mu_;
  std::list<std::jthread> checks_;
};

}  // namespace orvix::plugin::testing

#endif  // ORVIX_PLUGIN_TEST_SERVED_HOST_H_
