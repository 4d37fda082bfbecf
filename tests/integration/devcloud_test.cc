// Runs the built orvix-devcloud and talks to it through the agent's own cloud connection:
// registration, ID-token claims, injected faults and the call record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "core/command.h"
#include "grpcutil/connection.h"
#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

namespace reg = ::quorvane::orvix::service::contract::internal;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunProgram;
using testing::Scratch;

constexpr char kToken[] = "devcloud-integration-access-token";
constexpr char kRegisterMethod[] =
    "/quorvane.orvix.service.contract.internal.OrvixClientService/RegisterClient";

// URL-safe base64 with or without padding; nullopt on a character outside the alphabet.
std::vector<std::string> SplitDots(const std::string& text) {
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

// One running orvix-devcloud; stopped with SIGTERM and collected by Stop or the destructor.
class DevCloudProcess {
 public:
  ~DevCloudProcess() { Stop(); }

  // Starts the program and waits for its ready line.
  void Start(std::vector<std::string> args) {
    core::Command cmd(ORVIX_DEVCLOUD_BIN, std::move(args));
    cmd.set_stdout_handler([this](std::string_view line) {
      std::lock_guard lock(mu_);
      out_.emplace_back(line);
      cv_.notify_all();
    });
    cmd.set_stderr_handler([this](std::string_view line) {
      std::lock_guard lock(mu_);
      err_.append(line).append("\n");
    });
    auto proc = cmd.Start();
    ASSERT_TRUE(proc.has_value()) << proc.error().Text();
    proc_ = std::move(proc).value();
    waiter_ = std::thread([this] {
      auto status = proc_->Wait();
      std::lock_guard lock(mu_);
      exit_ = status ? *status : core::ExitStatus{};
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !out_.empty() || ended_; }));
    ASSERT_FALSE(out_.empty()) << "no ready line; stderr: " << err_;
    ASSERT_EQ(std::sscanf(out_[0].c_str(),
                          "orvix-devcloud listening grpc=127.0.0.1:%d control=127.0.0.1:%d",
                          &grpc_port_, &control_port_),
              2)
        << out_[0];
  }

  // Sends the signal and waits; the exit status of the program.
  core::ExitStatus Stop(int sig = SIGTERM) {
    if (proc_ == nullptr) return exit_;
    (void)proc_->Signal(sig);
    if (waiter_.joinable()) waiter_.join();
    proc_.reset();
    return exit_;
  }

  int grpc_port() const { return grpc_port_; }
  int control_port() const { return control_port_; }

 private:
  std::unique_ptr<core::Process> proc_;
  std::thread waiter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::string err_;
  bool ended_ = false;
  core::ExitStatus exit_;
  int grpc_port_ = 0;
  int control_port_ = 0;
};

class DevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-record", record_path(), "-token-lifetime", "2h"}));
    creds_ = std::make_shared<grpcutil::BearerCredentials>();
    auto channel = grpcutil::Dial("127.0.0.1", cloud_.grpc_port(), /*insecure=*/true, creds_);
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    stub_ = reg::OrvixClientService::NewStub(*channel);
  }

  void TearDown() override {
    stub_.reset();
    core::ExitStatus status = cloud_.Stop();
    EXPECT_TRUE(status.Success()) << status.Text();
  }

  std::string record_path() const { return s_.Path("calls.jsonl"); }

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
    grpcutil::SkipSettingTokenHeader(ctx);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return stub_->RegisterClient(&ctx, req, resp);
  }

  nlohmann::json Claims(const std::string& token) {
    auto parts = SplitDots(token);
    EXPECT_EQ(parts.size(), 3u) << token;
    if (parts.size() != 3) return nullptr;
    auto header = base::Base64UrlDecode(parts[0]);
    auto payload = base::Base64UrlDecode(parts[1]);
    EXPECT_TRUE(header && payload) << token;
    if (!header || !payload) return nullptr;
    EXPECT_EQ(nlohmann::json::parse(*header).value("alg", ""), "HS256");
    return nlohmann::json::parse(*payload);
  }

  httplib::Client Control() { return httplib::Client("127.0.0.1", cloud_.control_port()); }

  void InjectFault(const std::string& method, const std::string& code, int count) {
    auto res = Control().Post(
        "/fault", nlohmann::json{{"method", method}, {"code", code}, {"count", count}}.dump(),
        "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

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
  EXPECT_EQ(id.size(), 36u) << id;
  int64_t iat = claims["iat"].get<int64_t>();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LE(std::abs(now - iat), 60);
  EXPECT_EQ(claims["exp"].get<int64_t>() - iat, 7200);

  // The same host keeps its identifier; another host gets its own.
  reg::RegisterClientResponse again;
  ASSERT_TRUE(Register(Request(kToken), &again).ok());
  EXPECT_EQ(Claims(again.result())["orvix"]["orvix_client_id"], id);
  reg::RegisterClientResponse other;
  ASSERT_TRUE(Register(Request(kToken, "host-b"), &other).ok());
  EXPECT_NE(Claims(other.result())["orvix"]["orvix_client_id"], id);
}

TEST_F(DevCloudTest, WrongOrMissingAccessTokenIsUnauthenticated) {
  reg::RegisterClientResponse resp;
  EXPECT_EQ(Register(Request("not-the-token"), &resp).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Register(Request(""), &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(resp.result().empty());
}

TEST_F(DevCloudTest, InjectedFaultsAnswerTheNextCallsOnly) {
  ASSERT_NO_FATAL_FAILURE(InjectFault(kRegisterMethod, "NotFound", 1));
  reg::RegisterClientResponse resp;
  grpc::Status first = Register(Request(kToken), &resp);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(grpcutil::StatusError(first).RpcCode(), 5);
  EXPECT_TRUE(grpcutil::WrapIfUnrecoverable(grpcutil::StatusError(first)).IsUnrecoverable());
  EXPECT_TRUE(Register(Request(kToken), &resp).ok());

  ASSERT_NO_FATAL_FAILURE(InjectFault("RegisterClient", "Unavailable", 2));
  EXPECT_EQ(Register(Request(kToken), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Register(Request(kToken), &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(Register(Request(kToken), &resp).ok());
}

TEST_F(DevCloudTest, ControlApiRejectsBadFaults) {
  auto res = Control().Post("/fault", R"({"method": "RegisterClient", "code": "Nope"})",
                            "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = Control().Post("/fault", "not json", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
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
  EXPECT_EQ(Register(Request(kToken), &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  nlohmann::json calls = Calls();
  ASSERT_TRUE(calls.is_array());
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  for (const auto& call : calls) {
    EXPECT_EQ(call["method"], kRegisterMethod);
    EXPECT_TRUE(call["time"].is_string());
    ASSERT_TRUE(call["metadata"].is_object());
    EXPECT_FALSE(call["metadata"].contains("authorization")) << call.dump();
    EXPECT_FALSE(call["metadata"].contains(grpcutil::kCtxKeySkipSettingTokenHeader));
    const auto& req = call["request"]["registerClientReq"];
    EXPECT_EQ(req["accessToken"], "[***]");
    EXPECT_EQ(req["version"], "2.9.3");
    EXPECT_EQ(req["hostInfo"]["osHostName"], "host-a");
  }
  EXPECT_EQ(calls[1]["fault"], "InvalidArgument");

  // The record file holds the same calls, one per line, and never the token.
  std::string record = s_.Read("calls.jsonl");
  EXPECT_THAT(record, Not(HasSubstr(kToken)));
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  for (size_t nl; (nl = record.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(nlohmann::json::parse(record.substr(start, nl - start)));
  }
  ASSERT_EQ(lines.size(), 2u) << record;
  EXPECT_EQ(lines[0], calls[0]);
  EXPECT_EQ(lines[1], calls[1]);

  // The bearer header does go out on calls that do not skip it.
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(stub_->RegisterClient(&ctx, Request(kToken), &resp).ok());
  calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["metadata"]["authorization"], "Bearer previous-id-token");
}

TEST(DevCloudProgramTest, HelpAndBadOptions) {
  Scratch s;
  Outcome help = RunProgram(ORVIX_DEVCLOUD_BIN, {"-h"}, s.dir());
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.err, HasSubstr("Usage: orvix-devcloud -access-token <token>"));
  EXPECT_THAT(help.err, HasSubstr("-token-lifetime"));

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
  httplib::Client control("127.0.0.1", cloud.control_port());
  auto res = control.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok\n");
  core::ExitStatus status = cloud.Stop(SIGINT);
  EXPECT_TRUE(status.Success()) << status.Text();
}

TEST(DevCloudProgramTest, ServesTlsWithItsOwnAuthority) {
  // The transport reads GRPC_DEFAULT_SSL_ROOTS_FILE_PATH once, at the first secure channel of the
  // process, so only the first run in a process (ctest runs each test alone) can trust a new CA.
  static bool roots_loaded = false;
  if (roots_loaded) GTEST_SKIP() << "trusted roots already loaded in this process";
  roots_loaded = true;
  Scratch s;
  DevCloudProcess cloud;
  ASSERT_NO_FATAL_FAILURE(
      cloud.Start({"-access-token", kToken, "-tls", "-record", s.Path("calls.jsonl")}));
  ASSERT_TRUE(s.Exists("ca.pem"));
  EXPECT_THAT(s.Read("ca.pem"), HasSubstr("-----BEGIN CERTIFICATE-----"));
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", s.Path("ca.pem").c_str(), 1);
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
  channel->reset();
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  core::ExitStatus status = cloud.Stop();
  EXPECT_TRUE(status.Success()) << status.Text();
}

}  // namespace
}  // namespace orvix
