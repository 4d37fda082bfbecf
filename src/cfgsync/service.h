// Configuration synchronisation: fetches the configuration records of the agent (on a timer and
// on demand) and of plugin instances (on request) from the cloud's configuration stream, and
// hands the agent's deltas to its handler, one at a time and in order.
#ifndef ORVIX_CFGSYNC_SERVICE_H_
#define ORVIX_CFGSYNC_SERVICE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/ids.h"
#include "base/status.h"
#include "config/records.h"

namespace orvix::cfgsync {

// Response header metadata of the configuration stream.
inline constexpr char kRevisionHeader[] = "qv-orvixclient-plugin-config-revision";
inline constexpr char kRevisionHashHeader[] = "qv-orvixclient-plugin-config-revision-hash";
inline constexpr char kFullHeader[] = "qv-orvixclient-plugin-config-full";

// Header metadata, names in lower case; a name may repeat.
using Metadata = std::multimap<std::string, std::string>;

// One open answer of the configuration stream.
class ConfigurationStream {
 public:
  virtual ~ConfigurationStream() = default;
  // Waits for the header metadata; fails when the call failed before sending it.
  virtual base::Result<Metadata> Header() = 0;
  // The next record; nullopt at the end of the stream.
  virtual base::Result<std::optional<config::Record>> Next() = 0;
};

// The configuration service's SyncConfiguration call.
class ConfigurationClient {
 public:
  virtual ~ConfigurationClient() = default;
  virtual base::Result<std::unique_ptr<ConfigurationStream>> SyncConfiguration(
      const base::Context& ctx, int64_t revision, const std::string& plugin_id,
      const std::string& instance_id) = 0;
};

// Builds the delta of an answer from its header metadata; the records are added by the caller.
// Fails with "missing <header> header" or "parse configuration revision: <cause>".
base::Result<config::Delta> DeltaFromMetadata(const Metadata& md);

using DeltaHandler = std::function<void(const base::Context&, const config::Delta&)>;

class Service {
 public:
  explicit Service(std::shared_ptr<ConfigurationClient> conn);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the loop for the agent's own configuration: a fetch at once, then every interval and
  // on every trigger. Does nothing once Stop was called.
  void Start(const base::Context& ctx, base::Duration interval, DeltaHandler handler);
  // Stops the loop and waits for it; fetches in progress are cancelled.
  void Stop();
  // Asks for a fetch now; never waits (a pending trigger absorbs further ones).
  void TriggerConfigSynchronization();

  base::Result<config::Delta> GetConfigFromCluster(const base::Context& ctx,
                                                   const base::ComponentID& component,
                                                   const std::string& instance_id,
                                                   int64_t revision);

 private:
  // One pass of the loop; false when the loop is to end.
  bool Pass(const base::Context& ctx, int64_t& last_revision, const DeltaHandler& handler);

  std::shared_ptr<ConfigurationClient> conn_;

  std::mutex start_mu_;  // serialises Start and Stop
  bool stop_called_ = false;
  base::CancelFunc cancel_;
  std::jthread loop_;
  // Requested when the loop has ended: fetches of plugins running beside it end as well.
  std::stop_source stopped_;

  // Wake-ups of the loop: the trigger slot and the ticker.
  std::mutex wake_mu_;
  std::condition_variable_any wake_cv_;
  bool triggered_ = false;
  bool ticked_ = false;
};

}  // namespace orvix::cfgsync

#endif  // ORVIX_CFGSYNC_SERVICE_H_
