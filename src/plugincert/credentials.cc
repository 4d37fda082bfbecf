#include "plugincert/credentials.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/create_channel.h>

#include <string>
#include <vector>

#include "base/strings.h"

namespace orvix::plugincert {

base::Result<std::shared_ptr<grpc::ChannelCredentials>> Transport(std::string_view ca_public,
                                                                  std::string_view client_public,
                                                                  std::string_view client_private) {
  ORVIX_ASSIGN_OR_RETURN(KeyPair pair, CreateTLSCertificateFromPem(client_public, client_private));
  std::string roots;
  for (const Certificate& root : ParseCertificates(ca_public)) roots += root.Pem();
  // gRPC reads empty roots as "trust the system's": never for this connection.
  if (roots.empty()) return base::Error("no root certificate could be parsed from CaPublic");
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(roots);
  // The pair as loaded: the first certificate and the PKCS#1 key, nothing that followed them.
  options.pem_cert_chain = pair.leaf.Pem();
  options.pem_private_key = pair.private_key.Pkcs1Pem();
  return grpc::SslCredentials(options);
}

base::Result<std::shared_ptr<grpc::ChannelCredentials>> Transport(const CertificateData& data) {
  return Transport(data.ca_public, data.client_public, data.client_private);
}

base::Result<std::shared_ptr<grpc::Channel>> DialAgent(const CertificateData& data, int port,
                                                       const grpc::ChannelArguments& args) {
  ORVIX_ASSIGN_OR_RETURN(std::shared_ptr<grpc::ChannelCredentials> creds, Transport(data));
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), creds, args);
}

base::Result<std::shared_ptr<grpc::ServerCredentials>> NewServerCredentials(
    const base::Result<CaCertificate>& authority) {
  if (!authority) return base::Errorf("generate CA certificates: %w", authority.error());
  auto issued = GenerateTLSCertificate(*authority, {WithOrganization(kAuthorityOrganization)});
  if (!issued) return base::Errorf("create server transport option: %w", issued.error());
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = authority->ca_pub_cert_pem;
  options.pem_key_cert_pairs.push_back({issued->key_pem, issued->cert_pem});
  return grpc::SslServerCredentials(options);
}

base::Result<CertificateInfo> PeerCertificate(const grpc::AuthContext& auth) {
  std::vector<grpc::string_ref> pems = auth.FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (!auth.IsPeerAuthenticated() || pems.empty()) {
    return base::Error("failed to get verified chains from plugin certificate");
  }
  auto cert = Certificate::FromPem(std::string_view(pems.front().data(), pems.front().size()));
  if (!cert) return cert.error().Wrap("failed to get verified chains from plugin certificate");
  return cert->Info();
}

}  // namespace orvix::plugincert
