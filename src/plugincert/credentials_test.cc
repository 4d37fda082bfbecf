#include "plugincert/credentials.h"

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orvix-client/grpc/plugins_service.grpc.pb.h"
#include "plugincert/pem.h"
#include "plugincert/test_plugin_server.h"

namespace orvix::plugincert {
namespace {

namespace pb = quorvane::orvixclient::plugins;
using testing::ServerOptions;
using testing::TestPluginServer;

const CaCertificate& OtherAuthority() {
  static const CaCertificate ca = *GenerateCaCertificate();
  return ca;
}

// One GetZoltParams call over the credentials; the call's status.
grpc::Status CallZoltParams(const std::shared_ptr<grpc::Channel>& channel,
                            pb::GetZoltParamsResponse* resp) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return pb::PluginsService::NewStub(channel)->GetZoltParams(&ctx, {}, resp);
}

std::unique_ptr<TestPluginServer> StartServer(const base::Result<CaCertificate>& authority) {
  ServerOptions options;
  options.zolt_params.set_orvix_client_id("client-1");
  auto server = TestPluginServer::Start(authority, options);
  EXPECT_TRUE(server.has_value()) << server.error().Text();
  return server ? std::move(*server) : nullptr;
}

TEST(CredentialsTest, MutualTlsRoundTripIdentifiesThePluginInstance) {
  auto server = StartServer(CaCertificateSingleton());
  ASSERT_NE(server, nullptr);
  for (const char* instance : {"inst_1", ""}) {
    auto data = GeneratePluginCertificate("acme.plugin", instance);
    ASSERT_TRUE(data.has_value()) << data.error().Text();
    auto channel = DialAgent(*data, server->port());
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    pb::GetZoltParamsResponse resp;
    grpc::Status status = CallZoltParams(*channel, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.orvix_client_id(), "client-1");
    EXPECT_TRUE(server->WaitCalls("GetZoltParams", "acme.plugin", instance));
  }
  EXPECT_EQ(server->Unauthenticated(), 0u);
}

TEST(CredentialsTest, ClientCertificateOfAForeignAuthorityIsRefused) {
  auto server = StartServer(CaCertificateSingleton());
  ASSERT_NE(server, nullptr);
  // Trusts the agent's authority, but presents a certificate another authority signed.
  auto foreign = GeneratePluginCertificate(OtherAuthority(), "acme.plugin", "i1");
  ASSERT_TRUE(foreign.has_value());
  foreign->ca_public = CaCertificateSingleton()->ca_pub_cert_pem;
  auto channel = DialAgent(*foreign, server->port());
  ASSERT_TRUE(channel.has_value());
  pb::GetZoltParamsResponse resp;
  grpc::Status status = CallZoltParams(*channel, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(server->Calls().empty());

  // And a plugin that trusts another authority does not accept the agent's server.
  auto wrong_root = GeneratePluginCertificate("acme.plugin", "i1");
  ASSERT_TRUE(wrong_root.has_value());
  wrong_root->ca_public = OtherAuthority().ca_pub_cert_pem;
  auto channel2 = DialAgent(*wrong_root, server->port());
  ASSERT_TRUE(channel2.has_value());
  status = CallZoltParams(*channel2, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  EXPECT_TRUE(server->Calls().empty());
}

TEST(CredentialsTest, UnparsableRootsAreDroppedFirst) {
  auto server = StartServer(CaCertificateSingleton());
  ASSERT_NE(server, nullptr);
  auto data = GeneratePluginCertificate("acme.plugin", "i1");
  ASSERT_TRUE(data.has_value());
  const std::string junk =
      EncodePem("CERTIFICATE", "not a certificate") + "words\n" + EncodePem("PUBLIC KEY", "key");
  data->ca_public = junk + data->ca_public;
  auto channel = DialAgent(*data, server->port());
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  pb::GetZoltParamsResponse resp;
  grpc::Status status = CallZoltParams(*channel, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();

  // Nothing usable left: an error, never the system's roots.
  auto none = Transport(junk, data->client_public, data->client_private);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "no root certificate could be parsed from CaPublic");
  // The key pair's error comes back unchanged.
  auto bad_key = Transport(data->ca_public, data->client_public, "");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().Text(),
            "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead ");
}

TEST(CredentialsTest, ServerCredentialsNeedTheAuthority) {
  const base::Error boom("failed to generate ca certificate, x");
  auto creds = NewServerCredentials(base::Result<CaCertificate>(boom));
  ASSERT_FALSE(creds.has_value());
  EXPECT_EQ(creds.error().Text(), "generate CA certificates: failed to generate ca certificate, x");
  EXPECT_TRUE(creds.error().Is(boom));
}

}  // namespace
}  // namespace orvix::plugincert
