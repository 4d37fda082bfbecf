/*
 * Generates a throwaway certificate authority and one server certificate for loopback TLS, and
 * returns them with the server key as PEM text. GenerateLoopbackTls first makes a P-256 key and a
 * self-signed authority certificate. It then makes a second key, whose certificate the authority
 * signs. NewCert fixes the subject organization and the validity window for both certificates, and
 * Pem turns each object into a string. Nothing is kept between calls, so every call yields an
 * authority that no earlier client trusts.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "plugincert/x509.h"

namespace orvix::devcloud {
namespace {

using plugincert::KeyPtr;
using CertPtr = plugincert::X509Ptr;

// A fresh EC key on the P-256 curve; a null key from OpenSSL becomes an error instead of being
// passed on.
base::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Error("generate TLS key: EC key generation failed");
  return key;
}

// A certificate for `key` with the subject common name `cn`, valid from an hour ago for seven
// days, signed by `issuer_key` under `issuer` (self-signed when issuer is null), carrying the
// extensions given as (nid, value).
base::Result<CertPtr> NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                              std::vector<std::pair<int, std::string>> extensions) {
  // Because not_before is one hour in the past, a peer whose clock runs up to an hour behind still
  // finds the certificate valid.
  const auto now = std::chrono::system_clock::now();
  auto cert = plugincert::BuildCertificate(
      key,
      {.subject = {.organization = {"orvix-devcloud"}, .common_name = cn},
       .not_before = now - std::chrono::hours(1),
       .not_after = now + std::chrono::hours(7 * 24),
       .extensions = std::move(extensions)},
      issuer, issuer_key);
  // The error names the common name, so a failure can be told apart from the other certificate's.
  if (!cert) return base::Errorf("create certificate %s: %v", cn, cert.error());
  return cert;
}

// Encodes the certificate when `cert` is non-null; otherwise it encodes `key` as an unencrypted
// private key, since no cipher or password callback is given.
base::Result<std::string> Pem(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, plugincert::OpensslFree> bio(BIO_new(BIO_s_mem()));
  if (!bio) return base::Error("encode PEM: out of memory");
  bool ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert) == 1
                            : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                       nullptr) == 1;
  if (!ok) return base::Error("encode PEM: write failed");
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the string copy must be made before `bio` is
  // freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

base::Result<TlsMaterial> GenerateLoopbackTls() {
  ORVIX_ASSIGN_OR_RETURN(KeyPtr ca_key, NewKey());
  // The authority's subject key identifier ("hash") is what the server certificate's authority key
  // identifier points to below.
  ORVIX_ASSIGN_OR_RETURN(CertPtr ca,
                         NewCert(ca_key.get(), "orvix-devcloud CA", nullptr, ca_key.get(),
                                 {{NID_basic_constraints, "critical,CA:TRUE"},
                                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                  {NID_subject_key_identifier, "hash"}}));
  ORVIX_ASSIGN_OR_RETURN(KeyPtr key, NewKey());
  ORVIX_ASSIGN_OR_RETURN(CertPtr cert,
                         NewCert(key.get(), "127.0.0.1", ca.get(), ca_key.get(),
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                  {NID_authority_key_identifier, "keyid:always"}}));
  TlsMaterial out;
  // Only the authority's certificate is returned; its key is freed when this function returns, so
  // no further certificate can be signed under this authority.
  ORVIX_ASSIGN_OR_RETURN(out.ca_pem, Pem(ca.get(), nullptr));
  ORVIX_ASSIGN_OR_RETURN(out.cert_pem, Pem(cert.get(), nullptr));
  ORVIX_ASSIGN_OR_RETURN(out.key_pem, Pem(nullptr, key.get()));
  return out;
}

}  // namespace orvix::devcloud
