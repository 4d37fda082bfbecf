/*
 * Tests the cloud connection against an in-process plaintext gRPC server: which authorization
 * header each call carries as the token changes, how failed calls become errors, and which channel
 * arguments come from the environment. The fixture starts a fresh server on a free local port for
 * each test, and the RecordingService it hosts records what every RegisterClient call brought in.
 */
#include "grpcutil/connection.h"

#include <gmock/gmock.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>

#include "orvix-service/grpc/orvix_client_service.grpc.pb.h"

namespace orvix::grpcutil {
namespace {

namespace contract = quorvane::orvix::service::contract::internal;

// Records the authorization metadata of each call and answers as told.
class RecordingService : public contract::OrvixClientService::Service {
 public:
  grpc::Status RegisterClient(grpc::ServerContext* ctx, const contract::RegisterClientRequest*,
                              contract::RegisterClientResponse* resp) override {
    // Taken for each call because gRPC serves calls on its own threads.
    std::lock_guard lock(mu);
    auto it = ctx->client_metadata().find("authorization");
    authorization.push_back(it == ctx->client_metadata().end()
                                ? "<none>"
                                : std::string(it->second.data(), it->second.size()));
    // Becomes true if any call ever carried the skip key to the server, so one leak in a run of
    // calls fails the test.
    leaked_marker |= ctx->client_metadata().count(kCtxKeySkipSettingTokenHeader) > 0;
    resp->set_result("ok");
    // Whatever status the test stored last is what the client receives.
    return answer;
  }
  std::mutex mu;
  std::vector<std::string> authorization;
  bool leaked_marker = false;
  grpc::Status answer = grpc::Status::OK;
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which BuildAndStart writes into port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override { server_->Shutdown(); }

  grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel, bool skip) {
    auto stub = contract::OrvixClientService::NewStub(channel);
    grpc::ClientContext ctx;
    // The deadline keeps a call that cannot connect from blocking the test.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (skip) SkipSettingTokenHeader(ctx);
    contract::RegisterClientRequest req;
    contract::RegisterClientResponse resp;
    return stub->RegisterClient(&ctx, req, &resp);
  }

  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(ConnectionTest, BearerHeaderRulesOverPlaintext) {
  auto creds = std::make_shared<BearerCredentials>();
  // Every variable reads as unset, so a proxy in the real environment cannot divert the connection
  // to 127.0.0.1.
  auto env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto channel = Dial("127.0.0.1", port_, /*insecure=*/true, creds, env);
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  ASSERT_TRUE(Call(*channel, false).ok());  // no token yet: no header
  creds->SetToken("id-token-1");
  ASSERT_TRUE(Call(*channel, false).ok());
  ASSERT_TRUE(Call(*channel, true).ok());  // marked: no header
  creds->SetToken("id-token-2");
  ASSERT_TRUE(Call(*channel, false).ok());
  // One entry per call above: no token yet, the first token, the marked call and the second token.
  EXPECT_THAT(service_.authorization,
              ::testing::ElementsAre("<none>", "Bearer id-token-1", "<none>", "Bearer id-token-2"));
  EXPECT_FALSE(service_.leaked_marker) << "the skip marker never leaves the process";
  EXPECT_FALSE(creds->RequireTransportSecurity());
}

TEST_F(ConnectionTest, FailuresCarryTheirCodeAndTheUnrecoverableOnesAreMarked) {
  auto channel = NewConn("127.0.0.1", port_, true, grpc::ChannelArguments());
  ASSERT_TRUE(channel.has_value());
  struct {
    grpc::StatusCode code;
    bool unrecoverable;
    const char* text;
  } cases[] = {
      {grpc::StatusCode::NOT_FOUND, true, "rpc error: code = NotFound desc = gone"},
      {grpc::StatusCode::INVALID_ARGUMENT, true, "rpc error: code = InvalidArgument desc = gone"},
      {grpc::StatusCode::UNAVAILABLE, false, "rpc error: code = Unavailable desc = gone"},
      {grpc::StatusCode::UNAUTHENTICATED, false, "rpc error: code = Unauthenticated desc = gone"},
  };
  for (const auto& c : cases) {
    service_.answer = grpc::Status(c.code, "gone");
    grpc::Status s = Call(*channel, false);
    // Wrap prefixes "send: ". For NOT_FOUND the text is "send: rpc error: code = NotFound desc =
    // gone", the code stays 5 and the error is marked unrecoverable.
    base::Error err = WrapIfUnrecoverable(StatusError(s).Wrap("send"));
    EXPECT_EQ(err.IsUnrecoverable(), c.unrecoverable) << c.text;
    EXPECT_EQ(err.RpcCode(), static_cast<int>(c.code));
    EXPECT_EQ(err.Text(), std::string("send: ") + c.text);
  }
}

TEST(CloudChannelArgumentsTest, ProxyFromTheEnvironment) {
  auto with = [](std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // SetChannelArgs fills c_args with pointers into the arguments object, so that object must stay
  // alive while the loops read them.
  grpc_channel_args c_args;
  auto args = CloudChannelArguments(with({{"HTTPS_PROXY", "http://127.0.0.1:3128"}}));
  args.SetChannelArgs(&c_args);
  std::map<std::string, std::string> strings;
  std::map<std::string, int> ints;
  for (size_t i = 0; i < c_args.num_args; ++i) {
    const auto& a = c_args.args[i];
    if (a.type == GRPC_ARG_STRING) strings[a.key] = a.value.string;
    if (a.type == GRPC_ARG_INTEGER) ints[a.key] = a.value.integer;
  }
  EXPECT_EQ(strings[GRPC_ARG_HTTP_PROXY], "http://127.0.0.1:3128");
  EXPECT_EQ(ints[GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS], 1000);
  EXPECT_EQ(ints[GRPC_ARG_MAX_RECONNECT_BACKOFF_MS], 30000);
  EXPECT_EQ(ints[GRPC_ARG_MIN_RECONNECT_BACKOFF_MS], 10000);

  // An empty HTTPS_PROXY counts as unset, so no proxy argument may appear. Reusing c_args is
  // possible because SetChannelArgs replaces its contents.
  auto none = CloudChannelArguments(with({{"HTTPS_PROXY", ""}}));
  none.SetChannelArgs(&c_args);
  for (size_t i = 0; i < c_args.num_args; ++i) {
    EXPECT_STRNE(c_args.args[i].key, GRPC_ARG_HTTP_PROXY);
  }
}

}  // namespace
}  // namespace orvix::grpcutil
