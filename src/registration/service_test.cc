/*
 * Tests the registration service by scripting the answers of a fake gRPC client, then reading what
 * the service left behind: the waits recorded by the clock in the test's context, the status
 * setter's events, the captured log text, the data entries and the requests the fake recorded.
 * Harness wires a Service built with SimpleRequest, so the requests depend only on the inputs. It
 * also hands the fake its cancel function, so running out of script ends the run and RunToEnd's
 * receive loop stops. CreateRegisterClientRequest is tested separately over fixed host facts and
 * an environment lookup.
 */
#include "registration/service.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "core/test_support.h"
#include "log/capture.h"
#include "orvix-service/grpc/orvix_client_service.pb.h"

namespace orvix::registration {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a JWT-shaped string with a literal "sig" signature: a base64url header, then base64url
// claims that nest the client id under "orvix", with iat fixed at 1'700'000'000 and exp at iat
// plus lifetime. For example, a lifetime of 3600 gives an exp of 1'700'003'600.
std::string MakeToken(const std::string& client_id, int64_t lifetime) {
  nlohmann::json claims = {{"orvix", {{"orvix_client_id", client_id}}},
                           {"iat", 1'700'000'000},
                           {"exp", 1'700'000'000 + lifetime}};
  return base::Base64UrlEncode(R"({"alg":"HS256"})") + "." + base::Base64UrlEncode(claims.dump()) +
         ".sig";
}

// The code travels as an int, and the text gets the "rpc error: desc = " prefix that the tests
// later compare against DataEntries and Register's error text.
base::Error RpcError(grpc::StatusCode code, const std::string& msg) {
  return base::Error::Rpc(static_cast<int>(code), "rpc error: desc = " + msg);
}

// Answers registrations from a script; once the script is used up it cancels the test's
// context (so the service's task ends) and fails.
class FakeClient : public GRPCClient {
 public:
  explicit FakeClient(base::CancelFunc done) : done_(std::move(done)) {}
  void Script(base::Result<std::string> answer) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(answer));
  }
  base::Result<std::string> RegisterClient(const base::Context&,
                                           const RegisterClientRequest& req) override {
    std::lock_guard lock(mu_);
    // Every call is recorded before it is answered, including the one past the end of the script,
    // so Requests() counts that extra call too.
    requests_.push_back(req);
    if (script_.empty()) {
      // Cancelling the context ends the service's run, which lets RunToEnd's receive loop finish.
      done_();
      return RpcError(grpc::StatusCode::UNAVAILABLE, "script over");
    }
    // Answers are taken from the front, so the service sees them in the order the test scripted
    // them.
    auto a = std::move(script_.front());
    script_.pop_front();
    return a;
  }
  std::string ConnectionState() override { return "READY"; }
  // This target is the text the retry test expects in its log lines, together with its ":443"
  // port.
  std::string Target() override { return "cloud.test:443"; }
  // Returns a copy taken under the lock, so the test can read it while the service's task may
  // still be calling.
  std::vector<RegisterClientRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  base::CancelFunc done_;
  std::mutex mu_;
  std::deque<base::Result<std::string>> script_;
  std::vector<RegisterClientRequest> requests_;
};

// Builds requests from the inputs only (host facts are tested with the request creator below).
RegisterClientRequest SimpleRequest(const base::Context&, const std::string& version,
                                    const Inputs& in, bool first) {
  // Leaves out host facts, so each request carries only the version, the token, the client id and
  // the first-registration flag that the tests inspect.
  RegisterClientRequest req;
  auto* r = req.mutable_register_client_req();
  r->set_version(version);
  r->set_access_token(in.access_token);
  r->set_client_id_override(in.client_id);
  r->set_first_registration(first);
  return req;
}

// A service over the fake client and the recording clock.
struct Harness {
  Harness() {
    // The context carries clock_, which is why the service's waits show up in clock_.Sleeps().
    auto [c, cancel] = base::WithCancel(base::Context::Background(clock_));
    ctx_ = c;
    cancel_ = cancel;
    client_ = std::make_shared<FakeClient>(cancel_);
    // "2.9.3" is the version the tests expect back in DataEntries, and the lambda hands the
    // service the address of status_, whose events the tests read.
    svc_ = Service::NewServiceWithRegistrationRequestCreator(
        "2.9.3", client_, dir_.path(), SimpleRequest, [this] { return &status_; });
  }
  ~Harness() {
    // Cancels before stopping, so a run a test left going ends as well.
    cancel_();
    svc_->Stop();
  }

  // Starts the service and collects every result until the queue closes.
  std::vector<Result> RunToEnd(Inputs in = {.access_token = "tok"}) {
    // Start returns nullptr after Stop, as StartAfterStopYieldsNoQueue shows.
    auto queue = svc_->Start(ctx_, std::move(in));
    EXPECT_NE(queue, nullptr);
    std::vector<Result> out;
    while (auto r = queue->Receive()) out.push_back(std::move(*r));
    return out;
  }

  // Declared first, so the capture exists before the service is made and is destroyed after it.
  log::LogCapture logs_;
  base::InstantClock clock_;
  core::testing::ScratchDir dir_;
  // A placeholder until the constructor replaces it with the cancellable context.
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  base::RecordingClientStatusSetter status_;
  std::shared_ptr<FakeClient> client_;
  std::shared_ptr<Service> svc_;
};

// Mixing Harness into the fixture lets TEST_F bodies use its members directly.
class RegistrationTest : public ::testing::Test, public Harness {};

// Twelve UNAVAILABLE answers and then the cancelling end of the script. The first wait must fall
// in [16s, 47s], and each next wait doubles with a cap at five minutes: for example 16, 32, 64,
// 128, 256, 300, 300 seconds, or 47, 94, 188, 300 seconds.
TEST_F(RegistrationTest, RetriesFromARandomBaseDelayDoublingUpToFiveMinutes) {
  for (int i = 0; i < 12; ++i) client_->Script(RpcError(grpc::StatusCode::UNAVAILABLE, "down"));
  // Nothing succeeded, so the queue closes without a single result.
  EXPECT_TRUE(RunToEnd().empty());
  auto sleeps = clock_.Sleeps();
  ASSERT_GE(sleeps.size(), 12u);
  EXPECT_GE(sleeps[0], seconds(16));
  EXPECT_LE(sleeps[0], seconds(47));
  for (size_t i = 1; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], std::min<base::Duration>(sleeps[i - 1] * 2, minutes(5))) << i;
  }
  EXPECT_TRUE(logs_.Contains(
      "The Agent Manager (Orvix Client) registration with cloud.test:443 backend failed, will "
      "retry in "))
      << logs_.Text();
  EXPECT_TRUE(logs_.Contains("Please check that port :443 and cloud.test:443 are not blocked"));
}

// The tokens live 3600, 120 and 180 seconds. The first refresh wait is 3600 − 180 = 3420 s = 57
// minutes. The other two, 120 − 180 and 180 − 180, come to zero or less, yet 60 s is expected both
// times, so the test expects a one-minute floor.
TEST_F(RegistrationTest, RegistersAgainThreeMinutesBeforeTheTokenExpires) {
  svc_->SetInitialRegistrationDelay([] { return seconds(1); });
  client_->Script(MakeToken("c-1", 3600));
  client_->Script(MakeToken("c-1", 120));
  client_->Script(MakeToken("c-1", 180));
  auto results = RunToEnd();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0].Error.has_value());
  EXPECT_EQ(results[0].OrvixClientID, "c-1");
  EXPECT_EQ(results[0].IDToken, MakeToken("c-1", 3600));
  auto sleeps = clock_.Sleeps();
  // Refresh waits, then the retry after the script ran out.
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], minutes(57));
  EXPECT_EQ(sleeps[1], seconds(60));
  EXPECT_EQ(sleeps[2], seconds(60));
  EXPECT_TRUE(logs_.Contains("Using a custom initial registration delay provider"));
}

// The UNAUTHENTICATED answer must set jwt_expired, the malformed string must only lead to another
// attempt, and the first valid token must clear the flag.
TEST_F(RegistrationTest, UnauthenticatedMarksTheTokenExpiredUntilASuccess) {
  svc_->SetInitialRegistrationDelay([] { return seconds(1); });
  client_->Script(RpcError(grpc::StatusCode::UNAUTHENTICATED, "invalid access token"));
  client_->Script(std::string("not-a-token"));  // a malformed token is retried too
  client_->Script(MakeToken("c-7", 3600));
  // The refresh after the first success blocks handing over its result until the test takes
  // it, so the state read below is the registered one.
  client_->Script(MakeToken("c-7", 3600));
  // "given" is sent as the override on the first request, and reqs[3] is the refresh after the
  // success at reqs[2].
  auto queue = svc_->Start(ctx_, {.access_token = "tok", .client_id = "given"});
  ASSERT_NE(queue, nullptr);
  auto first = queue->Receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->OrvixClientID, "c-7");
  auto events = status_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "set jwt_expired");
  EXPECT_EQ(events[1], "clear jwt_expired");
  // After a success, registration_error reads "<nil>", the null text form.
  auto entries = svc_->DataEntries();
  EXPECT_EQ(entries,
            (std::vector<diag::DataEntry>{
                {"is_registered", true}, {"registration_error", "<nil>"}, {"version", "2.9.3"}}));
  // Drains the queue until it closes, so every scripted request has been made before Requests() is
  // read.
  while (queue->Receive()) {
  }
  auto reqs = client_->Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].register_client_req().client_id_override(), "given");
  EXPECT_EQ(reqs[3].register_client_req().client_id_override(), "c-7")
      << "later requests carry the identifier the cloud returned";
  EXPECT_TRUE(logs_.Contains("Utilizing the client id returned from the registration response"));
}

// A plain TEST that builds a fresh Harness for each code, because each code needs its own service
// and script.
TEST(RegistrationFinalTest, NotFoundAndInvalidArgumentEndRegistrationForGood) {
  for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::INVALID_ARGUMENT}) {
    Harness h;
    h.client_->Script(RpcError(code, "no such tenant"));
    EXPECT_TRUE(h.RunToEnd().empty());
    // Exactly one request, so neither code leads to another attempt.
    EXPECT_EQ(h.client_->Requests().size(), 1u);
    EXPECT_TRUE(h.logs_.Contains("Client registration has failed. Unrecoverable error occurred."));
    auto entries = h.svc_->DataEntries();
    // entries[0] is is_registered and entries[1] is registration_error, in the order the success
    // case lists them.
    EXPECT_EQ(entries[0].Value, false);
    EXPECT_EQ(entries[1].Value, "rpc error: desc = no such tenant");
  }
}

// An 80-character token must appear in the log only as a "k" prefix followed by "[...]", never in
// full. NOT_FOUND ends the run after that single request.
TEST_F(RegistrationTest, LongAccessTokenIsLoggedOnlyByItsFirstCharacters) {
  const std::string token(80, 'k');
  client_->Script(RpcError(grpc::StatusCode::NOT_FOUND, "x"));
  RunToEnd({.access_token = token});
  EXPECT_TRUE(logs_.Contains("Registering client")) << logs_.Text();
  EXPECT_TRUE(logs_.Contains("kkkkk[...]"));
  EXPECT_THAT(logs_.Text(), Not(HasSubstr(token)));
  EXPECT_EQ(client_->Requests()[0].register_client_req().access_token(), token)
      << "the request sent carries the real token";
}

// The client-id file written into the service's directory makes the first request a non-first
// registration. UNAVAILABLE then NOT_FOUND makes exactly two requests.
TEST_F(RegistrationTest, ClientIdFileDecidesTheFirstRegistrationFlag) {
  client_->Script(RpcError(grpc::StatusCode::UNAVAILABLE, "x"));
  client_->Script(RpcError(grpc::StatusCode::NOT_FOUND, "x"));
  core::testing::WriteFile(dir_.path() + "/orvixclientid", "c-1");
  RunToEnd();
  auto reqs = client_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].register_client_req().first_registration());
}

TEST_F(RegistrationTest, StartAfterStopYieldsNoQueue) {
  svc_->Stop();
  EXPECT_EQ(svc_->Start(ctx_, {}), nullptr);
}

// The third argument, false, is sent as first_registration. The failure sets jwt_expired exactly
// once, and the earlier success adds no clear event, because nothing had been set.
TEST_F(RegistrationTest, OneShotRegisterReturnsTheError) {
  client_->Script(MakeToken("c-1", 3600));
  client_->Script(RpcError(grpc::StatusCode::UNAUTHENTICATED, "expired"));
  EXPECT_TRUE(svc_->Register(ctx_, {.access_token = "t"}, false));
  auto s = svc_->Register(ctx_, {.access_token = "t"}, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "rpc error: desc = expired");
  EXPECT_THAT(status_.Events(), ElementsAre("set jwt_expired"));
  EXPECT_FALSE(client_->Requests()[0].register_client_req().first_registration());
}

// Fixed answers of every host probe.
class FixedFacts : public host::Facts {
 public:
  std::string OSDescription() override { return "Debian GNU/Linux 12"; }
  std::vector<std::string> MACAddresses(const base::Context&) override {
    return {"02:42:ac:11:00:02"};
  }
  std::vector<std::string> IPAddresses(const base::Context&) override {
    return {"127.0.0.1", "::1"};
  }
  host::Probed ContainerInstanceID() override { return container; }
  host::CloudProvider GetCloudProvider(const base::Context&) override {
    return {"i-123", "ip-10-0-0-1.ec2.internal", "eu-west-1a", host::CloudProviderKind::kAWS};
  }
  std::map<std::string, std::string> K8sEnvVars() override {
    return {{"ORVIX_K8S_NODE", "node-1"}};
  }
  host::Probed Name() override { return {"web-1", std::nullopt}; }
  // By default the probe fails with an error and an empty id. The request test later swaps in a
  // real id.
  host::Probed container{"", base::Error("it is not a container instance")};
};

TEST(CreateRegisterClientRequestTest, EveryFieldFromItsSource) {
  log::LogCapture logs;
  auto facts = std::make_shared<FixedFacts>();
  // Only CLUSTER_UID has a value, and every other variable is absent.
  auto env = [](const std::string& n) -> std::optional<std::string> {
    if (n == "CLUSTER_UID") return "cluster-9";
    return std::nullopt;
  };
  auto create = CreateRegisterClientRequest(facts, env);
  Inputs in{.access_token = "tok",
            .metadata = "meta",
            .client_id = "cid",
            .override_hostname = "alias",
            .serial_number = "SN1",
            .start_time_unix = 1700000000,
            .managed_locally = true};
  auto ctx = base::Context::Background();
  auto req = create(ctx, "2.9.3", in, true);
  const auto& r = req.register_client_req();
  EXPECT_EQ(r.version(), "2.9.3");
  EXPECT_EQ(r.os_version(), "Debian GNU/Linux 12");
  EXPECT_NE(r.architecture(), 0);
  // 36 characters is the length of a UUID's hyphenated text form.
  EXPECT_EQ(r.process_uuid().size(), 36u);
  EXPECT_EQ(r.access_token(), "tok");
  EXPECT_EQ(r.metadata(), "meta");
  EXPECT_EQ(r.client_id_override(), "cid");
  EXPECT_TRUE(r.first_registration());
  EXPECT_EQ(r.start_time_unix(), 1700000000);
  EXPECT_EQ(r.cluster_uid(), "cluster-9");
  EXPECT_TRUE(r.managed_locally());
  const auto& h = r.host_info();
  EXPECT_EQ(h.serial_number(), "SN1");
  EXPECT_THAT(h.mac_addresses(), ElementsAre("02:42:ac:11:00:02"));
  EXPECT_THAT(h.ip_addresses(), ElementsAre("127.0.0.1", "::1"));
  EXPECT_EQ(h.container_id(), "");
  EXPECT_EQ(h.cloud_provider(), 1);
  EXPECT_EQ(h.cloud_instance_id(), "i-123");
  EXPECT_EQ(h.cloud_instance_zone(), "eu-west-1a");
  EXPECT_EQ(h.cloud_instance_host_name(), "ip-10-0-0-1.ec2.internal");
  EXPECT_EQ(h.kubernetes_environment().at("ORVIX_K8S_NODE"), "node-1");
  EXPECT_EQ(h.os_host_name(), "web-1");
  EXPECT_EQ(h.override_hostname(), "alias");
  // A failing container probe is logged, and the container id is left empty.
  EXPECT_TRUE(logs.Contains("Cannot obtain container id, assuming VM or bare metal server"));
  // Calling again with the same inputs must give a different process UUID.
  EXPECT_NE(create(ctx, "2.9.3", in, true).register_client_req().process_uuid(), r.process_uuid())
      << "a fresh process UUID per request";

  // In a container the node's cloud host name is left out.
  facts->container = {"abc123", std::nullopt};
  // With a container id set, the cloud host name must come out empty, while the container id is
  // passed through.
  auto in_container = create(ctx, "2.9.3", in, false).register_client_req().host_info();
  EXPECT_EQ(in_container.container_id(), "abc123");
  EXPECT_EQ(in_container.cloud_instance_host_name(), "");
}

}  // namespace
}  // namespace orvix::registration
