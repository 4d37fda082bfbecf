/*
 * Tests for the plugin server, run against a real server on a free loopback port and reached
 * through gRPC stubs dialled with plugin certificates made per test. Each test starts the server
 * through ServerTest::Start with fakes for the relay, agent identity, instance checker and
 * configuration getter. Tests can then read what the server passed on, make those dependencies
 * fail, or hold relay calls to keep server threads busy. Streams are driven from the plugin's side
 * by PluginStream. Server-side effects are awaited by polling in real time with Eventually.
 * Deliveries that retry run on a FakeClock, so their pauses pass without real delay.
 */
#include "pluginserver/server.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "config/zolturl.h"
#include "core/paths.h"
#include "core/test_support.h"
#include "log/capture.h"
#include "orvix-client/grpc/plugins_service.grpc.pb.h"
#include "plugincert/credentials.h"
#include "pluginserver/test_instances.h"
#include "sluice/messages.h"
#include "vellum/headers.h"
#include "vellum/translate.h"

namespace orvix::pluginserver {
namespace {

namespace pb = quorvane::orvixclient::plugins;
using namespace std::chrono_literals;
using testing::FakeInstances;

base::ComponentID P(const char* id) { return *base::ComponentID::Parse(id); }
base::InstanceID I(const char* id) { return *base::InstanceID::Parse(id); }

// Polls (in real time, at most 20 s) until the predicate holds.
template <typename Pred>
bool Eventually(Pred pred) {
  // 2000 rounds of 10 ms give the 20 s bound, plus the time the predicate itself takes. The final
  // check after the loop still counts a change that happened during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A function-local static, so the authority is generated once on first use and shared by every
// case. It is distinct from the agent's authority, which lets a test present a certificate the
// server has not issued.
const plugincert::CaCertificate& ForeignAuthority() {
  static const plugincert::CaCertificate ca = *plugincert::GenerateCaCertificate();
  return ca;
}

// The relay: records what it is given; can fail or hold a call until released.
class FakeRelay : public sluice::MessageSender {
 public:
  // The message is recorded before any hold, so received() also lists calls still blocked here,
  // and inside_ counts the calls currently in Send. The wait returns when the hold is lifted or
  // the context's token asks to stop. A call released by cancellation therefore counts as
  // cancelled and returns the context's error, even if a failure was set with Fail.
  base::Status Send(const base::Context& ctx, vellum::VellumMessage msg) override {
    std::unique_lock lock(mu_);
    received_.push_back(std::move(msg));
    ++inside_;
    cv_.notify_all();
    if (hold_) {
      cv_.wait(lock, ctx.token(), [&] { return !hold_; });
    }
    --inside_;
    cv_.notify_all();
    if (ctx.Done()) {
      ++cancelled_;
      return ctx.Err();
    }
    if (error_) return *error_;
    return {};
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // Passing nullopt makes later calls succeed again.
  void Fail(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  // Returns true once at least n calls are inside Send at the same moment, waiting at most 20 s.
  // With Hold(true) set, this shows that n server threads are blocked in the relay.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  std::vector<vellum::VellumMessage> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<vellum::VellumMessage> received_;
  std::optional<base::Error> error_;
  bool hold_ = false;
  int inside_ = 0;
  int cancelled_ = 0;
};

// An empty id_token makes IDToken fail, and an empty client_id makes ClientID return "". Tests use
// this to check how the server maps each case to a status.
class FakeIdentity : public AgentIdentity {
 public:
  base::Result<std::string> AccessToken() override { return std::string("access-token"); }
  base::Result<std::string> IDToken() override {
    if (id_token.empty()) return base::Error("missing id-token");
    return id_token;
  }
  std::string ClientID() override { return client_id; }
  std::string ZOLTURL() override { return config::DefaultZoltURL(); }
  base::Result<std::string> EntityID(const base::Context&) override { return std::string("E-1"); }
  std::string id_token = "id-token";
  std::string client_id = "client-1";
};

// The plugin's end of a GetMessages stream.
class PluginStream {
 public:
  // The stream is opened with an empty request. ctx_ is declared before reader_, so the reader is
  // destroyed first, while the context it uses still exists.
  explicit PluginStream(pb::PluginsService::Stub& stub) { reader_ = stub.GetMessages(&ctx_, {}); }
  // Cancelling first keeps Finish from waiting for the server to end the stream. Finish is skipped
  // when the test already called it, since the status can be taken only once.
  ~PluginStream() {
    ctx_.TryCancel();
    if (!finished_) reader_->Finish();
  }
  // Returns nullopt both when the stream has ended and when a response does not translate; the
  // second case also fails the test.
  std::optional<vellum::VellumMessage> Read() {
    pb::GetMessagesResponse resp;
    if (!reader_->Read(&resp)) return std::nullopt;
    auto msg = vellum::TranslateMsgToVellum(resp.message());
    EXPECT_TRUE(msg.has_value()) << msg.error().Text();
    if (!msg) return std::nullopt;
    return std::move(msg).value();
  }
  // Reads the stream to its end, discarding whatever is left, before taking the final status.
  // finished_ then keeps the destructor from calling Finish a second time.
  grpc::Status Finish() {
    pb::GetMessagesResponse resp;
    while (reader_->Read(&resp)) {
    }
    finished_ = true;
    return reader_->Finish();
  }
  void Cancel() { ctx_.TryCancel(); }

 private:
  bool finished_ = false;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pb::GetMessagesResponse>> reader_;
};

vellum::VellumMessage Message(const std::string& content_type, std::string payload = "x") {
  vellum::VellumMessage m;
  sluice::AppendDefaultHeaders(m.Headers, content_type);
  m.Message = vellum::Payload(std::move(payload));
  return m;
}

std::string ContentType(const vellum::VellumMessage& m) {
  return m.Headers.GetValue(vellum::kContentType).value_or("");
}

class ServerTest : public ::testing::Test {
 protected:
  // Listening on port 0 gives each test a free port, kept in port_ for Stub. Options that are not
  // named keep their defaults: a null authority, meaning the process's authority, and the system
  // clock.
  void Start(Limits limits = {}) {
    auto server = Server::NewGRPCServer(
        {.messages = &relay_,
         .config = [this](const base::Context&, const base::ComponentID& plugin,
                          const base::InstanceID& instance,
                          int64_t revision) { return Config(plugin, instance, revision); },
         .identity = &identity_,
         .instances = &instances_,
         .work_dir = work_.path(),
         .limits = limits});
    ASSERT_TRUE(server.has_value()) << server.error().Text();
    server_ = std::move(*server);
    auto port = server_->Listen(0);
    ASSERT_TRUE(port.has_value()) << port.error().Text();
    port_ = *port;
  }

  // Runs on server threads, hence the lock. Each request is recorded as plugin/instance@revision,
  // so a test can check which identity and revision the server asked about. Unless config_error_
  // is set, the answer is a fixed full delta at revision 7 with hash h7 and two records.
  base::Result<config::Delta> Config(const base::ComponentID& plugin,
                                     const base::InstanceID& instance, int64_t revision) {
    std::lock_guard lock(mu_);
    config_asked_.push_back(base::Sprintf("%s/%s@%d", plugin.str(), instance.str(), revision));
    if (config_error_) return *config_error_;
    return config::Delta{.Revision = 7,
                         .RevisionHash = "h7",
                         .IsFull = true,
                         .Records = {{"k1", "t1", "p1", 6}, {"k2", "t2", "p2", 7}}};
  }

  // With no authority, the certificate comes from GeneratePluginCertificate's own default. A given
  // authority signs it instead, which lets a test present a certificate the server should refuse.
  // The client's size limits are lifted (-1), so an oversized request reaches the server and the
  // refusal comes from the server's own limit.
  std::unique_ptr<pb::PluginsService::Stub> Stub(
      const std::string& plugin, const std::string& instance,
      const plugincert::CaCertificate* authority = nullptr) {
    auto data = authority ? plugincert::GeneratePluginCertificate(*authority, plugin, instance)
                          : plugincert::GeneratePluginCertificate(plugin, instance);
    EXPECT_TRUE(data.has_value());
    // The plugin trusts the agent's authority whatever signed its own certificate.
    data->ca_public = plugincert::CaCertificateSingleton()->ca_pub_cert_pem;
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    auto channel = plugincert::DialAgent(*data, port_, args);
    EXPECT_TRUE(channel.has_value());
    return pb::PluginsService::NewStub(*channel);
  }

  // True only when the server currently reports this exact instance under this plugin.
  bool Connected(const char* plugin, const char* instance) {
    auto all = server_->ConnectedPluginInstances();
    auto it = all.find(P(plugin));
    return it != all.end() &&
           std::find(it->second.begin(), it->second.end(), I(instance)) != it->second.end();
  }

  // The 20 s deadline makes a call the server never answers fail the test instead of hanging it.
  grpc::Status Send(pb::PluginsService::Stub& stub, const vellum::VellumMessage& msg) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    pb::SendMessageRequest req;
    *req.mutable_message() = vellum::TranslateVellumToMsg(msg.Headers, msg.Message.view());
    pb::SendMessageResponse resp;
    return stub.SendMessage(&ctx, req, &resp);
  }

  // A delivery on a fake clock, moved on until the delivery has given up or succeeded.
  base::Status DeliverOnFakeClock(const vellum::VellumMessage& msg, const char* plugin,
                                  const char* instance) {
    // Retry pauses wait on this fake clock, because the context lives on it. The loop moves the
    // clock on by 1 s only when some waiter has blocked on it within 100 ms. Each pause therefore
    // passes without real waiting, and the loop ends once the future is ready. msg, plugin and
    // instance are captured by reference; this is sound because result.get() returns before they
    // go out of scope.
    base::FakeClock clock;
    auto ctx = base::Context::Background(clock);
    auto result = std::async(std::launch::async, [&] {
      return server_->SendMessageToPlugin(ctx, msg, P(plugin), I(instance));
    });
    while (result.wait_for(1ms) != std::future_status::ready) {
      if (clock.BlockUntilWaiters(1, 100ms)) clock.Advance(1s);
    }
    return result.get();
  }

  core::testing::ScratchDir work_;
  FakeRelay relay_;
  FakeIdentity identity_;
  FakeInstances instances_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> config_asked_;
  std::optional<base::Error> config_error_;
};

// Both messages must carry exactly acme and i1, the certificate's common name and serial number,
// whatever identity headers the plugin set. A message id the plugin supplies is kept; where none
// is given, one of 36 characters, the length of a hyphenated UUID string, is added.
TEST_F(ServerTest, SendMessageStampsTheCertificatesIdentityOverWhatThePluginClaims) {
  Start();
  auto stub = Stub("acme", "i1");
  vellum::VellumMessage claimed = Message("data");
  claimed.Headers.AppendValue(vellum::kPluginID, "victim");
  claimed.Headers.AppendValue(vellum::kPluginInstanceID, "v1");
  claimed.Headers.AppendValue(vellum::kMessageID, "6b8e1e0c-54c2-4c5a-9d0c-2c1f7c3f9a11");
  ASSERT_TRUE(Send(*stub, claimed).ok());
  ASSERT_TRUE(Send(*stub, Message("data")).ok());
  auto got = relay_.received();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& m : got) {
    EXPECT_EQ((*m.Headers.Get(vellum::kPluginID))->GetHeaderValues(),
              std::vector<std::string>{"acme"});
    EXPECT_EQ((*m.Headers.Get(vellum::kPluginInstanceID))->GetHeaderValues(),
              std::vector<std::string>{"i1"});
  }
  EXPECT_EQ(got[0].Headers.GetValue(vellum::kMessageID).value_or(""),
            "6b8e1e0c-54c2-4c5a-9d0c-2c1f7c3f9a11");
  EXPECT_EQ(got[1].Headers.GetValue(vellum::kMessageID).value_or("").size(), 36u);

  // An instance with an empty identifier is a plugin's own instance "".
  auto bare = Stub("acme", "");
  ASSERT_TRUE(Send(*bare, Message("data")).ok());
  EXPECT_EQ(relay_.received().back().Headers.GetValue(vellum::kPluginInstanceID).value_or("?"), "");
}

// Each refusal must hold for every kind of call: unary SendMessage, unary GetZoltParams and the
// GetMessages stream. Identifiers that fail to parse give UNAUTHENTICATED, with the parse error as
// the message. A certificate from another authority already fails in the TLS handshake, so gRPC
// reports UNAVAILABLE and the message is not checked.
TEST_F(ServerTest, CallersWithoutAUsableCertificateIdentityAreRefused) {
  Start();
  struct Case {
    const char* name;
    std::string plugin;
    std::string instance;
    const plugincert::CaCertificate* authority;
    grpc::StatusCode code;
    std::string error;
  } cases[] = {
      {"invalid common name", "9acme", "i1", nullptr, grpc::StatusCode::UNAUTHENTICATED,
       "common name 9acme is invalid plugin ID: invalid ID"},
      {"invalid serial number", "acme", "i1.", nullptr, grpc::StatusCode::UNAUTHENTICATED,
       "serial number i1. is invalid instance ID: invalid ID"},
      {"another authority", "acme", "i1", &ForeignAuthority(), grpc::StatusCode::UNAVAILABLE, ""},
  };
  for (const auto& c : cases) {
    auto stub = Stub(c.plugin, c.instance, c.authority);
    grpc::Status s = Send(*stub, Message("data"));
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    if (!c.error.empty()) {
      EXPECT_EQ(s.error_message(), c.error) << c.name;
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pb::GetZoltParamsResponse params;
    EXPECT_EQ(stub->GetZoltParams(&ctx, {}, &params).error_code(), c.code) << c.name;
    PluginStream stream(*stub);
    EXPECT_EQ(stream.Finish().error_code(), c.code) << c.name;
  }
  EXPECT_TRUE(relay_.received().empty());
  EXPECT_TRUE(server_->ConnectedPluginInstances().empty());

  // No client certificate at all: the handshake fails.
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = plugincert::CaCertificateSingleton()->ca_pub_cert_pem;
  auto channel =
      grpc::CreateChannel(base::Sprintf("127.0.0.1:%d", port_), grpc::SslCredentials(tls));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  pb::GetZoltParamsResponse params;
  EXPECT_EQ(pb::PluginsService::NewStub(channel)->GetZoltParams(&ctx, {}, &params).error_code(),
            grpc::StatusCode::UNAVAILABLE);
}

// A plugin may not send shutdown or health-check requests to local plugins, whether addressed to
// one plugin or broadcast; these are refused with PERMISSION_DENIED. The same content type bound
// for kDestinationOrvix passes, and so does ordinary data to a local plugin. That makes exactly
// two messages reach the relay.
TEST_F(ServerTest, PluginsCannotSendTheAgentsRequestsToPlugins) {
  Start();
  auto stub = Stub("acme", "i1");
  struct Case {
    const char* destination;
    const char* content_type;
    bool allowed;
  } cases[] = {
      {vellum::kDestinationLocalPlugin, vellum::kPluginShutdownRequest, false},
      {vellum::kDestinationLocalPlugin, vellum::kHealthCheckRequest, false},
      {vellum::kDestinationLocalPluginBroadcast, vellum::kPluginShutdownRequest, false},
      {vellum::kDestinationLocalPluginBroadcast, vellum::kHealthCheckRequest, false},
      {vellum::kDestinationLocalPlugin, "data", true},
      {vellum::kDestinationOrvix, vellum::kPluginShutdownRequest, true},
  };
  for (const auto& c : cases) {
    vellum::VellumMessage m = Message(c.content_type);
    m.Headers.AppendValue(vellum::kMessageDestination, c.destination);
    m.Headers.AppendValue(vellum::kDestinationPluginID, "other");
    grpc::Status s = Send(*stub, m);
    EXPECT_EQ(s.error_code(),
              c.allowed ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED)
        << c.destination << " " << c.content_type << ": " << s.error_message();
  }
  EXPECT_EQ(relay_.received().size(), 2u);
}

// A header value with a line break is refused with INVALID_ARGUMENT before the relay is called.
TEST_F(ServerTest, HeadersThatWouldChangeOnTheWayUpAreRefused) {
  Start();
  auto stub = Stub("acme", "i1");
  vellum::VellumMessage m = Message("data");
  m.Headers.AppendValue("x-note", "two\nlines");
  grpc::Status s = Send(*stub, m);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << s.error_message();
  EXPECT_TRUE(relay_.received().empty());
}

// An Rpc error keeps its code and text on the way back to the plugin. A plain error becomes
// UNKNOWN, still carrying its text.
TEST_F(ServerTest, RelayFailuresReachThePluginWithTheirCode) {
  Start();
  auto stub = Stub("acme", "i1");
  relay_.Fail(base::Error::Rpc(static_cast<int>(grpc::StatusCode::RESOURCE_EXHAUSTED),
                               "too many messages waiting"));
  grpc::Status s = Send(*stub, Message("data"));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "too many messages waiting");
  relay_.Fail(base::Error("failed to unmarshal HealthCheckResponse message"));
  s = Send(*stub, Message(vellum::kHealthCheckResponse));
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "failed to unmarshal HealthCheckResponse message");
}

// sub/../sub/report.zip is passed on normalised to outbox/sub/report.zip. A path that leaves the
// outbox through .. is refused with UNKNOWN, and the message quotes the path as given. The file at
// work_dir/secret exists, so that refusal cannot come from a missing file.
TEST_F(ServerTest, AFileToUploadMustBeInThePluginsOutboxAndIsPassedOnResolved) {
  Start();
  const std::string outbox = core::PluginOutboxDir(work_.path(), P("acme"));
  std::filesystem::create_directories(outbox + "/sub");
  core::testing::WriteFile(outbox + "/sub/report.zip", "zip");
  core::testing::WriteFile(work_.Sub("secret"), "no");
  auto stub = Stub("acme", "i1");
  vellum::VellumMessage inside = Message("orvixclient-logs", "");
  inside.Headers.AppendValue(vellum::kContentPath, outbox + "/sub/../sub/report.zip");
  ASSERT_TRUE(Send(*stub, inside).ok());
  EXPECT_EQ(relay_.received().back().Headers.GetValue(vellum::kContentPath).value_or(""),
            outbox + "/sub/report.zip");

  vellum::VellumMessage outside = Message("orvixclient-logs", "");
  outside.Headers.AppendValue(vellum::kContentPath, outbox + "/../../secret");
  grpc::Status s = Send(*stub, outside);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "file " + outbox + "/../../secret" +
                                   " lives outside of the allowed outbox " + outbox +
                                   ", rejecting send");
  EXPECT_EQ(relay_.received().size(), 1u);
}

TEST_F(ServerTest, ARequestOverTheLimitIsRefusedAndTheServerStaysUp) {
  Limits limits;
  // A 1 MiB limit (1 << 20): the 2 MiB request is refused, and a 1000-byte request on the same
  // stub then succeeds, so the refusal left the server and channel working. The default checked
  // below is 1 GiB, 1 << 30.
  limits.max_receive_bytes = 1 << 20;
  Start(limits);
  auto stub = Stub("acme", "i1");
  EXPECT_EQ(Send(*stub, Message("data", std::string(2 << 20, 'x'))).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_TRUE(Send(*stub, Message("data", std::string(1000, 'x'))).ok());
  EXPECT_EQ(Limits().max_receive_bytes, 1073741824);
}

// Messages to other plugins wait for those plugins on threads of their own: when they are all
// taken, more such messages are refused, and every other call still runs.
TEST_F(ServerTest, MessagesWaitingForPluginsDoNotHoldUpOtherCalls) {
  Limits limits;
  // One general worker, two for messages to local plugins, and no queue. Two held to-plugin calls
  // take both local workers, so a third is refused at once. The upward message still gets the free
  // general worker, which makes three calls inside the relay.
  limits.max_workers = 1;
  limits.max_local_workers = 2;
  limits.max_queued_calls = 0;
  Start(limits);
  auto stub = Stub("acme", "i1");
  auto to_plugin = [] {
    vellum::VellumMessage m = Message("data");
    // Header names are matched whatever their case.
    m.Headers.AppendValue("QV-Vellum-Message-Destination", vellum::kDestinationLocalPlugin);
    m.Headers.AppendValue(vellum::kDestinationPluginID, "other");
    return m;
  };
  relay_.Hold(true);
  std::vector<std::future<grpc::Status>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return Send(*stub, to_plugin()); }));
  }
  // Both held calls must occupy their workers before the third is sent; otherwise the third could
  // find a free worker and not be refused.
  ASSERT_TRUE(relay_.WaitInside(2));
  grpc::Status refused = Send(*stub, to_plugin());
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "the plugin server has too many calls in progress");
  // A message to the cloud still reaches the relay.
  auto upward = std::async(std::launch::async, [&] { return Send(*stub, Message("data")); });
  EXPECT_TRUE(relay_.WaitInside(3));
  // Releasing the hold lets all three held calls return OK. The refused call never reached the
  // relay, so exactly three messages were received.
  relay_.Hold(false);
  EXPECT_TRUE(upward.get().ok());
  for (auto& w : waiting) EXPECT_TRUE(w.get().ok());
  EXPECT_EQ(relay_.received().size(), 3u);
}

// Zolt parameters come from FakeIdentity, and both URLs derive from the default Zolt URL: the base
// URL as matched, and the Orvix URL as that base prefixed with "orvix.". SyncConfiguration streams
// one response per record, while the delta's revision, hash and full flag arrive as server initial
// metadata. The getter must have been asked with the caller's own identity and the requested
// revision 3.
TEST_F(ServerTest, ParametersAndConfigurationAreTheCallersOwn) {
  Start();
  auto stub = Stub("acme", "i1");
  {
    grpc::ClientContext ctx;
    pb::GetZoltParamsResponse params;
    ASSERT_TRUE(stub->GetZoltParams(&ctx, {}, &params).ok());
    EXPECT_EQ(params.access_token(), "access-token");
    EXPECT_EQ(params.id_token(), "id-token");
    EXPECT_EQ(params.orvix_client_id(), "client-1");
    EXPECT_EQ(params.entity_id(), "E-1");
    auto match = config::MatchZoltURL(config::DefaultZoltURL());
    ASSERT_TRUE(match.has_value());
    EXPECT_EQ(params.zolt_base_url(), match->base_url);
    EXPECT_EQ(params.zolt_orvix_url(), "orvix." + match->base_url);
  }
  {
    grpc::ClientContext ctx;
    pb::SyncConfigurationRequest req;
    req.set_revision(3);
    auto reader = stub->SyncConfiguration(&ctx, req);
    std::vector<std::string> keys;
    pb::SyncConfigurationResponse record;
    while (reader->Read(&record)) keys.push_back(record.key() + "=" + record.payload());
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(keys, (std::vector<std::string>{"k1=p1", "k2=p2"}));
    auto md = ctx.GetServerInitialMetadata();
    auto value = [&](const char* key) {
      auto it = md.find(key);
      return it == md.end() ? std::string("<none>")
                            : std::string(it->second.data(), it->second.size());
    };
    EXPECT_EQ(value(vellum::kConfigRevision), "7");
    EXPECT_EQ(value(vellum::kConfigRevisionHash), "h7");
    EXPECT_EQ(value(vellum::kConfigFull), "true");
  }
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(config_asked_, std::vector<std::string>{"acme/i1@3"});
    // Once the getter fails, the stream ends without records as RESOURCE_EXHAUSTED, with a fixed
    // message instead of the getter's text.
    config_error_ = base::Error("configuration service: unavailable");
  }
  grpc::ClientContext ctx;
  auto reader = stub->SyncConfiguration(&ctx, {});
  pb::SyncConfigurationResponse record;
  EXPECT_FALSE(reader->Read(&record));
  grpc::Status s = reader->Finish();
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "cannot read plugin configuration");

  // An empty id token and an empty client id each give INTERNAL with a fixed message. Two
  // ClientContexts are used because a gRPC ClientContext serves one call only.
  identity_.id_token.clear();
  identity_.client_id.clear();
  grpc::ClientContext c1, c2;
  pb::GetIDTokenResponse id;
  s = stub->GetIDToken(&c1, {}, &id);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "getting ID Token failed");
  pb::GetOrvixClientIDResponse client;
  s = stub->GetOrvixClientID(&c2, {}, &client);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "Orvix Client ID not set yet");
}

TEST_F(ServerTest, DeliversInOrderToTheInstancesStreamAndEndsItOnTerminate) {
  Start();
  // The channel is taken before the streams open, so both connections are reported on it.
  auto changes = server_->ConnectedPluginsChanged();
  auto stub = Stub("acme", "i1");
  auto other = Stub("acme", "i2");
  PluginStream stream(*stub);
  PluginStream second(*other);
  ASSERT_TRUE(Eventually([&] { return Connected("acme", "i1") && Connected("acme", "i2"); }));
  // Two connections, one pending change signal.
  EXPECT_TRUE(changes->TryReceive().has_value());
  EXPECT_FALSE(changes->TryReceive().has_value());

  // Five deliveries to i1 arrive in the order they were sent.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(server_->SendMessageToPlugin(
        base::Context::Background(), Message("data", std::to_string(i)), P("acme"), I("i1")));
  }
  for (int i = 0; i < 5; ++i) {
    auto got = stream.Read();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Message.str(), std::to_string(i));
  }
  // One prepared copy serves several instances.
  auto shared = Server::Prepare(Message("topic", "t"));
  ASSERT_TRUE(server_->SendPrepared(base::Context::Background(), shared, P("acme"), I("i1")));
  ASSERT_TRUE(server_->SendPrepared(base::Context::Background(), shared, P("acme"), I("i2")));
  EXPECT_EQ(stream.Read()->Message.str(), "t");
  EXPECT_EQ(second.Read()->Message.str(), "t");

  // Ending the sender closes i1's stream with an OK status, removes i1 from the connected set and
  // signals a change.
  server_->TerminateSender(P("acme"), I("i1"));
  EXPECT_TRUE(stream.Finish().ok());
  EXPECT_FALSE(Connected("acme", "i1"));
  EXPECT_TRUE(changes->TryReceive().has_value());
}

TEST_F(ServerTest, ASecondStreamWaitsAndTakesOverAThirdIsRefused) {
  // Debug logs are captured because the waiting and take-over steps can be seen only through the
  // server's log lines.
  log::LogCapture logs(log::Level::kDebug);
  Start();
  auto stub = Stub("acme", "i1");
  auto first = std::make_unique<PluginStream>(*stub);
  ASSERT_TRUE(Eventually([&] { return Connected("acme", "i1"); }));
  PluginStream second(*stub);
  // The waiting stream is seen by the server before the third arrives.
  ASSERT_TRUE(Eventually([&] { return logs.Contains("Waiting for the previous message stream"); }));
  PluginStream third(*stub);
  grpc::Status refused = third.Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();

  ASSERT_TRUE(server_->SendMessageToPlugin(base::Context::Background(), Message("data", "a"),
                                           P("acme"), I("i1")));
  EXPECT_EQ(first->Read()->Message.str(), "a");
  first->Cancel();
  first.reset();
  // Until the server has seen the cancel, a message may still be written to the ended stream
  // (done once the transport takes it) and be lost with it, as with any plugin that goes away.
  ASSERT_TRUE(Eventually([&] {
    return logs.Contains("The waiting message stream of the plugin instance takes over");
  }));
  ASSERT_TRUE(server_->SendMessageToPlugin(base::Context::Background(), Message("data", "b"),
                                           P("acme"), I("i1")));
  EXPECT_EQ(second.Read()->Message.str(), "b");
}

// "gone" never connects. The delivery makes all its attempts, asking the instance checker 10
// times, then fails as not connected.
TEST_F(ServerTest, DeliveriesToInstancesNotRunningOrNotConnectedFailAfterTheirRetries) {
  Start();
  base::Status s = DeliverOnFakeClock(Message("data"), "acme", "gone");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "cannot send message to instance \"gone\" of the plugin \"acme\" because it is not "
            "connected");
  EXPECT_EQ(instances_.asked(), 10);

  auto stub = Stub("acme", "i1");
  PluginStream stream(*stub);
  ASSERT_TRUE(Eventually([&] { return Connected("acme", "i1"); }));
  // Stopped makes the delivery fail as not healthy. Stopping admits only shutdown requests: data
  // is refused, while the shutdown request is delivered and read from the stream.
  instances_.Set("acme", "i1", "Stopped");
  s = DeliverOnFakeClock(Message("data"), "acme", "i1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "cannot send message to instance \"i1\" of the plugin \"acme\" because it is not in "
            "healthy state");
  instances_.Set("acme", "i1", "Stopping");
  s = DeliverOnFakeClock(Message("data"), "acme", "i1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "only shutdown request messages can be sent to the plugin in stopping state");
  ASSERT_TRUE(DeliverOnFakeClock(Message(vellum::kPluginShutdownRequest, ""), "acme", "i1"));
  EXPECT_EQ(ContentType(*stream.Read()), vellum::kPluginShutdownRequest);

  // A caller that has already given up delivers nothing.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const int asked = instances_.asked();
  s = server_->SendMessageToPlugin(ended, Message(vellum::kPluginShutdownRequest), P("acme"),
                                   I("i1"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  EXPECT_EQ(instances_.asked(), asked);
}

TEST_F(ServerTest, StopEndsEveryCallAndNoHandlerOutlivesIt) {
  Limits limits;
  // One worker and no queue, so the held call fills the server and the next call is refused.
  limits.max_workers = 1;
  limits.max_queued_calls = 0;
  Start(limits);
  auto stub = Stub("acme", "i1");
  PluginStream stream(*stub);
  ASSERT_TRUE(Eventually([&] { return Connected("acme", "i1"); }));
  relay_.Hold(true);
  auto held = std::async(std::launch::async, [&] { return Send(*stub, Message("data")); });
  ASSERT_TRUE(relay_.WaitInside(1));
  // Every worker is busy: the next call is refused rather than queued without bound.
  grpc::Status busy = Send(*stub, Message("data"));
  EXPECT_EQ(busy.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(busy.error_message(), "the plugin server has too many calls in progress");

  // A delivery that waits for a stream that is gone.
  base::FakeClock clock;
  auto waiting_delivery = std::async(std::launch::async, [&] {
    return server_->SendMessageToPlugin(base::Context::Background(clock), Message("data"),
                                        P("acme"), I("nobody"));
  });
  // The delivery is inside a retry pause before Stop, so Stop must end a pause on a context that
  // was never cancelled.
  ASSERT_TRUE(clock.BlockUntilWaiters(1));

  server_->Stop();
  // Right after Stop, no call is still inside the relay. The held call was released by
  // cancellation, counted once, and its plugin call failed. The stream ended with OK, and the
  // waiting delivery ended as canceled. Wait then returns at once.
  EXPECT_EQ(relay_.inside(), 0);
  EXPECT_EQ(relay_.cancelled(), 1);
  EXPECT_FALSE(held.get().ok());
  EXPECT_TRUE(stream.Finish().ok());
  base::Status s = waiting_delivery.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  server_->Wait();
}

}  // namespace
}  // namespace orvix::pluginserver
