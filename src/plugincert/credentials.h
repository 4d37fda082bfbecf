// gRPC transport credentials for the mutual TLS between the agent's local plugin server and
// plugin instances (and the agent's own client connections that use its authority).
//
// Agent side:
//   auto creds = plugincert::NewServerCredentials(plugincert::CaCertificateSingleton());
//   builder.AddListeningPort("127.0.0.1:0", *creds, &port);
//   ... in a handler: plugincert::PeerCertificate(*ctx->auth_context())->subject.common_name
// Plugin side:
//   auto data = plugincert::ReadCertificateData(ctx, STDIN_FILENO);   // handover.h
//   auto channel = plugincert::DialAgent(*data, port);
#ifndef ORVIX_PLUGINCERT_CREDENTIALS_H_
#define ORVIX_PLUGINCERT_CREDENTIALS_H_

#include <grpcpp/channel.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string_view>

#include "base/status.h"
#include "plugincert/certificates.h"

namespace orvix::plugincert {

// The client side of mutual TLS (TLS 1.2 or newer): the key pair loaded with
// CreateTLSCertificateFromPem (its error returned unchanged), trusting only the certificates
// found in `ca_public`. Blocks that do not parse are dropped first; when none is left the
// result is "no root certificate could be parsed from CaPublic" rather than credentials that
// would fall back to the system's roots.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> Transport(std::string_view ca_public,
                                                                  std::string_view client_public,
                                                                  std::string_view client_private);
base::Result<std::shared_ptr<grpc::ChannelCredentials>> Transport(const CertificateData& data);

// A plugin's channel to the agent's local server at 127.0.0.1:port (the issued certificates
// name no host, so the address must be the loopback IP). Connects lazily.
base::Result<std::shared_ptr<grpc::Channel>> DialAgent(const CertificateData& data, int port,
                                                       const grpc::ChannelArguments& args = {});

// The server side: a certificate issued by the authority with the organization "Quorvane" (no
// common name, no serial-number attribute); a client certificate is required and must verify
// against this authority, the only trusted root. Fails with "generate CA certificates: %w"
// when the authority is unavailable and "create server transport option: %w" when the
// certificate cannot be issued or loaded.
base::Result<std::shared_ptr<grpc::ServerCredentials>> NewServerCredentials(
    const base::Result<CaCertificate>& authority);

// The verified client certificate of a call on a server made with NewServerCredentials: its
// subject's common name is the plugin identifier and its serial-number attribute the instance
// identifier (validating them is the caller's business). Fails with
// "failed to get verified chains from plugin certificate" when the connection carries none.
base::Result<CertificateInfo> PeerCertificate(const grpc::AuthContext& auth);

}  // namespace orvix::plugincert

#endif  // ORVIX_PLUGINCERT_CREDENTIALS_H_
