// Transport security for the loopback servers: a certificate authority made for this run and a
// server certificate for 127.0.0.1 that it signs.
#ifndef ORVIX_TOOLS_DEVCLOUD_TLS_H_
#define ORVIX_TOOLS_DEVCLOUD_TLS_H_

#include <string>

#include "base/status.h"

namespace orvix::devcloud {

struct TlsMaterial {
  std::string ca_pem;    // the authority's certificate, for clients to trust
  std::string cert_pem;  // the server certificate (IP 127.0.0.1, DNS localhost)
  std::string key_pem;   // the server's private key
};

// Fresh P-256 keys and certificates valid from an hour ago for seven days.
base::Result<TlsMaterial> GenerateLoopbackTls();

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_TLS_H_
