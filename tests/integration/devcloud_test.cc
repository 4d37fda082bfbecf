// Runs the built orvix-devcloud and talks to it through the agent's own cloud connection:
// registration, ID-token claims, injected faults, the call record, the configuration stream
// served from a scenario and the bearer token check of the other services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "configuration-service/grpc/cfg_service.grpc.pb.h"
#include "configuration-service/messages/auto_update.pb.h"
#include "configuration-service/messages/log_level.pb.h"
#include "core/command.h"
#include "grpcutil/connection.h"
#include "mailbox/grpc/mbx_client_service.grpc.pb.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"
#include "sluice-service/grpc/sluice_service.grpc.pb.h"
#include "tests/integration/cloud_token.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

namespace reg = ::quorvane::orvix::service::contract::internal;
namespace cfg = ::quorvane::orvix::configurationservice::contract::internal;
namespace cfgmsg = cfg::messages;
namespace mbx = ::quorvane::orvix::mailbox::service::contract::internal;
namespace sluice = ::quorvane::sluice::internal;
using testing::DevCloudProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunProgram;
using testing::Scratch;

// Passed both as the devcloud's -access-token and as the access token in the registration request
// body.
constexpr char kToken[] = "devcloud-integration-access-token";
// The full method path. It names the fault target and is compared against each recorded call's
// method; the short name "RegisterClient" is also accepted when injecting faults.
constexpr char kRegisterMethod[] =
    "/quorvane.orvix.service.contract.internal.OrvixClientService/RegisterClient";

// URL-safe base64 with or without padding; nullopt on a character outside the alphabet.
std::vector<std::string> SplitDots(const std::string& text) {
  // Starts with one empty part, so "" gives one part and "a.b.c" gives three. Each dot opens a new
  // part, so two dots in a row give an empty part. A well-formed ID token gives exactly three.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Registration tests against a devcloud with a call record and a two-hour token lifetime. The stub
// uses bearer credentials that start empty.
class DevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-record", record_path(), "-token-lifetime", "2h"}));
    creds_ = std::make_shared<grpcutil::BearerCredentials>();
    auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    // Only a registration stub is kept; the channel itself lives on inside it.
    stub_ = reg::OrvixClientService::NewStub(*channel);
  }

  void TearDown() override {
    stub_.reset();
    core::ExitStatus status = cloud_.Stop();
    EXPECT_TRUE(status.Success()) << status.Text();
  }

  // The call record lives in the scratch directory and is read back by
  // CallsAreRecordedWithMetadataAndMaskedAccessToken.
  std::string record_path() const { return s_.Path("calls.jsonl"); }

  // Builds a first registration with fixed version, process id and one MAC address. The host name
  // defaults to "host-a", which the recorded-call test checks.
  static reg::RegisterClientRequest Request(const std::string& token,
                                            const std::string& host = "host-a") {
    reg::RegisterClientRequest req;
    auto* r = req.mutable_register_client_req();
    r->set_version("2.9.3");
    r->set_access_token(token);
    r->set_process_uuid("0b7bd1a6-8c31-4a51-9d4c-2f5d0c0c1e11");
    r->set_first_registration(true);
    r->mutable_host_info()->set_os_host_name(host);
    r->mutable_host_info()->add_mac_addresses("02:00:00:00:00:01");
    return req;
  }

  // RegisterClient as the agent makes it: no bearer header, the token in the body.
  grpc::Status Register(const reg::RegisterClientRequest& req, reg::RegisterClientResponse* resp) {
    grpc::ClientContext ctx;
    // Without this the bearer credentials would add an authorization header. The recorded-call
    // test shows that neither that header nor this marker reaches the devcloud.
    grpcutil::SkipSettingTokenHeader(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return stub_->RegisterClient(&ctx, req, resp);
  }

  // Checks the token's shape and header, then returns its payload claims. Shape errors record a
  // failure and give JSON null, so callers test is_object. The signature is not checked here.
  nlohmann::json Claims(const std::string& token) {
    auto parts = SplitDots(token);
    EXPECT_EQ(parts.size(), 3u) << token;
    if (parts.size() != 3) return nullptr;
    auto header = base::Base64UrlDecode(parts[0]);
    auto payload = base::Base64UrlDecode(parts[1]);
    EXPECT_TRUE(header && payload) << token;
    if (!header || !payload) return nullptr;
    // The header's alg claim must be HS256.
    EXPECT_EQ(nlohmann::json::parse(*header).value("alg", ""), "HS256");
    return nlohmann::json::parse(*payload);
  }

  // A new HTTP client on each call. The control port comes from the ready line read by Start.
  httplib::Client Control() { return httplib::Client("127.0.0.1", cloud_.control_port()); }

  // count is how many of the following calls to the method get this code. ASSERTs here leave only
  // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void InjectFault(const std::string& method, const std::string& code, int count) {
    auto res = Control().Post(
        "/fault", nlohmann::json{{"method", method}, {"code", code}, {"count", count}}.dump(),
        "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Returns JSON null if the request fails, so callers check is_array first.
  nlohmann::json Calls() {
    auto res = Control().Get("/calls");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200);
    return nlohmann::json::parse(res->body);
  }

  Scratch s_;
  DevCloudProcess cloud_;
  std::shared_ptr<grpcutil::BearerCredentials> creds_;
  std::unique_ptr<reg::OrvixClientService::Stub> stub_;
};

TEST_F(DevCloudTest, RegistrationIssuesIdTokenWithClientIdAndLifetime) {
  reg::RegisterClientResponse resp;
  grpc::Status status = Register(Request(kToken), &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  nlohmann::json claims = Claims(resp.result());
  ASSERT_TRUE(claims.is_object());
  std::string id = claims["orvix"]["orvix_client_id"].get<std::string>();
  // The client id must be 36 characters long.
  EXPECT_EQ(id.size(), 36u) << id;
  int64_t iat = claims["iat"].get<int64_t>();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // iat must be within 60 seconds of this machine's clock.
  EXPECT_LE(std::abs(now - iat), 60);
  // 7200 seconds is the 2h set by -token-lifetime.
  EXPECT_EQ(claims["exp"].get<int64_t>() - iat, 7200);

  // A client that names its identifier keeps it; one that names none is a new client.
  reg::RegisterClientRequest named = Request(kToken);
  // Naming the id issued above keeps that id for the new registration.
  named.mutable_register_client_req()->set_client_id_override(id);
  reg::RegisterClientResponse again;
  ASSERT_TRUE(Register(named, &again).ok());
  EXPECT_EQ(Claims(again.result())["orvix"]["orvix_client_id"], id);
  reg::RegisterClientResponse other;
  ASSERT_TRUE(Register(Request(kToken), &other).ok());
  // A registration without an id override gets a new client id.
  EXPECT_NE(Claims(other.result())["orvix"]["orvix_client_id"], id);
}

TEST_F(DevCloudTest, WrongOrMissingAccessTokenIsUnauthenticated) {
  reg::RegisterClientResponse resp;
  // A wrong token and an empty token are both refused.
  EXPECT_EQ(Register(Request("not-the-token"), &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Register(Request(""), &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // A refused registration leaves the response's result empty.
  EXPECT_TRUE(resp.result().empty());
}

TEST_F(DevCloudTest, InjectedFaultsAnswerTheNextCallsOnly) {
  // A count of 1 answers only the next call.
  ASSERT_NO_FATAL_FAILURE(InjectFault(kRegisterMethod, "NotFound", 1));
  reg::RegisterClientResponse resp;
  grpc::Status first = Register(Request(kToken), &resp);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::NOT_FOUND);
  // 5 is the gRPC numeric code for NOT_FOUND.
  EXPECT_EQ(grpcutil::StatusError(first).RpcCode(), 5);
  // The test expects NOT_FOUND to be classed as unrecoverable.
  EXPECT_TRUE(grpcutil::WrapIfUnrecoverable(grpcutil::StatusError(first)).IsUnrecoverable());
  // The fault is used up, so the next call succeeds.
  EXPECT_TRUE(Register(Request(kToken), &resp).ok());

  // The short method name matches too. A count of 2 fails two calls in a row.
  ASSERT_NO_FATAL_FAILURE(InjectFault("RegisterClient", "Unavailable", 2));
  EXPECT_EQ(Register(Request(kToken), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Register(Request(kToken), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Register(Request(kToken), &resp).ok());
}

TEST_F(DevCloudTest, AnOutageFailsEveryCallUntilItEnds) {
  // for_ms opens a 1.5-second window in which every call fails, with no count.
  auto res = Control().Post(
      "/fault", R"({"method": "RegisterClient", "code": "Unavailable", "for_ms": 1500})",
      "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  reg::RegisterClientResponse resp;
  // Three immediate calls all fall inside the window.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Register(Request(kToken), &resp).error_code(), grpc::StatusCode::UNAVAILABLE) << i;
  }
  // Polls past the end of the window (bounded).
  bool served = false;
  // At most 100 tries, 50 ms apart: about 5 seconds plus call time, well past the 1.5-second
  // window.
  for (int i = 0; i < 100 && !served; ++i) {
    served = Register(Request(kToken), &resp).ok();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(Register(Request(kToken), &resp).ok()) << "the outage is over for good";
}

TEST_F(DevCloudTest, TokenLifetimeChangesForLaterRegistrations) {
  // The lifetime set here overrides the 2h from startup for registrations made after it.
  auto res = Control().Post("/token-lifetime", R"({"seconds": 120})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  reg::RegisterClientResponse resp;
  ASSERT_TRUE(Register(Request(kToken), &resp).ok());
  auto claims = Claims(resp.result());
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 120);
}

TEST_F(DevCloudTest, ControlApiRejectsBadFaults) {
  // Each body breaks one rule: an unknown or OK code, text that is not JSON, no method, a method
  // with nothing to do, an empty codes list or one holding a non-string, a negative delay, a
  // non-list omit_headers, count 0, for_ms 0, and for_ms combined with count or with codes.
  for (const char* body : {
           R"({"method": "RegisterClient", "code": "Nope"})",
           "not json",
           R"({"code": "Unavailable"})",
           R"({"method": "RegisterClient"})",
           R"({"method": "RegisterClient", "code": "OK"})",
           R"({"method": "RegisterClient", "codes": []})",
           R"({"method": "RegisterClient", "codes": ["Unavailable", 3]})",
           R"({"method": "RegisterClient", "delay_ms": -1})",
           R"({"method": "RegisterClient", "omit_headers": "x"})",
           R"({"method": "RegisterClient", "code": "Unavailable", "count": 0})",
           R"({"method": "RegisterClient", "code": "Unavailable", "for_ms": 0})",
           R"({"method": "RegisterClient", "code": "Unavailable", "for_ms": 5, "count": 2})",
           R"({"method": "RegisterClient", "codes": ["Unavailable"], "for_ms": 5})",
       }) {
    auto res = Control().Post("/fault", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  // Zero seconds, seconds given as a string, and a missing seconds field are all refused.
  for (const char* body : {R"({"seconds": 0})", R"({"seconds": "1"})", "{}"}) {
    auto res = Control().Post("/token-lifetime", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
  }
  // After all the refusals the control API still answers.
  auto health = Control().Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(DevCloudTest, CallsAreRecordedWithMetadataAndMaskedAccessToken) {
  // A bearer token is set, yet registration skips it.
  creds_->SetToken("previous-id-token");
  reg::RegisterClientResponse resp;
  ASSERT_TRUE(Register(Request(kToken), &resp).ok());
  ASSERT_NO_FATAL_FAILURE(InjectFault(kRegisterMethod, "InvalidArgument", 1));
  // The second call meets the injected fault.
  EXPECT_EQ(Register(Request(kToken), &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  nlohmann::json calls = Calls();
  ASSERT_TRUE(calls.is_array());
  // The faulted call is recorded too.
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  for (const auto& call : calls) {
    EXPECT_EQ(call["method"], kRegisterMethod);
    EXPECT_TRUE(call["time"].is_string());
    ASSERT_TRUE(call["metadata"].is_object());
    EXPECT_FALSE(call["metadata"].contains("authorization")) << call.dump();
    EXPECT_FALSE(call["metadata"].contains(grpcutil::kCtxKeySkipSettingTokenHeader));
    const auto& req = call["request"]["registerClientReq"];
    // The access token is masked in the record. Request fields appear under their camelCase JSON
    // names.
    EXPECT_EQ(req["accessToken"], "[***]");
    EXPECT_EQ(req["version"], "2.9.3");
    EXPECT_EQ(req["hostInfo"]["osHostName"], "host-a");
  }
  // A faulted call's record names the code it was answered with.
  EXPECT_EQ(calls[1]["fault"], "InvalidArgument");

  // The record file holds the same calls, one per line, and never the token.
  std::string record = s_.Read("calls.jsonl");
  EXPECT_THAT(record, Not(HasSubstr(kToken)));
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  // Splits the file at line feeds; only lines ending in a line feed are parsed.
  for (size_t nl; (nl = record.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(nlohmann::json::parse(record.substr(start, nl - start)));
  }
  ASSERT_EQ(lines.size(), 2u) << record;
  // Each line must match the /calls entry at the same position.
  EXPECT_EQ(lines[0], calls[0]);
  EXPECT_EQ(lines[1], calls[1]);

  // The bearer header does go out on calls that do not skip it.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(stub_->RegisterClient(&ctx, Request(kToken), &resp).ok());
  calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  // The header is recorded as sent.
  EXPECT_EQ(calls[2]["metadata"]["authorization"], "Bearer previous-id-token");
}

TEST(DevCloudProgramTest, HelpAndBadOptions) {
  Scratch s;
  // -h exits 0 and prints usage on stderr.
  Outcome help = RunProgram(ORVIX_DEVCLOUD_BIN, {"-h"}, s.dir());
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("Usage: orvix-devcloud -access-token <token>"));
  EXPECT_THAT(help.err, HasSubstr("-token-lifetime"));

  // No arguments at all: the missing access token gives exit code 2.
  Outcome no_token = RunProgram(ORVIX_DEVCLOUD_BIN, {}, s.dir());
  EXPECT_EQ(no_token.code, 2);
  EXPECT_THAT(no_token.err, HasSubstr("-access-token is required"));

  Outcome elsewhere =
      RunProgram(ORVIX_DEVCLOUD_BIN, {"-access-token", "t", "-listen", "0.0.0.0:0"}, s.dir());
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_THAT(elsewhere.err, HasSubstr("only 127.0.0.1 is served"));
}

TEST(DevCloudProgramTest, StopsOnSigint) {
  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(cloud.Start({"-access-token", "t"}));
  // Only the control port is used; health answers with the body "ok\n".
  httplib::Client control("127.0.0.1", cloud.control_port());
  auto res = control.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok\n");
  // SIGINT, like SIGTERM, must give a clean exit.
  core::ExitStatus status = cloud.Stop(SIGINT);
  EXPECT_TRUE(status.Success()) << status.Text();
}

TEST(DevCloudProgramTest, ServesARepositoryDirectoryReadOnly) {
  Scratch s;
  s.Write("repo/acme/1.0.0/manifest.yaml", "schema-version: v1\n");
  // The file lies outside the repository; the traversal paths below all aim at it.
  s.Write("secret.txt", "outside the repository");
  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(cloud.Start({"-access-token", "t", "-tuf-repo", s.Path("repo")}));
  httplib::Client control("127.0.0.1", cloud.control_port());
  // Repository files are served under /tuf/repository/ with their bytes unchanged.
  auto file = control.Get("/tuf/repository/acme/1.0.0/manifest.yaml");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "schema-version: v1\n");
  // A directory, a missing file, plain and percent-encoded "..", and a double slash all get 404.
  for (const char* path : {"/tuf/repository/acme", "/tuf/repository/acme/1.0.0/absent",
                           "/tuf/repository/../secret.txt", "/tuf/repository/acme/../../secret.txt",
                           "/tuf/repository/%2E%2E/secret.txt", "/tuf/repository//etc/passwd"}) {
    auto res = control.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST(DevCloudProgramTest, ServesTlsWithItsOwnAuthority) {
  // The transport reads GRPC_DEFAULT_SSL_ROOTS_FILE_PATH once, at the first secure channel of the
  // process, so only the first run in a process (ctest runs each test alone) can trust a new CA.
  static bool roots_loaded = false;
  // The static flag lets a second run in the same process skip, since its CA could not be trusted.
  if (roots_loaded) GTEST_SKIP() << "trusted roots already loaded in this process";
  roots_loaded = true;
  Scratch s;
  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(
      cloud.Start({"-access-token", kToken, "-tls", "-record", s.Path("calls.jsonl")}));
  ASSERT_TRUE(s.Exists("ca.pem"));
  EXPECT_THAT(s.Read("ca.pem"), HasSubstr("-----BEGIN CERTIFICATE-----"));
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", s.Path("ca.pem").c_str(), 1);
  // insecure=false dials TLS, trusting only the roots file named above.
  auto channel = grpcutil::Dial("127.0.0.1", cloud.grpc_port(), /*insecure=*/false,
                                std::make_shared<grpcutil::BearerCredentials>());
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  {
    auto stub = reg::OrvixClientService::NewStub(*channel);
    reg::RegisterClientRequest req;
    req.mutable_register_client_req()->set_access_token(kToken);
    reg::RegisterClientResponse resp;
    grpc::ClientContext ctx;
    grpcutil::SkipSettingTokenHeader(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    grpc::Status status = stub->RegisterClient(&ctx, req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_FALSE(resp.result().empty());
  }
  // Releases the channel before unsetting the variable and stopping the devcloud.
  channel->reset();
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  core::ExitStatus status = cloud.Stop();
  EXPECT_TRUE(status.Success()) << status.Text();
}

// The agent's component name; the agent's records in kScenario use it, and Sync asks for it by
// default.
constexpr char kAgent[] = "quorvane.orvixclient";

// Two revisions: the first sets auto-update and the entity, the second turns auto-update off and
// sets the log level; a plugin's record sits beside the agent's.
constexpr char kScenario[] = R"(- revision: 1
  hash: rev-1-hash
  records:
    - component: quorvane.orvixclient
      key: autoUpdateEnabled
      type: updateConfig
      message: quorvane.orvix.configurationservice.contract.internal.messages.AutoUpdate
      payload-json: {enabled: true}
    - component: quorvane.orvixclient
      key: config
      type: EntityIdConfiguration
      payload-text: entity-42
    - component: quorvane.some-plugin
      instance: inst-1
      key: settings
      type: pluginConfig
      payload-text: "plugin settings"
- revision: 2
  hash: rev-2-hash
  records:
    - component: quorvane.orvixclient
      key: autoUpdateEnabled
      type: updateConfig
      message: quorvane.orvix.configurationservice.contract.internal.messages.AutoUpdate
      payload-json: '{"enabled": false}'
    - component: quorvane.orvixclient
      key: loggingSettings
      type: logLevel
      message: quorvane.orvix.configurationservice.contract.internal.messages.LogLevel
      payload-json: {clientLoggingLevel: LEVEL_DEBUG}
)";

// One answer of the configuration stream.
struct SyncAnswer {
  // Server initial metadata, copied after the stream ends; a multimap, so repeated keys keep every
  // value.
  grpc::Status status;
  std::multimap<std::string, std::string> metadata;
  std::vector<cfg::ConfigurationExternalServiceSyncConfigurationResp> records;

  // Returns the first value stored for the key, or nullopt when the key is absent.
  std::optional<std::string> Header(const std::string& key) const {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    return it->second;
  }
  // Keys in the order the stream sent the records.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& r : records) keys.push_back(r.key());
    return keys;
  }
};

// A devcloud loaded with kScenario, and stubs for registration, configuration, mailbox and Sluice
// on one channel that shares one set of bearer credentials.
class DevCloudConfigTest : public ::testing::Test {
 protected:
  // A poll of an empty mailbox holds only briefly here.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartCloud({"-mailbox-hold", "100ms"})); }

  // All four stubs are released before Stop.
  void TearDown() override {
    cfg_stub_.reset();
    reg_stub_.reset();
    mbx_stub_.reset();
    sluice_stub_.reset();
    core::ExitStatus status = cloud_.Stop();
    EXPECT_TRUE(status.Success()) << status.Text();
  }

  // Writes kScenario each time, then appends extra after the scenario arguments.
  void StartCloud(std::vector<std::string> extra) {
    s_.Write("scenario.yaml", kScenario);
    std::vector<std::string> args = {"-access-token", kToken, "-scenario",
                                     s_.Path("scenario.yaml")};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_NO_FATAL_FAILURE(cloud_.Start(args));
    creds_ = std::make_shared<grpcutil::BearerCredentials>();
    auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    channel_ = *channel;
    // Tests set the token on creds_, which applies to every stub on this channel.
    reg_stub_ = reg::OrvixClientService::NewStub(*channel);
    cfg_stub_ = cfg::ConfigurationExternalService::NewStub(*channel);
    mbx_stub_ = mbx::MailboxClientService::NewStub(*channel);
    sluice_stub_ = sluice::SluiceService::NewStub(*channel);
  }

  // An ID token from RegisterClient.
  std::string IdToken() { return testing::RegisterForIdToken(channel_, kToken, "host-c"); }

  // Asks for changes after revision; revision 0 gets the full set. Reads the stream to its end
  // before Finish; the headers are read after that.
  SyncAnswer Sync(int64_t revision, const std::string& plugin = kAgent,
                  const std::string& instance = "") {
    cfg::ConfigurationExternalServiceSyncConfigurationRequest req;
    req.set_revision(revision);
    req.set_plugin_id(plugin);
    req.set_instance_id(instance);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto reader = cfg_stub_->SyncConfiguration(&ctx, req);
    SyncAnswer answer;
    cfg::ConfigurationExternalServiceSyncConfigurationResponse resp;
    while (reader->Read(&resp)) answer.records.push_back(resp.configuration());
    answer.status = reader->Finish();
    // Header keys and values are grpc::string_ref, so they are copied into std::string.
    for (const auto& [k, v] : ctx.GetServerInitialMetadata()) {
      answer.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    return answer;
  }

  // Drains the stream, discarding the messages; only the final status matters. With the 100 ms
  // hold from SetUp an empty mailbox ends quickly.
  grpc::Status GetMessagesForPlugin() {
    mbx::GetMessagesRequest req;
    auto* plugin = req.add_plugins();
    plugin->set_plugin_id(kAgent);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto reader = mbx_stub_->GetMessagesForPlugin(&ctx, req);
    mbx::GetMessagesResponse resp;
    while (reader->Read(&resp)) {
    }
    return reader->Finish();
  }

  // Message id 7 was never uploaded; only the gRPC status is used.
  grpc::Status GetSendMessageStatus() {
    sluice::GetSendMessageStatusRequest req;
    req.set_message_id(7);
    sluice::GetSendMessageStatusResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return sluice_stub_->GetSendMessageStatus(&ctx, req, &resp);
  }

  httplib::Client Control() { return httplib::Client("127.0.0.1", cloud_.control_port()); }

  Scratch s_;
  DevCloudProcess cloud_;
  std::shared_ptr<grpcutil::BearerCredentials> creds_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<reg::OrvixClientService::Stub> reg_stub_;
  std::unique_ptr<cfg::ConfigurationExternalService::Stub> cfg_stub_;
  std::unique_ptr<mbx::MailboxClientService::Stub> mbx_stub_;
  std::unique_ptr<sluice::SluiceService::Stub> sluice_stub_;
};

TEST_F(DevCloudConfigTest, FullAnswerAtRevisionZero) {
  creds_->SetToken(IdToken());
  SyncAnswer full = Sync(0);
  ASSERT_TRUE(full.status.ok()) << full.status.error_message();
  // The headers name the newest revision and its hash. The full marker is checked for presence
  // only.
  EXPECT_EQ(full.Header("qv-orvixclient-plugin-config-revision"), "2");
  EXPECT_EQ(full.Header("qv-orvixclient-plugin-config-revision-hash"), "rev-2-hash");
  EXPECT_TRUE(full.Header("qv-orvixclient-plugin-config-full").has_value());
  // The plugin's record is left out; the agent's keys come in the order first set.
  ASSERT_THAT(full.Keys(),
              ::testing::ElementsAre("autoUpdateEnabled", "config", "loggingSettings"));

  // The newest record of a key wins and carries the revision that set it.
  EXPECT_EQ(full.records[0].type(), "updateConfig");
  // Revision 2 turned auto-update off, so this record carries revision 2.
  EXPECT_EQ(full.records[0].revision(), 2);
  cfgmsg::AutoUpdate auto_update;
  ASSERT_TRUE(auto_update.ParseFromString(full.records[0].payload()));
  EXPECT_FALSE(auto_update.enabled());
  EXPECT_EQ(full.records[1].type(), "EntityIdConfiguration");
  EXPECT_EQ(full.records[1].payload(), "entity-42");
  // config was set only in revision 1, so it keeps revision 1.
  EXPECT_EQ(full.records[1].revision(), 1);
  cfgmsg::LogLevel level;
  ASSERT_TRUE(level.ParseFromString(full.records[2].payload()));
  EXPECT_EQ(level.client_logging_level(), cfgmsg::LEVEL_DEBUG);

  // A plugin instance gets only its own records.
  SyncAnswer plugin = Sync(0, "quorvane.some-plugin", "inst-1");
  ASSERT_TRUE(plugin.status.ok()) << plugin.status.error_message();
  ASSERT_THAT(plugin.Keys(), ::testing::ElementsAre("settings"));
  EXPECT_EQ(plugin.records[0].payload(), "plugin settings");
  EXPECT_TRUE(Sync(0, "quorvane.some-plugin", "other").records.empty());

  // The call is recorded with its request.
  auto res = Control().Get(
      "/calls?method=/quorvane.orvix.configurationservice.contract.internal."
      "ConfigurationExternalService/SyncConfiguration");
  ASSERT_TRUE(res);
  auto calls = nlohmann::json::parse(res->body);
  // All three Sync calls above were recorded.
  ASSERT_EQ(calls.size(), 3u) << res->body;
  EXPECT_EQ(calls[0]["request"]["pluginId"], kAgent);
}

TEST_F(DevCloudConfigTest, DeltaAfterOlderRevisionAndNothingAtNewest) {
  creds_->SetToken(IdToken());
  // After revision 1, only the keys revision 2 set are sent, and the full marker is absent.
  SyncAnswer delta = Sync(1);
  ASSERT_TRUE(delta.status.ok()) << delta.status.error_message();
  EXPECT_EQ(delta.Header("qv-orvixclient-plugin-config-revision"), "2");
  EXPECT_EQ(delta.Header("qv-orvixclient-plugin-config-revision-hash"), "rev-2-hash");
  EXPECT_FALSE(delta.Header("qv-orvixclient-plugin-config-full").has_value());
  EXPECT_THAT(delta.Keys(), ::testing::ElementsAre("autoUpdateEnabled", "loggingSettings"));

  // At the newest revision the stream is empty, but the headers are still sent.
  SyncAnswer newest = Sync(2);
  ASSERT_TRUE(newest.status.ok()) << newest.status.error_message();
  EXPECT_EQ(newest.Header("qv-orvixclient-plugin-config-revision"), "2");
  EXPECT_EQ(newest.Header("qv-orvixclient-plugin-config-revision-hash"), "rev-2-hash");
  EXPECT_FALSE(newest.Header("qv-orvixclient-plugin-config-full").has_value());
  EXPECT_TRUE(newest.records.empty());

  // A revision this devcloud never held gets the full set.
  SyncAnswer unknown = Sync(17);
  EXPECT_TRUE(unknown.Header("qv-orvixclient-plugin-config-full").has_value());
  EXPECT_EQ(unknown.records.size(), 3u);
}

TEST_F(DevCloudConfigTest, PushedRevisionIsServed) {
  creds_->SetToken(IdToken());
  // Pushes revision 5 as YAML through the control API.
  auto res = Control().Post("/configuration", R"(revision: 5
hash: rev-5-hash
records:
  - component: quorvane.orvixclient
    key: config
    type: EntityIdConfiguration
    payload-text: entity-43
)",
                            "application/yaml");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  // From revision 2, only what revision 5 changed is sent.
  SyncAnswer delta = Sync(2);
  ASSERT_TRUE(delta.status.ok()) << delta.status.error_message();
  EXPECT_EQ(delta.Header("qv-orvixclient-plugin-config-revision"), "5");
  EXPECT_EQ(delta.Header("qv-orvixclient-plugin-config-revision-hash"), "rev-5-hash");
  ASSERT_THAT(delta.Keys(), ::testing::ElementsAre("config"));
  EXPECT_EQ(delta.records[0].payload(), "entity-43");
  EXPECT_EQ(delta.records[0].revision(), 5);
  // After revision 1: what revisions 2 and 5 set, in the order first set.
  EXPECT_THAT(Sync(1).Keys(),
              ::testing::ElementsAre("autoUpdateEnabled", "loggingSettings", "config"));
  EXPECT_TRUE(Sync(5).records.empty());

  // JSON works too; a revision that is not newer, or a broken one, is refused.
  res = Control().Post("/configuration", R"({"revision": 6, "hash": "rev-6-hash", "records": []})",
                       "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Revision 6 again gets 409.
  res = Control().Post("/configuration", R"({"revision": 6, "hash": "again"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409) << res->body;
  // YAML that cannot be parsed gets 400.
  res = Control().Post("/configuration", "revision: [7", "application/yaml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body;

  // Lists every held revision: 1, 2, 5 and 6.
  res = Control().Get("/configuration");
  ASSERT_TRUE(res);
  auto held = nlohmann::json::parse(res->body);
  ASSERT_EQ(held.size(), 4u) << res->body;
  EXPECT_EQ(held[2]["revision"], 5);
  // Records come back in the scenario's own form, with payload-text.
  EXPECT_EQ(held[2]["records"][0]["payload-text"], "entity-43");
  EXPECT_EQ(held[3]["hash"], "rev-6-hash");
}

TEST_F(DevCloudConfigTest, MissingOrForgedTokenIsUnauthenticated) {
  // The credentials hold no token yet.
  EXPECT_EQ(Sync(0).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);

  creds_->SetToken("not-a-token");
  EXPECT_EQ(Sync(0).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // The claims changed under a valid signature.
  std::string token = IdToken();
  auto parts = SplitDots(token);
  ASSERT_EQ(parts.size(), 3u);
  nlohmann::json claims = nlohmann::json::parse(*base::Base64UrlDecode(parts[1]));
  claims["exp"] = claims["exp"].get<int64_t>() + 100000;
  creds_->SetToken(parts[0] + "." + base::Base64UrlEncode(claims.dump()) + "." + parts[2]);
  SyncAnswer forged = Sync(0);
  EXPECT_EQ(forged.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(forged.records.empty());

  // The untouched token still works.
  creds_->SetToken(token);
  EXPECT_TRUE(Sync(0).status.ok());
}

TEST_F(DevCloudConfigTest, MailboxAndSluiceCheckTheToken) {
  // Both calls are refused before a token is set.
  EXPECT_EQ(GetMessagesForPlugin().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(GetSendMessageStatus().error_code(), grpc::StatusCode::UNAUTHENTICATED);

  creds_->SetToken(IdToken());
  // Nothing is queued: the poll ends cleanly once the hold is over. The mailbox itself is
  // covered by mailbox_test.cc, the Sluice collector by devcloud_sluice_test.cc.
  grpc::Status mailbox = GetMessagesForPlugin();
  EXPECT_TRUE(mailbox.ok()) << mailbox.error_message();
  EXPECT_TRUE(GetSendMessageStatus().ok());

  auto res = Control().Get(
      "/calls?method=/quorvane.orvix.mailbox.service.contract.internal.MailboxClientService/"
      "GetMessagesForPlugin");
  ASSERT_TRUE(res);
  auto calls = nlohmann::json::parse(res->body);
  // The refused first poll is recorded too; calls[1] is the authenticated one.
  ASSERT_EQ(calls.size(), 2u) << res->body;
  EXPECT_EQ(calls[1]["request"]["plugins"][0]["pluginId"], kAgent);
}

TEST(DevCloudScenarioTest, ExpiredTokenIsUnauthenticated) {
  Scratch s;
  s.Write("scenario.yaml", kScenario);
  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(cloud.Start(
      {"-access-token", kToken, "-token-lifetime", "1s", "-scenario", s.Path("scenario.yaml")}));
  auto creds = std::make_shared<grpcutil::BearerCredentials>();
  auto channel = grpcutil::Dial("127.0.0.1", cloud.grpc_port(), /*insecure=*/true, creds);
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  {
    auto reg_stub = reg::OrvixClientService::NewStub(*channel);
    reg::RegisterClientRequest req;
    req.mutable_register_client_req()->set_access_token(kToken);
    reg::RegisterClientResponse resp;
    grpc::ClientContext reg_ctx;
    grpcutil::SkipSettingTokenHeader(reg_ctx);
    reg_ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(reg_stub->RegisterClient(&reg_ctx, req, &resp).ok());
    creds->SetToken(resp.result());
    // 2.1 seconds is past the one-second lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));

    auto cfg_stub = cfg::ConfigurationExternalService::NewStub(*channel);
    cfg::ConfigurationExternalServiceSyncConfigurationRequest sync;
    sync.set_plugin_id(kAgent);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto reader = cfg_stub->SyncConfiguration(&ctx, sync);
    cfg::ConfigurationExternalServiceSyncConfigurationResponse item;
    // An expired token gets no records at all.
    EXPECT_FALSE(reader->Read(&item));
    grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_THAT(status.error_message(), HasSubstr("expired"));
  }
  channel->reset();
  core::ExitStatus status = cloud.Stop();
  EXPECT_TRUE(status.Success()) << status.Text();
}

TEST(DevCloudScenarioTest, BrokenScenarioStopsStartUpWithFileAndLine) {
  Scratch s;
  s.Write("broken.yaml", "- revision: 1\n  hash: h\n  records: [\n");
  Outcome syntax = RunProgram(ORVIX_DEVCLOUD_BIN,
                              {"-access-token", "t", "-scenario", s.Path("broken.yaml")}, s.dir());
  EXPECT_EQ(syntax.code, 2);
  EXPECT_THAT(syntax.err, HasSubstr(s.Path("broken.yaml") + ":4:"));

  // The message field names a type the devcloud does not know.
  s.Write("unknown.yaml",
          "- revision: 1\n  hash: h\n  records:\n    - component: c\n      key: k\n"
          "      type: t\n      message: no.such.Message\n      payload-json: {}\n");
  Outcome unknown = RunProgram(
      ORVIX_DEVCLOUD_BIN, {"-access-token", "t", "-scenario", s.Path("unknown.yaml")}, s.dir());
  EXPECT_EQ(unknown.code, 2);
  EXPECT_THAT(unknown.err, HasSubstr(s.Path("unknown.yaml") + ":7:"));
  EXPECT_THAT(unknown.err, HasSubstr("unknown message type \"no.such.Message\""));

  // Revision 1 after revision 2 is refused.
  s.Write("order.yaml", "- revision: 2\n  hash: a\n- revision: 1\n  hash: b\n");
  Outcome order = RunProgram(ORVIX_DEVCLOUD_BIN,
                             {"-access-token", "t", "-scenario", s.Path("order.yaml")}, s.dir());
  EXPECT_EQ(order.code, 2);
  EXPECT_THAT(order.err, HasSubstr(s.Path("order.yaml") + ":3:"));
}

}  // namespace
}  // namespace orvix
