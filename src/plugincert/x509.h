// Filling in and signing X.509 certificates with OpenSSL: the one builder behind the agent's
// plugin authority (certificates.h) and the loopback TLS of the local test tools. Unlike the
// rest of this library it shows OpenSSL's handles.
#ifndef ORVIX_PLUGINCERT_X509_H_
#define ORVIX_PLUGINCERT_X509_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "plugincert/certificates.h"

namespace orvix::plugincert {

struct OpensslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using X509Ptr = std::unique_ptr<X509, OpensslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpensslFree>;

// What goes into a certificate besides its key, serial number and issuer.
struct CertificateFields {
  Subject subject;
  base::SysTime not_before;
  base::SysTime not_after;
  // (NID, value in OpenSSL's configuration syntax), in order, e.g.
  // {NID_basic_constraints, "critical,CA:TRUE"}. "hash" subject key identifiers and "keyid"
  // authority key identifiers are computed from the keys.
  std::vector<std::pair<int, std::string>> extensions;
};

// A version 3 certificate for `key` with a random serial number in [1, 2^128), signed with
// SHA-256 by `signer_key` as `issuer` (self-signed when issuer is null). Fails with OpenSSL's
// reason.
base::Result<X509Ptr> BuildCertificate(EVP_PKEY* key, const CertificateFields& fields, X509* issuer,
                                       EVP_PKEY* signer_key);

// OpenSSL's reason for the failure that just happened ("unknown error" when it left none); the
// error queue is emptied so the next operation on this thread starts clean.
std::string CryptoReason();

}  // namespace orvix::plugincert

#endif  // ORVIX_PLUGINCERT_X509_H_
