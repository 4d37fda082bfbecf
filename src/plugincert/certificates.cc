/*
 * Creates and reads the RSA keys and X.509 certificates of the plugin authority, with OpenSSL
 * doing the work. GenerateCaCertificate builds a self-signed authority. GenerateTLSCertificate
 * signs a leaf certificate with it, encodes the certificate and its PKCS#1 key as PEM, and then
 * reloads both through CreateTLSCertificateFromPem, so an issued pair passes the same checks as a
 * pair loaded from text. Certificate and PrivateKey hold immutable shared Impl objects, and the
 * friend struct Access is the only bridge between them and the raw handles. AuthorityOnce and
 * CaCertificateSingleton create the process authority once, and GeneratePluginCertificate issues
 * instance certificates from it.
 */
#include "plugincert/certificates.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <utility>

#include "base/strings.h"
#include "plugincert/pem.h"
#include "plugincert/x509.h"

namespace orvix::plugincert {

namespace {

// Deleter for the OpenSSL types this file owns through unique_ptr; each overload calls that type's
// own free function.
struct Free {
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

constexpr int kKeyBits = 2048;
// Added to tm_year in Fields, so validity ends on the same calendar date and time of day this many
// years on.
constexpr int kValidityYears = 10;

// Upper-case hex, high nibble first: the byte 0x3A becomes "3A", so size bytes give 2*size
// characters, and empty input gives "".
std::string Hex(const unsigned char* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Converts the entry to UTF-8 whatever its ASN.1 string type. On failure it returns "" and clears
// the error queue.
std::string EntryText(const X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  // The UTF-8 buffer was allocated by OpenSSL, so it is copied out and then released with
  // OPENSSL_free.
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Walks the entries in encoded order. Single-valued fields keep their first occurrence, because
// set_first ignores later duplicates. Every organization entry is appended, so two O attributes
// give a two-element list. Attribute types not listed are dropped.
Subject ReadName(const X509_NAME* name) {
  Subject s;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::string value = EntryText(entry);
    auto set_first = [&](std::string& field) {
      if (field.empty()) field = value;
    };
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
      case NID_countryName:
        set_first(s.country);
        break;
      case NID_stateOrProvinceName:
        set_first(s.province);
        break;
      case NID_localityName:
        set_first(s.locality);
        break;
      case NID_streetAddress:
        set_first(s.street_address);
        break;
      case NID_postalCode:
        set_first(s.postal_code);
        break;
      case NID_organizationName:
        s.organization.push_back(value);
        break;
      case NID_commonName:
        set_first(s.common_name);
        break;
      case NID_serialNumber:
        set_first(s.serial_number);
        break;
      default:
        break;
    }
  }
  return s;
}

// Goes through struct tm in UTC; timegm, unlike mktime, applies no local zone. An unreadable time
// becomes a default SysTime, and the error is cleared.
base::SysTime ReadTime(const ASN1_TIME* t) {
  struct tm tm = {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return base::SysTime();
  }
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// The fields of a certificate valid from `now` (to the second) to the same moment
// `kValidityYears` calendar years later (29 February moves to 1 March).
CertificateFields Fields(Subject subject, base::SysTime now,
                         std::vector<std::pair<int, std::string>> extensions) {
  // to_time_t truncates to whole seconds, and not_before is rebuilt from that value, so both
  // bounds share second precision.
  const time_t from = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  ::gmtime_r(&from, &tm);
  // For 2024-02-29 12:00:00 this gives a tm for 2034-02-29, which timegm normalizes to 2034-03-01
  // 12:00:00.
  tm.tm_year += kValidityYears;
  return CertificateFields{
      .subject = std::move(subject),
      .not_before = std::chrono::system_clock::from_time_t(from),
      .not_after = std::chrono::system_clock::from_time_t(::timegm(&tm)),
      .extensions = std::move(extensions),
  };
}

base::Result<KeyPtr> NewRsaKey() {
  KeyPtr key(EVP_RSA_gen(kKeyBits));
  if (!key) return base::Error(CryptoReason());
  return key;
}

// The PKCS#1 DER form of an RSA key.
base::Result<std::string> Pkcs1Der(EVP_PKEY* key) {
  // With "type-specific" structure the RSA key pair is written as a PKCS#1 RSAPrivateKey. The
  // encoder's buffer is copied and then freed. Failure to create the context or to encode is
  // reported with OpenSSL's reason.
  std::unique_ptr<OSSL_ENCODER_CTX, Free> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return base::Error(CryptoReason());
  }
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

base::Result<std::string> CertDer(X509* cert) {
  unsigned char* data = nullptr;
  // When given a pointer to null, i2d_X509 allocates the output buffer itself; that buffer is
  // copied and then freed.
  int len = i2d_X509(cert, &data);
  if (len <= 0) return base::Error(CryptoReason());
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

base::Result<X509Ptr> ParseDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past the bytes it consumed.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Error(CryptoReason());
  // p short of the end means bytes follow the first certificate, and such input is rejected rather
  // than silently truncated.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Error("trailing data after the certificate");
  }
  // Caches the extensions now, so that later reads of a shared certificate change nothing.
  X509_check_purpose(cert.get(), -1, 0);
  // A check_purpose call with -1 only fills the cache, so anything it queued is discarded and the
  // caller sees an empty queue.
  ERR_clear_error();
  return cert;
}

}  // namespace

// Keeps the parsed handle beside its DER bytes, so Der and Pem return the stored encoding without
// encoding the handle again.
struct Certificate::Impl {
  explicit Impl(X509Ptr c, std::string d) : cert(std::move(c)), der(std::move(d)) {}
  X509Ptr cert;
  std::string der;
};

struct PrivateKey::Impl {
  explicit Impl(KeyPtr k) : key(std::move(k)) {}
  KeyPtr key;
};

// The handles behind the public types, for this file only.
struct Access {
  static X509* Cert(const Certificate& c) { return c.impl_->cert.get(); }
  static EVP_PKEY* Key(const PrivateKey& k) { return k.impl_->key.get(); }
  // For freshly built certificates: DER encoding happens first, so a failure returns before
  // anything is wrapped. The extension cache is then filled as in ParseDer, so that Info only
  // reads.
  static base::Result<Certificate> WrapCert(X509Ptr cert) {
    ORVIX_ASSIGN_OR_RETURN(std::string der, CertDer(cert.get()));
    X509_check_purpose(cert.get(), -1, 0);
    ERR_clear_error();
    return Certificate(std::make_shared<const Certificate::Impl>(std::move(cert), std::move(der)));
  }
  // Keeps a copy of the caller's DER bytes exactly as given.
  static base::Result<Certificate> ParseCert(std::string_view der) {
    ORVIX_ASSIGN_OR_RETURN(X509Ptr cert, ParseDer(der));
    return Certificate(
        std::make_shared<const Certificate::Impl>(std::move(cert), std::string(der)));
  }
  static PrivateKey WrapKey(KeyPtr key) {
    return PrivateKey(std::make_shared<const PrivateKey::Impl>(std::move(key)));
  }
};

// Both the authority subject and every issued subject start from these fields; the options of
// GenerateTLSCertificate then edit them.
Subject BaseSubject() {
  return Subject{
      .country = "US",
      .province = "ZR",
      .locality = "Brindlemoor",
      .street_address = "4410 Larkmoor Drive",
      .postal_code = "70631",
  };
}

SubjectOption WithOrganization(std::string organization) {
  // Replaces the whole list rather than appending, so the result has exactly one organization.
  return [organization = std::move(organization)](Subject& s) { s.organization = {organization}; };
}

SubjectOption WithCommonName(std::string common_name) {
  return [common_name = std::move(common_name)](Subject& s) { s.common_name = common_name; };
}

SubjectOption WithSerialNumber(std::string serial_number) {
  return
      [serial_number = std::move(serial_number)](Subject& s) { s.serial_number = serial_number; };
}

base::Result<Certificate> Certificate::FromPem(std::string_view pem) {
  std::optional<PemBlock> block = DecodePem(pem);
  // Only the first PEM block is examined; later blocks in the same text are ignored.
  if (!block || block->type != "CERTIFICATE") {
    return base::Errorf(
        "failed to decode public certificate pem, expected certificate block but got instead %v",
        block ? block->type : std::string());
  }
  auto cert = FromDer(block->bytes);
  if (!cert) {
    return base::Errorf("failed to parse certificate, cannot generate certificate for client, %v",
                        cert.error());
  }
  return cert;
}

base::Result<Certificate> Certificate::FromDer(std::string_view der) {
  return Access::ParseCert(der);
}

// PEM is encoded again from the stored DER on each call.
std::string Certificate::Pem() const { return EncodePem("CERTIFICATE", impl_->der); }

std::string Certificate::Der() const { return impl_->der; }

CertificateInfo Certificate::Info() const {
  X509* x = impl_->cert.get();
  CertificateInfo info;
  info.subject = ReadName(X509_get_subject_name(x));
  info.issuer = ReadName(X509_get_issuer_name(x));

  // Converting to BIGNUM separates the sign. The negative flag is recorded, then cleared, so
  // serial_hex holds only the magnitude: a serial of -0x1F gives serial_negative true and "1F".
  if (std::unique_ptr<BIGNUM, Free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
      bn) {
    info.serial_negative = BN_is_negative(bn.get()) == 1;
    BN_set_negative(bn.get(), 0);
    if (char* hex = BN_bn2hex(bn.get())) {
      info.serial_hex = hex;
      OPENSSL_free(hex);
    }
  }
  info.not_before = ReadTime(X509_get0_notBefore(x));
  info.not_after = ReadTime(X509_get0_notAfter(x));

  // These flags come from the extension cache filled when the certificate was parsed or wrapped.
  const uint32_t flags = X509_get_extension_flags(x);
  info.has_basic_constraints = (flags & EXFLAG_BCONS) != 0;
  info.is_ca = (flags & EXFLAG_CA) != 0;
  if (flags & EXFLAG_KUSAGE) {
    // The table follows KeyUsage bit order, so names come out in that order whatever the encoding.
    // KU_NON_REPUDIATION is reported as contentCommitment.
    static constexpr std::pair<uint32_t, const char*> kUsages[] = {
        {KU_DIGITAL_SIGNATURE, "digitalSignature"},
        {KU_NON_REPUDIATION, "contentCommitment"},
        {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
        {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
        {KU_KEY_AGREEMENT, "keyAgreement"},
        {KU_KEY_CERT_SIGN, "keyCertSign"},
        {KU_CRL_SIGN, "cRLSign"},
        {KU_ENCIPHER_ONLY, "encipherOnly"},
        {KU_DECIPHER_ONLY, "decipherOnly"},
    };
    const uint32_t usage = X509_get_key_usage(x);
    for (const auto& [bit, name] : kUsages) {
      if (usage & bit) info.key_usage.push_back(name);
    }
  }
  // X509_get_ext_d2i returns null both when the extension is absent and when it fails to decode,
  // and either leaves the list empty.
  if (std::unique_ptr<EXTENDED_KEY_USAGE, Free> eku(static_cast<EXTENDED_KEY_USAGE*>(
          X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
      eku) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
      info.ext_key_usage.push_back(OBJ_nid2sn(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i))));
    }
  }
  if (std::unique_ptr<GENERAL_NAMES, Free> names(
          static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
      names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      // DNS names are copied by length, so the text does not rely on a terminating zero.
      if (name->type == GEN_DNS) {
        info.dns_names.emplace_back(
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
            static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
      } else if (name->type == GEN_IPADD) {
        const int len = ASN1_STRING_length(name->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = "";
        // Only 4-byte and 16-byte addresses are formatted. Any other length still adds an entry
        // with empty text, so each IP name keeps a slot.
        if (len == 4 || len == 16) {
          ::inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                      sizeof text);
        }
        info.ip_addresses.emplace_back(text);
      }
    }
  }
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) {
    info.subject_key_id = Hex(ASN1_STRING_get0_data(ski), ASN1_STRING_length(ski));
  }
  if (const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x)) {
    info.authority_key_id = Hex(ASN1_STRING_get0_data(aki), ASN1_STRING_length(aki));
  }
  // X509_get0_pubkey does not pass ownership, so the key is not freed here. Key types other than
  // RSA and EC fall back to their OpenSSL short name.
  if (EVP_PKEY* key = X509_get0_pubkey(x)) {
    const int id = EVP_PKEY_get_base_id(key);
    info.key_type = id == EVP_PKEY_RSA ? "RSA" : id == EVP_PKEY_EC ? "EC" : OBJ_nid2sn(id);
    info.key_bits = EVP_PKEY_get_bits(key);
  }
  info.signature_algorithm = OBJ_nid2ln(X509_get_signature_nid(x));
  // Drops any errors left by the lookups above, so Info never leaves the queue non-empty.
  ERR_clear_error();
  return info;
}

std::string PrivateKey::Pkcs1Pem() const {
  auto der = Pkcs1Der(impl_->key.get());
  // Returns an empty string when encoding fails, because the signature has no error channel.
  return der ? EncodePem("RSA PRIVATE KEY", *der) : std::string();
}

int PrivateKey::Bits() const { return EVP_PKEY_get_bits(impl_->key.get()); }

// Builds a new key, takes the base subject with the authority organization, and self-signs: no
// issuer certificate, and the new key serves as both the subject key and the signing key. The PEM
// text is computed once and stored beside the certificate.
base::Result<CaCertificate> GenerateCaCertificate(base::Clock& clock) {
  auto key = NewRsaKey();
  if (!key) return base::Errorf("failed to generate ca private key, %v", key.error());
  Subject subject = BaseSubject();
  subject.organization = {kAuthorityOrganization};
  auto cert = BuildCertificate(key->get(),
                               Fields(std::move(subject), clock.Now(),
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                       {NID_ext_key_usage, "clientAuth,serverAuth"},
                                       {NID_subject_key_identifier, "hash"}}),
                               nullptr, key->get());
  if (!cert) return base::Errorf("failed to generate ca certificate, %v", cert.error());
  auto wrapped = Access::WrapCert(std::move(*cert));
  if (!wrapped) return base::Errorf("failed to encode certificate pem buffer, %v", wrapped.error());
  std::string pem = wrapped->Pem();
  return CaCertificate{
      .ca_cert = std::move(*wrapped),
      .priv_key = Access::WrapKey(std::move(*key)),
      .ca_pub_cert_pem = std::move(pem),
  };
}

base::Result<IssuedCertificate> GenerateTLSCertificate(const CaCertificate& ca,
                                                       const std::vector<SubjectOption>& options,
                                                       base::Clock& clock) {
  // The key is encoded to PKCS#1 DER before signing, so an encoding failure costs no signature.
  auto key = NewRsaKey();
  if (!key) return base::Errorf("private privateKey cannot be created. %v", key.error());
  auto key_der = Pkcs1Der(key->get());
  if (!key_der) return base::Errorf("private privateKey cannot be created. %v", key_der.error());
  Subject subject = BaseSubject();
  // Options run in order, so for the same field a later option overwrites an earlier one.
  for (const auto& option : options) option(subject);
  // Both key identifiers: the server certificate's subject equals the authority's, and without
  // them TLS stacks take it for a self-signed certificate.
  auto cert = BuildCertificate(key->get(),
                               Fields(std::move(subject), clock.Now(),
                                      {{NID_basic_constraints, "critical,CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_subject_alt_name, "IP:127.0.0.1,IP:::1"},
                                       {NID_subject_key_identifier, "hash"},
                                       {NID_authority_key_identifier, "keyid:always"}}),
                               Access::Cert(ca.ca_cert), Access::Key(ca.priv_key));
  if (!cert) return base::Errorf("certificate cannot be created, %v", cert.error());
  auto cert_der = CertDer(cert->get());
  if (!cert_der) return base::Errorf("certificate cannot be created, %v", cert_der.error());

  std::string cert_pem = EncodePem("CERTIFICATE", *cert_der);
  std::string key_pem = EncodePem("RSA PRIVATE KEY", *key_der);
  // Reloading the PEM texts makes the returned pair pass the same checks as loaded input: key
  // type, PKCS#1 round trip and a match with the certificate.
  auto pair = CreateTLSCertificateFromPem(cert_pem, key_pem);
  if (!pair) return base::Errorf("cannot load the certificate, %v", pair.error());
  return IssuedCertificate{
      .key_pair = std::move(*pair),
      .cert_pem = std::move(cert_pem),
      .key_pem = std::move(key_pem),
  };
}

base::Result<KeyPair> CreateTLSCertificateFromPem(std::string_view cert_pem,
                                                  std::string_view key_pem) {
  ORVIX_ASSIGN_OR_RETURN(Certificate leaf, Certificate::FromPem(cert_pem));

  std::optional<PemBlock> block = DecodePem(key_pem);
  if (!block || block->type != "RSA PRIVATE KEY") {
    return base::Errorf(
        "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead %v",
        block ? block->type : std::string());
  }
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, Free> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* data = reinterpret_cast<const unsigned char*>(block->bytes.data());
  size_t len = block->bytes.size();
  // OSSL_DECODER_from_data lowers len by the bytes it consumed, so a non-zero len afterwards means
  // trailing data.
  const bool decoded = dctx && OSSL_DECODER_from_data(dctx.get(), &data, &len) == 1;
  // raw is taken over before the checks, so the key is freed on every failure path that follows.
  KeyPtr key(raw);
  if (!decoded || !key || len != 0) {
    std::string reason = decoded ? "trailing data after the key" : CryptoReason();
    ERR_clear_error();
    return base::Errorf("failed to parse CA private key, %v", reason);
  }
  // The decoder also unwraps other structures (PKCS#8): only PKCS#1 DER encodes back to itself.
  if (auto again = Pkcs1Der(key.get()); !again || *again != block->bytes) {
    return base::Error("failed to parse CA private key, not a PKCS#1 RSA private key");
  }
  // Rejects a well-formed key that belongs to a different certificate.
  if (X509_check_private_key(Access::Cert(leaf), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("private key does not match the certificate's public key");
  }
  std::string der = leaf.Der();
  return KeyPair{
      .certificate_der = std::move(der),
      .private_key = Access::WrapKey(std::move(key)),
      .leaf = std::move(leaf),
  };
}

AuthorityOnce::AuthorityOnce(Generator generate) : generate_(std::move(generate)) {
  // A null generator is replaced, so Get always has something to call.
  if (!generate_) generate_ = [] { return GenerateCaCertificate(); };
}

const base::Result<CaCertificate>& AuthorityOnce::Get() {
  // call_once runs the generator once even with concurrent first callers. A failed result is
  // stored too, so later calls return the same error without retrying.
  std::call_once(once_, [this] { result_.emplace(generate_()); });
  return *result_;
}

const base::Result<CaCertificate>& CaCertificateSingleton() {
  // A function-local static: its construction is thread-safe and it lives until the process exits.
  static AuthorityOnce authority;
  return authority.Get();
}

base::Result<CertificateData> GeneratePluginCertificate(
    const base::Result<CaCertificate>& authority, std::string_view plugin_id,
    std::string_view instance_id) {
  // Fails before any key is generated when the authority itself holds an error, wrapping that
  // error with %w.
  if (!authority) return base::Errorf("generate CA certificates: %w", authority.error());
  // The plugin id becomes both organization and common name. An empty instance id leaves the
  // serial-number attribute absent.
  ORVIX_ASSIGN_OR_RETURN(
      IssuedCertificate issued,
      GenerateTLSCertificate(*authority, {WithOrganization(std::string(plugin_id)),
                                          WithCommonName(std::string(plugin_id)),
                                          WithSerialNumber(std::string(instance_id))}));
  return CertificateData{
      .ca_public = authority->ca_pub_cert_pem,
      .client_public = std::move(issued.cert_pem),
      .client_private = std::move(issued.key_pem),
  };
}

base::Result<CertificateData> GeneratePluginCertificate(std::string_view plugin_id,
                                                        std::string_view instance_id) {
  return GeneratePluginCertificate(CaCertificateSingleton(), plugin_id, instance_id);
}

std::vector<Certificate> ParseCertificates(std::string_view pem) {
  std::vector<Certificate> out;
  std::string_view rest = pem;
  while (true) {
    // DecodePem advances rest past each decoded block, and the loop ends at the first position
    // where no block is found.
    std::optional<PemBlock> block = DecodePem(rest, &rest);
    if (!block) break;
    // Blocks carrying PEM headers are skipped as well as those of another type. A certificate that
    // fails to parse is dropped without an error.
    if (block->type != "CERTIFICATE" || block->has_headers) continue;
    if (auto cert = Certificate::FromDer(block->bytes)) out.push_back(std::move(*cert));
  }
  return out;
}

}  // namespace orvix::plugincert
