// Registration: announces the host to the cloud's client service and obtains the client's
// identity (client identifier and ID token). A background task registers with unlimited
// retries, hands each success to its single reader through a queue, and registers again shortly
// before the ID token expires.
#ifndef ORVIX_REGISTRATION_SERVICE_H_
#define ORVIX_REGISTRATION_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/client_status.h"
#include "base/context.h"
#include "base/env.h"
#include "base/status.h"
#include "diag/registry.h"
#include "host/facts.h"
#include "registration/client.h"

namespace orvix::registration {

// What a registration brought: an error, or the client identifier and the raw ID token.
struct Result {
  std::optional<base::Error> Error;
  std::string OrvixClientID;
  std::string IDToken;
};
using ResultQueue = base::Channel<Result>;

// The inputs the orchestration passes to each registration.
struct Inputs {
  std::string access_token;
  std::string metadata;
  std::string client_id;  // the override; replaced by each successful registration's answer
  std::string override_hostname;
  std::string serial_number;
  int64_t start_time_unix = 0;
  bool managed_locally = false;
};

// Builds a request, anew for every attempt.
using RequestCreator =
    std::function<RegisterClientRequest(const base::Context& ctx, const std::string& version,
                                        const Inputs& in, bool first_registration)>;

// The request from the host's facts: OS description, MAC and IP addresses, container, cloud
// instance, Kubernetes variables, host name, CLUSTER_UID.
RequestCreator CreateRegisterClientRequest(std::shared_ptr<host::Facts> facts,
                                           base::EnvLookup env = base::LookupEnv);

// The request as logged: the access token masked.
std::string RequestForLogs(const RegisterClientRequest& req);

class Service : public diag::DataEntryProvider, public std::enable_shared_from_this<Service> {
 public:
  // Registers the service's diagnostic entries. `status` yields the client status service,
  // fetched anew before every call.
  static std::shared_ptr<Service> NewServiceWithRegistrationRequestCreator(
      std::string version, std::shared_ptr<GRPCClient> client, std::string work_dir,
      RequestCreator creator, base::ClientStatusGetter status);
  ~Service() override;

  // Starts the background task; nullptr once Stop was called. The queue closes when the task
  // ends (registration failed for good, or the context ended).
  std::shared_ptr<ResultQueue> Start(const base::Context& ctx, Inputs in);
  // One registration call without retries.
  base::Status Register(const base::Context& ctx, const Inputs& in, bool first_registration);
  // Replaces the random 16-47 s base delay of the retries.
  void SetInitialRegistrationDelay(std::function<base::Duration()> provider);
  void Stop();

  // "is_registered", "registration_error", "version".
  std::vector<diag::DataEntry> DataEntries() const override;

 private:
  Service(std::string version, std::shared_ptr<GRPCClient> client, std::string work_dir,
          RequestCreator creator, base::ClientStatusGetter status);

  struct Registered {
    std::string client_id;
    std::string id_token;
  };
  // One call: builds the request, logs it (token masked), registers, reads the token's claims.
  base::Result<Registered> register_(const base::Context& ctx, const Inputs& in,
                                     bool first_registration);
  void Run(const base::Context& ctx, Inputs in, std::shared_ptr<ResultQueue> queue);
  bool FirstRegistration() const;
  base::ClientStatusSetter& StatusSetter();
  void SetRegistered(bool registered, std::string err);

  const std::string version_;
  std::shared_ptr<GRPCClient> client_;
  const std::string work_dir_;
  RequestCreator creator_;
  base::ClientStatusGetter status_getter_;
  base::NullClientStatusSetter null_status_;

  std::atomic<int64_t> exp_duration_s_{0};  // lifetime of the last ID token

  mutable std::shared_mutex mu_;  // guards everything below
  bool in_stop_ = false;
  bool is_registered_ = false;
  std::string err_;
  std::function<base::Duration()> initial_delay_fn_;
  base::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace orvix::registration

#endif  // ORVIX_REGISTRATION_SERVICE_H_
