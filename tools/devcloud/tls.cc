#include "tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace orvix::devcloud {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;

base::Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Error("generate TLS key: EC key generation failed");
  return key;
}

// A certificate for `key` with the subject common name `cn`, signed by `issuer_key` under
// `issuer` (self-signed when issuer is null), carrying the extensions given as (nid, value).
base::Result<CertPtr> NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key,
                              const std::vector<std::pair<int, const char*>>& extensions) {
  CertPtr cert(X509_new());
  if (!cert) return base::Error("create certificate: out of memory");
  bool ok = X509_set_version(cert.get(), 2) == 1;
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  ok = ok && serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
       BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("orvix-devcloud"),
                                        -1, -1, 0) == 1;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1;
  X509* signer = issuer != nullptr ? issuer : cert.get();
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
       X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return base::Errorf("create certificate %s: setting fields failed", cn);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return base::Errorf("create certificate %s: extension %s failed", cn, value);
    }
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
    return base::Errorf("create certificate %s: signing failed", cn);
  }
  return cert;
}

base::Result<std::string> Pem(X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio) return base::Error("encode PEM: out of memory");
  bool ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert) == 1
                            : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                       nullptr) == 1;
  if (!ok) return base::Error("encode PEM: write failed");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

base::Result<TlsMaterial> GenerateLoopbackTls() {
  ORVIX_ASSIGN_OR_RETURN(KeyPtr ca_key, NewKey());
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
  ORVIX_ASSIGN_OR_RETURN(out.ca_pem, Pem(ca.get(), nullptr));
  ORVIX_ASSIGN_OR_RETURN(out.cert_pem, Pem(cert.get(), nullptr));
  ORVIX_ASSIGN_OR_RETURN(out.key_pem, Pem(nullptr, key.get()));
  return out;
}

}  // namespace orvix::devcloud
