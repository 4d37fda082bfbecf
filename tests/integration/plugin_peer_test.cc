// The plugin contract end to end with real plugin processes: orvix-sample-plugin (our own code)
// and tests/peers/plugin-peer.mjs (node's TLS and @grpc/grpc-js) against the agent's side of the
// mutual TLS in an in-process stand-in for the local plugin server. Each gets its certificates
// on standard input, connects to 127.0.0.1, answers health checks and exits when asked. The
// sample plugin's misbehaviour flags are checked here too, since the supervision tests rely on
// them. CI installs node and the peers' modules (scripts/install-deps).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "orvix-client/messages/health_check.pb.h"
#include "plugincert/certificates.h"
#include "plugincert/test_plugin_server.h"
#include "tests/integration/plugin_process.h"
#include "tests/integration/program.h"
#include "vellum/headers.h"

namespace orvix {
namespace {

namespace pb = quorvane::orvixclient::plugins;
using plugincert::testing::HealthCheckRequestMessage;
using plugincert::testing::IsContentType;
using plugincert::testing::ServerOptions;
using plugincert::testing::ShutdownRequestMessage;
using plugincert::testing::TestPluginServer;
using testing::kPeerDir;
using testing::PluginProcess;
using testing::Scratch;
using HealthResponse = quorvane::orvixclient::messages::HealthCheckResponse;

constexpr char kPlugin[] = "acme.sample";

// Starts a fresh in-process server whose parameters the peers echo back: client-1 and entity-9
// reappear in the "zolt-params" line, and the two keyed records with revision 7 reappear as
// "configuration records=2 revision=7". On failure the test is marked failed and nullptr comes
// back, which each fixture's SetUp asserts against.
std::unique_ptr<TestPluginServer> StartServer() {
  ServerOptions options;
  options.zolt_params.set_orvix_client_id("client-1");
  options.zolt_params.set_entity_id("entity-9");
  options.revision = 7;
  options.configuration.resize(2);
  options.configuration[0].set_key("a");
  options.configuration[1].set_key("b");
  auto server = TestPluginServer::Start(plugincert::CaCertificateSingleton(), options);
  // gtest evaluates the streamed message only when the expectation fails, so error() is read only
  // when there is no server.
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

// The parameter of PeerTest: which peer program runs against the server.
enum class Peer { kSample, kNode };

// Gives each instantiated test its name suffix, as in
// Peers/PeerTest.ExitsOnSigtermAndOnTheEndOfStdin/node.
std::string PeerName(Peer peer) { return peer == Peer::kSample ? "sample" : "node"; }

// Builds the command line so that both peers take the same flags. For node with port 4000 and
// {"--health-status=BROKEN"}, the arguments are {kPeerDir + "/plugin-peer.mjs", "--port=4000",
// "--health-status=BROKEN"}. PluginProcess::Start merges `env` over the agent's environment.
std::unique_ptr<PluginProcess> StartPeer(Peer peer, int port, std::vector<std::string> flags,
                                         const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args;
  std::string program = ORVIX_SAMPLE_PLUGIN_BIN;
  if (peer == Peer::kNode) {
    program = "node";
    args.push_back(std::string(kPeerDir) + "/plugin-peer.mjs");
  }
  args.push_back("--port=" + std::to_string(port));
  args.insert(args.end(), flags.begin(), flags.end());
  return PluginProcess::Start(program, args, env);
}

// The status code of a health answer received from the instance.
std::optional<int> HealthAnswer(TestPluginServer& server, const std::string& instance) {
  // The predicate skips answers from other instances by matching the instance id header, so only
  // this instance's health check response is taken.
  auto answer = server.WaitReceived([&](const vellum::VellumMessage& msg) {
    return IsContentType(vellum::kHealthCheckResponse)(msg) &&
           msg.Headers.GetValue(vellum::kPluginInstanceID).value_or("") == instance;
  });
  // A missing answer gives nullopt, which never equals a status constant, so the caller's
  // EXPECT_EQ fails and prints the peer's output.
  if (!answer) return std::nullopt;
  EXPECT_EQ(answer->Headers.GetValue(vellum::kPluginID).value_or(""), kPlugin);
  EXPECT_EQ(answer->Headers.GetValue(vellum::kContentVersion).value_or(""), "0.1");
  HealthResponse resp;
  EXPECT_TRUE(resp.ParseFromString(answer->Message.str()));
  // A positive update time shows that the peer stamped the answer itself instead of sending a
  // default message.
  EXPECT_GT(resp.update_time_unix(), 0);
  return static_cast<int>(resp.status_code());
}

class PeerTest : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    // The node peer needs these modules installed. Asserting here fails the node instances when
    // they are missing, and a fatal failure in SetUp also skips the test body.
    if (GetParam() == Peer::kNode) {
      ASSERT_TRUE(testing::NodePeersAvailable({"@grpc/grpc-js", "@grpc/proto-loader"}));
    }
    server_ = StartServer();
    ASSERT_NE(server_, nullptr);
  }
  std::unique_ptr<TestPluginServer> server_;
};

// Runs every TEST_P once with each peer.
INSTANTIATE_TEST_SUITE_P(Peers, PeerTest, ::testing::Values(Peer::kSample, Peer::kNode),
                         [](const auto& info) { return PeerName(info.param); });

TEST_P(PeerTest, KeepsTheContractAndExitsOnShutdownRequest) {
  // BROKEN is asked for so the answer differs from the OK that a peer gives without flags.
  auto p = StartPeer(GetParam(), server_->port(), {"--health-status=BROKEN"});
  ASSERT_NE(p, nullptr);
  // The certificates go over standard input, so the hand-over has to come before the peer can
  // connect. After this call the pipe belongs to the hand-over.
  ASSERT_TRUE(p->HandOver(kPlugin, "i1").ok());
  // Each line echoes what the peer received, checking that the hand-over and the server's
  // parameters reached it intact.
  EXPECT_TRUE(p->WaitLine("certificates plugin_id=acme.sample instance_id=i1")) << p->Output();
  EXPECT_TRUE(p->WaitLine("zolt-params client_id=client-1 entity_id=entity-9")) << p->Output();
  EXPECT_TRUE(p->WaitLine("configuration records=2 revision=7 full=true")) << p->Output();
  ASSERT_TRUE(server_->WaitConnected(kPlugin, "i1")) << p->Output();

  ASSERT_TRUE(server_->SendToPlugin(kPlugin, "i1", HealthCheckRequestMessage()));
  // Both sides are checked: the server decodes BROKEN, and the peer logs that it answered with
  // that status.
  EXPECT_EQ(HealthAnswer(*server_, "i1"), HealthResponse::STATUS_CODE_BROKEN) << p->Output();
  EXPECT_TRUE(p->WaitLine("health-answered status=STATUS_CODE_BROKEN")) << p->Output();

  ASSERT_TRUE(server_->SendToPlugin(kPlugin, "i1", ShutdownRequestMessage()));
  auto exit = p->WaitExit();
  ASSERT_TRUE(exit.has_value()) << p->Output();
  EXPECT_TRUE(exit->Success()) << exit->Text() << "\n" << p->Output();
  // The line is found after the exit too, because WaitLine searches past lines as well.
  EXPECT_TRUE(p->WaitLine("exiting code=0 reason=shutdown-request")) << p->Output();
  for (const char* method : {"GetZoltParams", "SyncConfiguration", "GetMessages", "SendMessage"}) {
    EXPECT_TRUE(server_->WaitCalls(method, kPlugin, "i1")) << method;
  }
  // No connection failed mutual TLS during the whole session.
  EXPECT_EQ(server_->Unauthenticated(), 0u);
}

TEST_P(PeerTest, ExitsOnSigtermAndOnTheEndOfStdin) {
  // `how` serves as the instance id and as the expected reason, as in "exiting code=0
  // reason=stdin-eof". Each pass starts a new peer, and the previous one's PluginProcess is
  // destroyed at the end of its pass.
  for (const std::string how : {"sigterm", "stdin-eof"}) {
    auto p = StartPeer(GetParam(), server_->port(), {});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->HandOver(kPlugin, how).ok());
    ASSERT_TRUE(server_->WaitConnected(kPlugin, how)) << p->Output();
    if (how == "sigterm") {
      p->Signal(SIGTERM);
    } else {
      // CloseStdin resets the fd and also closes the hand-over, which owns the pipe after
      // HandOver. Only then does the child read end of file.
      p->CloseStdin();
    }
    auto exit = p->WaitExit();
    ASSERT_TRUE(exit.has_value()) << how << "\n" << p->Output();
    EXPECT_TRUE(exit->Success()) << how << ": " << exit->Text() << "\n" << p->Output();
    EXPECT_TRUE(p->WaitLine("exiting code=0 reason=" + how)) << p->Output();
  }
}

TEST_P(PeerTest, ReopensTheMessageStreamAfterTheAgentEndsIt) {
  auto p = StartPeer(GetParam(), server_->port(), {});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->HandOver(kPlugin, "i1").ok());
  ASSERT_TRUE(server_->WaitConnected(kPlugin, "i1")) << p->Output();
  // Ends the message streams from the agent's side. The peer waits 100ms before a second
  // GetMessages call, which is the count of 2 below.
  server_->TerminateSenders();
  EXPECT_TRUE(p->WaitLine("stream-retry delay=100ms")) << p->Output();
  EXPECT_TRUE(server_->WaitCalls("GetMessages", kPlugin, "i1", 2)) << p->Output();
  // Waiting until the peer is connected again makes the health check go over the reopened stream.
  ASSERT_TRUE(server_->WaitConnected(kPlugin, "i1")) << p->Output();
  ASSERT_TRUE(server_->SendToPlugin(kPlugin, "i1", HealthCheckRequestMessage()));
  EXPECT_EQ(HealthAnswer(*server_, "i1"), HealthResponse::STATUS_CODE_OK) << p->Output();
}

TEST_P(PeerTest, CertificateOfAForeignAuthorityIsRefused) {
  auto foreign_ca = plugincert::GenerateCaCertificate();
  ASSERT_TRUE(foreign_ca.has_value());
  auto p = StartPeer(GetParam(), server_->port(), {});
  ASSERT_NE(p, nullptr);
  // Trusts the agent's server, but its own certificate comes from elsewhere.
  ASSERT_TRUE(p->HandOver(kPlugin, "i1", [&](std::string_view plugin, std::string_view instance) {
                 auto data = plugincert::GeneratePluginCertificate(*foreign_ca, plugin, instance);
                 // Only a generated certificate is patched; a failed generation is passed on as it
                 // came.
                 if (data) data->ca_public = plugincert::CaCertificateSingleton()->ca_pub_cert_pem;
                 return data;
               }).ok());
  EXPECT_TRUE(p->WaitLine("zolt-params-failed")) << p->Output();
  // The server handled no call at all, so the refusal happened during the TLS handshake.
  EXPECT_TRUE(server_->Calls().empty());
  // The peer stays up after its failed call, so it is ended here. Only its exit is required, not
  // its code.
  p->Signal(SIGTERM);
  ASSERT_TRUE(p->WaitExit().has_value()) << p->Output();
}

// The sample plugin's misbehaviour on request.
class SamplePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StartServer();
    ASSERT_NE(server_, nullptr);
  }
  // Points the plugin's storage at the scratch directory, overriding any value the caller passed
  // for that key. The flags file and the start counter of the crash-first test live there.
  std::unique_ptr<PluginProcess> Start(std::vector<std::string> flags,
                                       std::map<std::string, std::string> env = {}) {
    env["PLUGIN_INSTANCE_STORAGE_DIR"] = scratch_.dir();
    return StartPeer(Peer::kSample, server_->port(), std::move(flags), env);
  }
  std::unique_ptr<TestPluginServer> server_;
  // A new scratch directory per test, so start counts never carry over between tests.
  Scratch scratch_;
};

TEST_F(SamplePluginTest, IgnoresShutdownSigtermAndStdinEndWhenTold) {
  auto p = Start({"--ignore-shutdown", "--ignore-sigterm"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->HandOver(kPlugin, "i1").ok());
  ASSERT_TRUE(server_->WaitConnected(kPlugin, "i1")) << p->Output();
  // With both ignore flags the shutdown request and SIGTERM leave the plugin running, and the
  // health check right after proves that it still serves.
  ASSERT_TRUE(server_->SendToPlugin(kPlugin, "i1", ShutdownRequestMessage()));
  EXPECT_TRUE(p->WaitLine("shutdown-request ignored=true")) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_TRUE(p->WaitLine("sigterm ignored=true")) << p->Output();
  ASSERT_TRUE(server_->SendToPlugin(kPlugin, "i1", HealthCheckRequestMessage()));
  EXPECT_EQ(HealthAnswer(*server_, "i1"), HealthResponse::STATUS_CODE_OK);
  // The end of standard input is the one way out left, since --ignore-stdin-eof was not given.
  p->CloseStdin();
  auto exit = p->WaitExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success()) << p->Output();

  auto q = Start({"--ignore-stdin-eof"});
  ASSERT_NE(q, nullptr);
  ASSERT_TRUE(q->HandOver(kPlugin, "i2").ok());
  // The input closes right after the hand-over. The ignore line is expected, and the connection
  // still completes afterwards.
  q->CloseStdin();
  EXPECT_TRUE(q->WaitLine("stdin-eof ignored=true")) << q->Output();
  ASSERT_TRUE(server_->WaitConnected(kPlugin, "i2")) << q->Output();
  q->Signal(SIGTERM);
  ASSERT_TRUE(q->WaitExit().has_value());
  EXPECT_TRUE(q->WaitLine("exiting code=0 reason=sigterm")) << q->Output();
}

TEST_F(SamplePluginTest, CrashesAndExitsWhenTold) {
  struct Case {
    std::vector<std::string> flags;
    // The expected exit code; the flag values "soon" and "SUPERB" and the failing --spawn=x case
    // all expect 2.
    int code;
    const char* line;
  };
  const Case cases[] = {
      {{"--crash-at-start", "--exit-code=3"}, 3, "crashing reason=crash-at-start code=3"},
      {{"--exit-after=200ms", "--exit-code=4"}, 4, "exit-after after=200ms"},
      {{"--exit-after=soon"}, 2, "bad-flags"},
      {{"--spawn=x"}, 2, "spawn-failed"},
      {{"--health-status=SUPERB"}, 2, "bad-flags"},
  };
  for (const auto& c : cases) {
    auto p = Start(c.flags);
    ASSERT_NE(p, nullptr);
    (void)p->HandOver(kPlugin, "i1");  // may meet a plugin that is already gone
    auto exit = p->WaitExit();
    ASSERT_TRUE(exit.has_value()) << c.line << "\n" << p->Output();
    // When a case fails, its expected line is printed to tell the cases apart.
    EXPECT_EQ(exit->code, c.code) << c.line << "\n" << p->Output();
    EXPECT_TRUE(p->WaitLine(c.line)) << p->Output();
  }
}

TEST_F(SamplePluginTest, CrashFirstCountsStartsAndReadsTheFlagsFileAtEachStart) {
  // The flags file in the storage directory tells the first two starts to crash with exit code 5.
  scratch_.Write("sample-plugin.flags", "--crash-first=2\n--exit-code=5\n");
  for (int start = 1; start <= 2; ++start) {
    auto p = Start({});
    ASSERT_NE(p, nullptr);
    (void)p->HandOver(kPlugin, "i1");
    auto exit = p->WaitExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, 5) << p->Output();
    // The started line carries the pid and the start count, so each pass checks that the count
    // went up by one across separate processes.
    EXPECT_TRUE(
        p->WaitLine("started pid=" + std::to_string(p->pid()) + " start=" + std::to_string(start)));
  }
  // The third start runs; flags from the environment come before the file's.
  auto p = Start({}, {{"SAMPLE_PLUGIN_FLAGS", "--health-status=WARNING --exit-code=9"}});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->HandOver(kPlugin, "i1").ok());
  ASSERT_TRUE(server_->WaitConnected(kPlugin, "i1")) << p->Output();
  ASSERT_TRUE(server_->SendToPlugin(kPlugin, "i1", HealthCheckRequestMessage()));
  // WARNING comes from the environment's flags.
  EXPECT_EQ(HealthAnswer(*server_, "i1"), HealthResponse::STATUS_CODE_WARNING);
  p->Signal(SIGTERM);
  auto exit = p->WaitExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success()) << p->Output();
  // The counter file holds every start, the two crashed ones included.
  EXPECT_EQ(scratch_.Read("sample-plugin.starts"), "3\n");
}

// The pids of the children the plugin reported, and their session ids.
std::vector<std::pair<pid_t, pid_t>> Spawned(const PluginProcess& p) {
  std::vector<std::pair<pid_t, pid_t>> out;
  for (const auto& line : p.Lines()) {
    if (!line.starts_with("spawned pid=")) continue;
    // 12 is the length of "spawned pid=", so atoi reads the digits after it.
    const pid_t pid = std::atoi(line.c_str() + 12);
    // The session id is read now. For a pid that no longer exists, getsid returns -1.
    out.emplace_back(pid, ::getsid(pid));
  }
  return out;
}

TEST_F(SamplePluginTest, SpawnsChildrenThatHoldItsOutput) {
  // "2" spawns two children that stay in the plugin's process group. "1:setsid" spawns one child
  // that leads its own session.
  for (const std::string spec : {"2", "1:setsid"}) {
    auto p = Start({"--spawn=" + spec});
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->HandOver(kPlugin, "i1").ok());
    // The spawned lines are read once the certificates line has appeared.
    ASSERT_TRUE(p->WaitLine("certificates")) << p->Output();
    auto children = Spawned(*p);
    ASSERT_EQ(children.size(), spec == "2" ? 2u : 1u) << p->Output();
    for (const auto& [pid, sid] : children) {
      // The plugin leads its own group, so the group id of a child that kept its group equals the
      // plugin's pid. A setsid child leads its session, so its sid equals its pid.
      EXPECT_EQ(::getpgid(pid) == p->pid(), spec == "2") << spec;
      EXPECT_EQ(sid == pid, spec != "2") << spec;
    }
    p->Signal(SIGTERM);
    EXPECT_TRUE(p->WaitLine("exiting code=0")) << p->Output();
    // The children keep the output open after the plugin has gone.
    EXPECT_FALSE(p->WaitExit(std::chrono::milliseconds(200)).has_value());
    for (const auto& [pid, sid] : children) ::kill(pid, SIGKILL);
    // Killing the children releases the output, and only then does the exit status arrive.
    EXPECT_TRUE(p->WaitExit().has_value());
  }
}

// Resident memory of a process in KiB, from /proc.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // 6 is the length of "VmRSS:". atol skips the spaces after it and stops at " kB".
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  // -1 when the status file cannot be read or has no such line, for example when the process is
  // gone.
  return -1;
}

TEST_F(SamplePluginTest, HoldsTheMemoryItWasToldTo) {
  // Both close standard input and run without a hand-over. Subtracting the plain process's memory
  // removes the baseline that both share.
  auto plain = Start({"--close-stdin"});
  auto heavy = Start({"--close-stdin", "--memory=64"});
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(heavy, nullptr);
  ASSERT_TRUE(plain->WaitLine("stdin-closed"));
  ASSERT_TRUE(heavy->WaitLine("stdin-closed"));
  EXPECT_TRUE(heavy->WaitLine("memory mib=64"));
  // 64 MiB is 65536 KiB. The test requires at least 61440 KiB, which leaves 4 MiB of slack.
  EXPECT_GE(RssKiB(heavy->pid()) - RssKiB(plain->pid()), 60 * 1024);
}

TEST_F(SamplePluginTest, ClosedStdinMakesTheHandOverFailWithEpipe) {
  auto p = Start({"--close-stdin"});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(p->WaitLine("stdin-closed"));
  // Writing the certificates into a pipe whose read end the child has closed fails with EPIPE.
  base::Status status = p->HandOver(kPlugin, "i1");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Errno(), EPIPE) << status.error().Text();
  p->Signal(SIGTERM);
  auto exit = p->WaitExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Success()) << p->Output();
}

}  // namespace
}  // namespace orvix
