// The registration service and the configuration synchronisation service against the running
// orvix-devcloud: retries through outages, token refresh, final refusals, and configuration
// revisions fetched in full and as deltas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/client_status.h"
#include "cfgsync/grpc_client.h"
#include "cfgsync/service.h"
#include "grpcutil/connection.h"
#include "host/system_facts.h"
#include "orvix-service/grpc/orvix_client_service.pb.h"
#include "registration/service.h"
#include "tests/agent_files.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DevCloudProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Scratch;

// The devcloud accepts this token; the registration request carries it, and the devcloud records
// it masked as "[***]", as the first test checks.
constexpr char kToken[] = "cloud-sync-integration-access-token";
constexpr char kRegister[] = "RegisterClient";
constexpr char kSync[] = "SyncConfiguration";

// Revision 1 of the configuration holds these two records: the full delta in the configuration
// test has exactly two, with autoUpdateEnabled first and entity-1 as the second record's payload.
std::string Scenario() {
  return testing::Scenario(testing::AutoUpdateRecord(true) + testing::EntityRecord("entity-1"));
}

// A request with a fixed host identity, so the devcloud keeps the client identifier.
registration::RegisterClientRequest HostRequest(const base::Context&, const std::string& version,
                                                const registration::Inputs& in, bool first) {
  // The context goes unused. Version, token, client ID override and first flag come from the
  // service, while host name and MAC address stay constant on every call.
  registration::RegisterClientRequest req;
  auto* r = req.mutable_register_client_req();
  r->set_version(version);
  r->set_access_token(in.access_token);
  r->set_client_id_override(in.client_id);
  r->set_first_registration(first);
  r->mutable_host_info()->set_os_host_name("cloud-sync-host");
  r->mutable_host_info()->add_mac_addresses("02:00:00:00:00:07");
  return req;
}

// Each test starts its own devcloud. StartCloud must run before NewRegistration or Authorize,
// because both use the channel and gRPC port it sets up.
class CloudSyncTest : public ::testing::Test {
 protected:
  void StartCloud(std::vector<std::string> extra = {}) {
    s_.Write("scenario.yaml", Scenario());
    std::vector<std::string> args = {"-access-token", kToken, "-scenario",
                                     s_.Path("scenario.yaml")};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(cloud_.Start(args));
    // The channel keeps these credentials. A token set on them later by Authorize applies to calls
    // on the same channel, so the sync tests need no new dial.
    creds_ = std::make_shared<grpcutil::BearerCredentials>();
    auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    channel_ = *channel;
  }

  std::shared_ptr<registration::Service> NewRegistration() {
    // The last argument gives the service the recording status setter, whose events the outage
    // test checks.
    auto svc = registration::Service::NewServiceWithRegistrationRequestCreator(
        "2.9.3",
        registration::NewGRPCClient(channel_, "127.0.0.1:" + std::to_string(cloud_.grpc_port())),
        s_.dir(), HostRequest, [this] { return &status_; });
    // A 20 ms initial delay keeps each test from waiting on the service's own first delay.
    svc->SetInitialRegistrationDelay([] { return milliseconds(20); });
    return svc;
  }

  // Registers once and puts the ID token into the connection's credentials.
  void Authorize() {
    auto svc = NewRegistration();
    // Only the first result is taken; Stop then ends the service, so it makes no further
    // registration calls on the shared channel.
    auto queue = svc->Start(base::Context::Background(), {.access_token = kToken});
    ASSERT_NE(queue, nullptr);
    auto r = queue->Receive();
    ASSERT_TRUE(r.has_value());
    creds_->SetToken(r->IDToken);
    svc->Stop();
  }

  Scratch s_;
  DevCloudProcess cloud_;
  std::shared_ptr<grpcutil::BearerCredentials> creds_;
  std::shared_ptr<grpc::Channel> channel_;
  // Records "set …" and "clear …" events of status flags, e.g. "set jwt_expired".
  base::RecordingClientStatusSetter status_;
};

TEST_F(CloudSyncTest, RegistrationRetriesThroughAnOutageAndAnExpiredToken) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  // Two faults are queued for registration calls: the first answers Unavailable, the second
  // Unauthenticated. The service must retry twice and succeed on the third call, which the three
  // recorded calls confirm.
  cloud_.Post("/fault", {{"method", kRegister}, {"codes", {"Unavailable", "Unauthenticated"}}});
  auto svc = NewRegistration();
  auto queue = svc->Start(base::Context::Background(), {.access_token = kToken});
  ASSERT_NE(queue, nullptr);
  auto r = queue->Receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Error.has_value());
  // 36 characters is the textual form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(r->OrvixClientID.size(), 36u) << r->OrvixClientID;
  svc->Stop();

  auto calls = cloud_.Calls();
  ASSERT_EQ(calls.size(), 3u) << calls.dump(2);
  EXPECT_EQ(calls[0]["fault"], "Unavailable");
  EXPECT_EQ(calls[1]["fault"], "Unauthenticated");
  EXPECT_FALSE(calls[2].contains("fault"));
  EXPECT_EQ(calls[2]["request"]["registerClientReq"]["accessToken"], "[***]");
  // The Unauthenticated answer sets jwt_expired and the later success clears it, in that order.
  EXPECT_THAT(status_.Events(), ElementsAre("set jwt_expired", "clear jwt_expired"));
  auto entries = svc->DataEntries();
  // The first data entry is true here after success; after the NotFound refusal below it is false.
  EXPECT_EQ(entries[0].Value, true);
}

TEST_F(CloudSyncTest, RegistersWithThisMachinesFacts) {
  // The devcloud also serves metadata as a GCP provider; the system facts read the cloud instance
  // fields from that address.
  ASSERT_NO_FATAL_FAILURE(StartCloud({"-metadata-provider", "gcp"}));
  ASSERT_GT(cloud_.metadata_port(), 0);
  auto facts = std::make_shared<host::SystemFacts>(host::SystemFactsOptions{
      .metadata_address = "127.0.0.1:" + std::to_string(cloud_.metadata_port()),
  });
  auto svc = registration::Service::NewServiceWithRegistrationRequestCreator(
      "2.9.3",
      registration::NewGRPCClient(channel_, "127.0.0.1:" + std::to_string(cloud_.grpc_port())),
      s_.dir(), registration::CreateRegisterClientRequest(facts), nullptr);
  svc->SetInitialRegistrationDelay([] { return milliseconds(20); });
  // The serial number and managed_locally flag pass through to the request, as serialNumber and
  // managedLocally below show.
  auto queue =
      svc->Start(base::Context::Background(),
                 {.access_token = kToken, .serial_number = "SN-7", .managed_locally = true});
  ASSERT_NE(queue, nullptr);
  auto r = queue->Receive();
  ASSERT_TRUE(r.has_value());
  svc->Stop();

  auto calls = cloud_.Calls(kRegister);
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0]["request"]["registerClientReq"];
  const auto& h = req["hostInfo"];
  // If the facts give an empty name, the request is expected to carry the kernel's host name
  // instead.
  char name[256] = {};
  ::gethostname(name, sizeof(name) - 1);
  EXPECT_EQ(h.value("osHostName", ""), facts->Name().value.empty() ? name : facts->Name().value);
  EXPECT_EQ(req["osVersion"], facts->OSDescription());
  EXPECT_EQ(req["architecture"], "ORVIX_CLIENT_PROCESSOR_ARCHITECTURE_AMD64");
  EXPECT_TRUE(req.value("firstRegistration", false));
  EXPECT_TRUE(req.value("managedLocally", false));
  EXPECT_EQ(req["processUuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(h["serialNumber"], "SN-7");
  EXPECT_EQ(h["cloudProvider"], "ORVIX_CLIENT_CLOUD_PROVIDER_GCP");
  EXPECT_EQ(h["cloudInstanceId"], "devcloud-gcp-instance");
  EXPECT_EQ(h["cloudInstanceZone"], "projects/0/zones/devcloud-gcp-zone");
  bool loopback = false;
  for (const auto& ip : h["ipAddresses"])
    loopback |= ip.get<std::string>().rfind("127.0.0.1", 0) == 0;
  EXPECT_TRUE(loopback) << h.dump();
}

TEST_F(CloudSyncTest, NotFoundEndsRegistration) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  // A single NotFound code: the service treats it as final, so it makes exactly one call and
  // closes the queue.
  cloud_.Post("/fault", {{"method", kRegister}, {"code", "NotFound"}});
  auto svc = NewRegistration();
  auto queue = svc->Start(base::Context::Background(), {.access_token = kToken});
  ASSERT_NE(queue, nullptr);
  EXPECT_FALSE(queue->Receive().has_value()) << "the queue closes without a result";
  EXPECT_EQ(cloud_.Calls(kRegister).size(), 1u);
  auto entries = svc->DataEntries();
  EXPECT_EQ(entries[0].Value, false);
  // The second data entry holds the error text of the last call.
  EXPECT_THAT(entries[1].Value.get<std::string>(), HasSubstr("code = NotFound"));
}

TEST_F(CloudSyncTest, ShortLivedTokenIsRefreshedBeforeItExpires) {
  ASSERT_NO_FATAL_FAILURE(StartCloud({"-token-lifetime", "2m"}));
  // Waits return at once and are recorded: the refresh schedule without the wait.
  base::InstantClock clock;
  auto svc = NewRegistration();
  // With the instant clock, the wait before the refresh is recorded but returns at once, so the
  // second result comes without waiting 60 s.
  auto queue = svc->Start(base::Context::Background(clock), {.access_token = kToken});
  ASSERT_NE(queue, nullptr);
  auto first = queue->Receive();
  ASSERT_TRUE(first.has_value());
  auto second = queue->Receive();
  ASSERT_TRUE(second.has_value());
  svc->Stop();
  EXPECT_EQ(second->OrvixClientID, first->OrvixClientID);
  auto sleeps = clock.Sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps[0], seconds(60)) << "a token of 2 minutes is refreshed after 60 s";
  auto calls = cloud_.Calls(kRegister);
  ASSERT_GE(calls.size(), 2u);
  // The refresh registers again with the first result's client ID as the override, which keeps the
  // ID the same.
  EXPECT_EQ(calls[1]["request"]["registerClientReq"]["clientIdOverride"], first->OrvixClientID);
}

// Collects deltas handed to the handler.
struct Deltas {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<config::Delta> got;
  cfgsync::DeltaHandler Handler() {
    return [this](const base::Context&, const config::Delta& d) {
      std::lock_guard lock(mu);
      got.push_back(d);
      cv.notify_all();
    };
  }
  // Returns false if fewer than n deltas have arrived after 10 seconds; the predicate counts all
  // deltas so far, so ones delivered before the call are not missed.
  bool Wait(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return got.size() >= n; });
  }
};

TEST_F(CloudSyncTest, ConfigurationArrivesInFullThenAsDeltas) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(Authorize());
  cfgsync::Service sync(cfgsync::NewGRPCConfigurationClient(channel_));
  Deltas deltas;
  // With 15 minutes as the interval, the fetches in these tests come from the start and from
  // explicit triggers.
  sync.Start(base::Context::Background(), std::chrono::minutes(15), deltas.Handler());
  ASSERT_TRUE(deltas.Wait(1));
  {
    std::lock_guard lock(deltas.mu);
    const auto& full = deltas.got[0];
    EXPECT_EQ(full.Revision, 1);
    EXPECT_EQ(full.RevisionHash, "rev-1");
    EXPECT_TRUE(full.IsFull);
    ASSERT_EQ(full.Records.size(), 2u);
    EXPECT_EQ(full.Records[0].Key, "autoUpdateEnabled");
    EXPECT_EQ(full.Records[1].Payload, "entity-1");
  }
  // Revision 2 changes only the entity record, so the next fetch, sent with revision 1, returns a
  // delta with that single record.
  auto pushed = cloud_.Control().Post("/configuration", R"(
revision: 2
hash: rev-2
records:
  - component: quorvane.orvixclient
    key: config
    type: EntityIdConfiguration
    payload-text: entity-2
)",
                                      "application/yaml");
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->status, 200) << pushed->body;
  sync.TriggerConfigSynchronization();
  ASSERT_TRUE(deltas.Wait(2));
  {
    std::lock_guard lock(deltas.mu);
    const auto& delta = deltas.got[1];
    EXPECT_EQ(delta.Revision, 2);
    EXPECT_FALSE(delta.IsFull);
    ASSERT_EQ(delta.Records.size(), 1u);
    EXPECT_EQ(delta.Records[0].Payload, "entity-2");
    EXPECT_EQ(delta.Records[0].Revision, 2);
  }
  sync.Stop();
  auto calls = cloud_.Calls(kSync);
  ASSERT_EQ(calls.size(), 2u);
  // A revision of 0 is left out of the first request's JSON (hence the default "0"); protobuf's
  // JSON mapping writes the 64-bit revision 1 as the string "1".
  EXPECT_EQ(calls[0]["request"].value("revision", "0"), "0");
  EXPECT_EQ(calls[1]["request"]["revision"], "1");
  EXPECT_EQ(calls[1]["request"]["pluginId"], "quorvane.orvixclient");
}

TEST_F(CloudSyncTest, AnswersWithoutRevisionHeadersOrTokenAreRefused) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  cfgsync::Service sync(cfgsync::NewGRPCConfigurationClient(channel_));
  auto ctx = base::Context::Background();
  // Before Authorize the credentials have no token, so the devcloud refuses the call as
  // Unauthenticated.
  auto unauthorized = sync.GetConfigFromCluster(ctx, base::AgentComponentID(), "", 0);
  ASSERT_FALSE(unauthorized);
  EXPECT_THAT(unauthorized.error().Text(),
              HasSubstr("get metadata: rpc error: code = Unauthenticated"));

  ASSERT_NO_FATAL_FAILURE(Authorize());
  // Each pass removes one revision header from one answer, and the error names that header.
  for (const char* header : {cfgsync::kRevisionHeader, cfgsync::kRevisionHashHeader}) {
    cloud_.Post("/fault", {{"method", kSync}, {"omit_headers", {header}}});
    auto d = sync.GetConfigFromCluster(ctx, base::AgentComponentID(), "", 0);
    ASSERT_FALSE(d) << header;
    EXPECT_EQ(d.error().Text(), std::string("create config delta: missing ") + header + " header");
  }
  // With both faults used up, the same call succeeds and returns the two records of revision 1.
  auto d = sync.GetConfigFromCluster(ctx, base::AgentComponentID(), "", 0);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->Records.size(), 2u);
}

TEST_F(CloudSyncTest, TriggersDuringASlowFetchCauseExactlyOneMore) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(Authorize());
  // Sync answers are delayed 400 ms, so the triggers below arrive while the first fetch is still
  // waiting for its answer.
  cloud_.Post("/fault", {{"method", kSync}, {"delay_ms", 400}});
  cfgsync::Service sync(cfgsync::NewGRPCConfigurationClient(channel_));
  Deltas deltas;
  sync.Start(base::Context::Background(), std::chrono::minutes(15), deltas.Handler());
  // The first fetch is being answered slowly once the devcloud has recorded it.
  for (int i = 0; i < 200 && cloud_.Calls(kSync).empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(cloud_.Calls(kSync).size(), 1u);
  // Three triggers during one fetch must merge into a single pending fetch.
  sync.TriggerConfigSynchronization();
  sync.TriggerConfigSynchronization();
  sync.TriggerConfigSynchronization();
  ASSERT_TRUE(deltas.Wait(2));
  std::this_thread::sleep_for(milliseconds(200));  // room for a wrong third fetch
  sync.Stop();
  // One fetch from the start and one for all three triggers.
  EXPECT_EQ(cloud_.Calls(kSync).size(), 2u);
}

}  // namespace
}  // namespace orvix
