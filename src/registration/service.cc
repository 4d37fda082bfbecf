/*
 * Builds registration requests from the host's facts and runs the registration loop. Start
 * launches a task that, in each round, picks a base delay and retries register_ with growing
 * delays until one attempt succeeds or fails for good. It offers each success on the queue, then
 * sleeps until shortly before the ID token expires. register_ stores the token's lifetime in
 * exp_duration_s_ for Run, and SetRegistered records the outcome that DataEntries reports under
 * mu_. Stop cancels and joins the task, the destructor calls Stop, and the queue closes when the
 * task ends.
 */
#include "registration/service.h"

#include <unistd.h>

#include <random>

#include "base/strings.h"
#include "base/uuid.h"
#include "core/paths.h"
#include "grpcutil/connection.h"
#include "log/logger.h"
#include "orvix-service/grpc/orvix_client_service.pb.h"
#include "registration/id_token.h"
#include "sched/retry.h"
#include "sched/task.h"

namespace orvix::registration {
namespace {

namespace pb = quorvane::orvix::service::contract::internal;

constexpr auto kAttemptTimeout = std::chrono::seconds(30);
constexpr auto kMaxRetryDelay = std::chrono::minutes(5);
constexpr auto kRefreshMargin = std::chrono::minutes(3);
constexpr auto kShortTokenRefresh = std::chrono::seconds(60);
constexpr char kUnknownProcessID[] = "orvix.unknown.processID";

// Seeds one generator per thread from the random device. The delay is 16 to 47 whole seconds
// inclusive, which gives 32 possible values.
base::Duration RandomInitialDelay() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> secs(16, 47);
  return std::chrono::seconds(secs(gen));
}

// kUnspecified, and any kind not listed, maps to the unspecified enum value.
pb::OrvixClientCloudProvider ProviderEnum(host::CloudProviderKind k) {
  switch (k) {
    case host::CloudProviderKind::kAWS:
      return pb::ORVIX_CLIENT_CLOUD_PROVIDER_AWS;
    case host::CloudProviderKind::kAzure:
      return pb::ORVIX_CLIENT_CLOUD_PROVIDER_AZURE;
    case host::CloudProviderKind::kGCP:
      return pb::ORVIX_CLIENT_CLOUD_PROVIDER_GCP;
    case host::CloudProviderKind::kUnspecified:
      break;
  }
  return pb::ORVIX_CLIENT_CLOUD_PROVIDER_UNSPECIFIED;
}

// The architecture is chosen at compile time from the target's predefined macros, and both 32- and
// 64-bit ARM report ARM.
pb::OrvixClientProcessorArchitecture BuildArchitecture() {
#if defined(__x86_64__)
  return pb::ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__arm__) || defined(__aarch64__)
  return pb::ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_ARM;
#elif defined(__i386__)
  return pb::ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_X86;
#else
  return pb::ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_UNSPECIFIED;
#endif
}

}  // namespace

RequestCreator CreateRegisterClientRequest(std::shared_ptr<host::Facts> facts,
                                           base::EnvLookup env) {
  // The returned creator owns the facts and the environment lookup and queries them again on every
  // call. Each attempt therefore reports the host's current addresses, names and cloud data.
  return [facts = std::move(facts), env = std::move(env)](
             const base::Context& ctx, const std::string& version, const Inputs& in,
             bool first_registration) {
    pb::RegisterClientRequest req;
    auto* r = req.mutable_register_client_req();
    r->set_version(version);
    r->set_os_version(facts->OSDescription());
    r->set_architecture(BuildArchitecture());
    auto* h = r->mutable_host_info();
    h->set_serial_number(in.serial_number);
    for (auto& mac : facts->MACAddresses(ctx)) h->add_mac_addresses(std::move(mac));
    auto container = facts->ContainerInstanceID();
    // A failure to read the container id is only logged, not returned. The value check below still
    // decides whether the field is set.
    if (container.error) {
      log::Logger()
          ->WithField("reason", container.error->Text())
          .Info("Cannot obtain container id, assuming VM or bare metal server");
    }
    if (!container.value.empty()) h->set_container_id(container.value);
    host::CloudProvider cloud = facts->GetCloudProvider(ctx);
    h->set_cloud_provider(ProviderEnum(cloud.Provider));
    h->set_cloud_instance_id(cloud.InstanceID);
    h->set_cloud_instance_zone(cloud.Zone);
    // A container's cloud host name is the node's, not its own.
    if (h->container_id().empty()) h->set_cloud_instance_host_name(cloud.Hostname);
    for (const auto& [k, v] : facts->K8sEnvVars()) (*h->mutable_kubernetes_environment())[k] = v;
    auto name = facts->Name();
    // A host-name failure is likewise only logged, at debug level, and the possibly empty name is
    // still sent.
    if (name.error) log::Logger()->WithError(*name.error).Debug("Failed to get OS hostname.");
    h->set_os_host_name(name.value);
    for (auto& ip : facts->IPAddresses(ctx)) h->add_ip_addresses(std::move(ip));
    h->set_override_hostname(in.override_hostname);
    // Each request gets a new process UUID. If generation fails, the fixed kUnknownProcessID
    // string is sent instead, so the field is never empty.
    if (auto id = base::NewRandomUUID()) {
      r->set_process_uuid(base::UUIDString(*id));
    } else {
      log::Logger()->WithError(id.error()).Debug("Failed to generate a uuid value for processGUID");
      r->set_process_uuid(kUnknownProcessID);
    }
    r->set_access_token(in.access_token);
    r->set_metadata(in.metadata);
    r->set_client_id_override(in.client_id);
    r->set_first_registration(first_registration);
    r->set_start_time_unix(in.start_time_unix);
    r->set_cluster_uid(env("CLUSTER_UID").value_or(""));
    r->set_managed_locally(in.managed_locally);
    return req;
  };
}

std::string RequestForLogs(const RegisterClientRequest& req) {
  // Masks a copy, so the request actually sent keeps its real access token.
  pb::RegisterClientRequest masked = req;
  auto* r = masked.mutable_register_client_req();
  r->set_access_token(log::AccessTokenForLogs(r->access_token()));
  return masked.ShortDebugString();
}

std::shared_ptr<Service> Service::NewServiceWithRegistrationRequestCreator(
    std::string version, std::shared_ptr<GRPCClient> client, std::string work_dir,
    RequestCreator creator, base::ClientStatusGetter status) {
  std::shared_ptr<Service> svc(new Service(std::move(version), std::move(client),
                                           std::move(work_dir), std::move(creator),
                                           std::move(status)));
  // The registry gets only a weak pointer, so it does not keep the service alive. This needs the
  // service to be owned by a shared_ptr, which this factory guarantees.
  diag::RegisterDataProvider(diag::kCategoryAgentInfo,
                             std::weak_ptr<const diag::DataEntryProvider>(svc));
  return svc;
}

Service::Service(std::string version, std::shared_ptr<GRPCClient> client, std::string work_dir,
                 RequestCreator creator, base::ClientStatusGetter status)
    : version_(std::move(version)),
      client_(std::move(client)),
      work_dir_(std::move(work_dir)),
      creator_(std::move(creator)),
      status_getter_(std::move(status)) {}

// Stopping in the destructor joins the task, which captures this, before any member is destroyed.
Service::~Service() { Stop(); }

base::ClientStatusSetter& Service::StatusSetter() {
  // The getter is asked on every use, so a status service that appears later is picked up. With no
  // getter or a null answer, updates go to null_status_.
  base::ClientStatusSetter* s = status_getter_ ? status_getter_() : nullptr;
  return s != nullptr ? *s : null_status_;
}

void Service::SetInitialRegistrationDelay(std::function<base::Duration()> provider) {
  std::unique_lock lock(mu_);
  initial_delay_fn_ = std::move(provider);
}

void Service::SetRegistered(bool registered, std::string err) {
  std::unique_lock lock(mu_);
  is_registered_ = registered;
  err_ = std::move(err);
}

std::vector<diag::DataEntry> Service::DataEntries() const {
  std::shared_lock lock(mu_);
  return {{"is_registered", is_registered_}, {"registration_error", err_}, {"version", version_}};
}

// It is a first registration when the client-id file under work_dir_ does not exist. A work dir
// whose path cannot be formed also counts as first.
bool Service::FirstRegistration() const {
  auto path = core::ORVIXClientIDPath(work_dir_);
  if (!path) {
    log::Logger()->Info("First registration (orvixclientid file is unreachable)");
    return true;
  }
  return ::access(path->c_str(), F_OK) != 0;
}

base::Result<Service::Registered> Service::register_(const base::Context& ctx, const Inputs& in,
                                                     bool first_registration) {
  base::ClientStatusSetter& status = StatusSetter();
  RegisterClientRequest req = creator_(ctx, version_, in, first_registration);
  log::Logger()
      ->WithField("request", RequestForLogs(req))
      .WithField("connection-state", client_->ConnectionState())
      .Info("Registering client");
  // Cleared before the call, so a failed call or an unreadable token leaves a lifetime of zero
  // instead of the previous token's.
  exp_duration_s_ = 0;
  auto token = client_->RegisterClient(ctx, req);
  if (!token) {
    // UNAUTHENTICATED sets the JWT-expired status, which Run clears after the next success.
    if (token.error().RpcCode() == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) {
      status.SetStatus(base::kStatusJWTExpired);
    }
    return token.error();
  }
  ORVIX_ASSIGN_OR_RETURN(IDToken claims, ParseIDToken(*token));
  // For iat 1700000000 and exp 1700003600 this stores 3600, which Run uses to time the next
  // registration.
  exp_duration_s_ = claims.Exp - claims.Iat;
  // If the context ended during the call, for example at the 30 s attempt time-out, even a
  // successful answer is discarded.
  if (auto s = ctx.Err(); !s) return s.error();
  return Registered{claims.OrvixClientID, *token};
}

base::Status Service::Register(const base::Context& ctx, const Inputs& in,
                               bool first_registration) {
  auto r = register_(ctx, in, first_registration);
  if (!r) return r.error();
  return {};
}

std::shared_ptr<ResultQueue> Service::Start(const base::Context& parent, Inputs in) {
  std::unique_lock lock(mu_);
  // Only one task may run at a time, and none once Stop has begun. The caller gets nullptr in both
  // cases.
  if (in_stop_ || task_.joinable()) return nullptr;
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  auto queue = std::make_shared<ResultQueue>();
  task_ = sched::Run(
      [this, ctx, in = std::move(in), queue] {
        // Exceptions end the task with a warning instead of escaping the thread. The queue is
        // closed on every path, so its reader sees the end.
        try {
          Run(ctx, in, queue);
        } catch (const std::exception& e) {
          log::Logger()->Warn(
              base::Sprintf("Recovery from panic in registration service: %s", e.what()));
        } catch (...) {
          log::Logger()->Warn("Recovery from panic in registration service: unknown exception");
        }
        queue->Close();
      },
      {sched::WithFuncName("registration service")});
  log::Logger()->Debug("Registration service started");
  return queue;
}

void Service::Run(const base::Context& ctx, Inputs in, std::shared_ptr<ResultQueue> queue) {
  while (!ctx.Done()) {
    // The provider is copied under the lock and called outside it, so a slow provider does not
    // block SetInitialRegistrationDelay or DataEntries.
    std::function<base::Duration()> custom;
    {
      std::shared_lock lock(mu_);
      custom = initial_delay_fn_;
    }
    base::Duration delay;
    if (custom) {
      log::Logger()->Info("Using a custom initial registration delay provider");
      delay = custom();
    } else {
      delay = RandomInitialDelay();
    }
    log::Logger()
        ->WithField("initial-delay", delay)
        .Debug("Generated the initial registration delay");

    std::optional<base::Error> final_err;
    const std::string target = client_->Target();
    // The policy starts from the base delay, grows it exponentially and caps it at kMaxRetryDelay.
    // on_retry only logs each failure with the wait before the next attempt.
    sched::RetryPolicy policy{
        .attempts = 0,
        .delay = delay,
        .exponential = true,
        .max_delay = kMaxRetryDelay,
        .on_retry =
            [&](uint32_t attempt, const base::Error& err, base::Duration next) {
              log::Logger()
                  ->WithField("attempt", static_cast<int64_t>(attempt))
                  .WithField("client_id", in.client_id)
                  .WithField("error", err.Text())
                  .Error(base::Sprintf(
                      "The Agent Manager (Orvix Client) registration with %s backend failed, "
                      "will retry in %f seconds. Please check that port :443 and %s are not "
                      "blocked by firewall rules.",
                      target, std::chrono::duration<double>(next).count(), target));
            },
    };
    base::Status retry = sched::Retry(ctx, policy, [&](uint32_t) -> base::Status {
      // Checked anew for every attempt, so it follows the client-id file as it is at that moment.
      const bool first = FirstRegistration();
      auto [attempt_ctx, attempt_cancel] = base::WithTimeout(ctx, kAttemptTimeout);
      base::CancelOnExit release(attempt_cancel);
      auto r = register_(attempt_ctx, in, first);
      if (!r) {
        SetRegistered(false, r.error().Text());
        auto code = r.error().RpcCode();
        // NOT_FOUND and INVALID_ARGUMENT are not retried. final_err carries the error to Run,
        // which then ends the task.
        if (code == static_cast<int>(grpc::StatusCode::NOT_FOUND) ||
            code == static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT)) {
          final_err = r.error();
          return {};  // ends the retries without a further attempt
        }
        return r.error();
      }
      // Later attempts and rounds send the client id the cloud returned as their override.
      in.client_id = r->client_id;
      log::Logger()
          ->WithField("client-id", r->client_id)
          .Info("Utilizing the client id returned from the registration response");
      SetRegistered(true, "<nil>");
      StatusSetter().ClearStatus(base::kStatusJWTExpired);
      // Offered until the attempt's time-out; a result nobody takes in that window is dropped.
      queue->Send(Result{std::nullopt, r->client_id, r->id_token}, attempt_ctx.token());
      return {};
    });
    if (ctx.Done()) return;
    if (!retry) {
      log::Logger()->WithError(retry.error()).Error("Failed to register client instance");
      return;
    }
    if (final_err) {
      log::Logger()
          ->WithError(*final_err)
          .Error("Client registration has failed. Unrecoverable error occurred.");
      return;
    }
    // A 3600 s token waits 3600 - 180 = 3420 s. A lifetime of 180 s or less waits 60 s, including
    // zero when no lifetime was read.
    const base::Duration lifetime = std::chrono::seconds(exp_duration_s_.load());
    const base::Duration wait =
        lifetime <= kRefreshMargin ? base::Duration(kShortTokenRefresh) : lifetime - kRefreshMargin;
    // A false return from Sleep ends the task. Otherwise the next round starts with a fresh base
    // delay.
    if (!ctx.Sleep(wait)) return;
  }
}

void Service::Stop() {
  base::CancelFunc cancel;
  std::jthread task;
  {
    std::unique_lock lock(mu_);
    // in_stop_ stays set, so Start refuses to run the service again after Stop.
    in_stop_ = true;
    cancel = cancel_;
    task = std::move(task_);
  }
  // Cancel and join happen outside mu_, because the task itself takes mu_ in Run and SetRegistered
  // and could not finish while Stop held it.
  if (cancel) cancel();
  if (task.joinable()) task.join();
}

}  // namespace orvix::registration
