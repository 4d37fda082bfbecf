/*
 * Builds and signs version 3 X.509 certificates with OpenSSL. BuildCertificate fills in the
 * version, a random nonzero serial, the validity times, the subject and issuer names and the
 * public key. It then adds each requested extension through an X509V3 context that links the
 * issuer to the new certificate, and signs last with SHA-256. Each helper reports failure as
 * false, and the caller turns the first failure into an error whose text CryptoReason takes from
 * OpenSSL's error queue.
 */
#include "plugincert/x509.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace orvix::plugincert {
namespace {

// Deleter for the two OpenSSL types that only this file owns through unique_ptr; certificates and
// keys use OpensslFree.
struct Free {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};

// BN_rand with 128 bits and BN_RAND_TOP_ANY yields a value in [0, 2^128); a zero draw is repeated
// below.
constexpr int kSerialBits = 128;

// PrintableString's alphabet (X.680); other texts are encoded as UTF8String.
bool IsPrintable(std::string_view s) {
  // Unsigned char keeps bytes above 127 from comparing as negative. Any such byte, as in UTF-8
  // text like "Zürich", fails every test, so the whole value is encoded as UTF8String.
  for (unsigned char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// An empty value adds nothing and still counts as success, so unset Subject members leave no
// attribute. The -1 position appends, and set 0 gives each attribute its own RDN.
bool AddNameEntry(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) return true;
  const int type = IsPrintable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  return X509_NAME_add_entry_by_NID(name, nid, type,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The attributes in the customary order: address, organization, common name, serial number.
bool SetName(X509_NAME* name, const Subject& s) {
  // The && chain stops at the first failed entry and leaves later attributes unadded; the caller
  // then discards the whole certificate.
  bool ok = AddNameEntry(name, NID_countryName, s.country) &&
            AddNameEntry(name, NID_stateOrProvinceName, s.province) &&
            AddNameEntry(name, NID_localityName, s.locality) &&
            AddNameEntry(name, NID_streetAddress, s.street_address) &&
            AddNameEntry(name, NID_postalCode, s.postal_code);
  // Several organizations become several O attributes, in the given order; once ok is false, the
  // rest are not attempted.
  for (const auto& org : s.organization) ok = ok && AddNameEntry(name, NID_organizationName, org);
  return ok && AddNameEntry(name, NID_commonName, s.common_name) &&
         AddNameEntry(name, NID_serialNumber, s.serial_number);
}

// A random serial number in [1, 2^128): unique enough that no two certificates of one issuer
// share one, as RFC 5280 requires.
bool SetRandomSerial(X509* cert) {
  std::unique_ptr<BIGNUM, Free> serial(BN_new());
  if (!serial) return false;
  // Drawn again while zero, so the serial is always at least 1.
  do {
    if (BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
  } while (BN_is_zero(serial.get()));
  // Converts into the ASN1_INTEGER that the certificate holds as its serial number.
  return BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool SetTime(ASN1_TIME* field, base::SysTime t) {
  // Goes through time_t, so any fraction of a second is dropped.
  return ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(t)) != nullptr;
}

}  // namespace

std::string CryptoReason() {
  // Peeks at the newest code without removing it; ERR_clear_error below then drops it together
  // with any older entries.
  unsigned long code = ERR_peek_last_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

base::Result<X509Ptr> BuildCertificate(EVP_PKEY* key, const CertificateFields& fields, X509* issuer,
                                       EVP_PKEY* signer_key) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Error(CryptoReason());
  // With no issuer the certificate signs itself. Its own subject becomes the issuer name, which
  // works because SetName runs earlier in the same chain.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 && SetRandomSerial(cert.get()) &&
            SetTime(X509_getm_notBefore(cert.get()), fields.not_before) &&
            SetTime(X509_getm_notAfter(cert.get()), fields.not_after) &&
            SetName(X509_get_subject_name(cert.get()), fields.subject) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1 &&
            X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return base::Error(CryptoReason());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context is set after X509_set_pubkey, so the subject key exists when "hash" and "keyid"
  // identifiers are computed. In the self-signed case the issuer is the certificate itself.
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : fields.extensions) {
    std::unique_ptr<X509_EXTENSION, Free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) {
      return base::Error(CryptoReason());
    }
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature size, so only values of 0 or below mean failure.
  if (X509_sign(cert.get(), signer_key, EVP_sha256()) <= 0) return base::Error(CryptoReason());
  return cert;
}

}  // namespace orvix::plugincert
