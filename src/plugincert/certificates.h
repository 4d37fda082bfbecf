// The agent's own certificate authority and the certificates it issues for the loopback mutual
// TLS between the agent and its plugin instances.
//
// The authority lives in memory for the life of the agent process (CaCertificateSingleton); it
// signs the local plugin server's certificate and a fresh client certificate for every start of
// a plugin instance, whose subject names the plugin (common name) and the instance (the
// serial-number attribute). Nothing is written to disk; an instance receives its certificate,
// key and the authority's certificate as one JSON line on standard input (handover.h).
//
//   auto data = plugincert::GeneratePluginCertificate("acme.plugin", "i1");  // CertificateData
//   auto creds = plugincert::Transport(*data);  // the plugin's channel credentials
//
// OpenSSL handles stay behind Certificate and PrivateKey, which are cheap to copy (shared,
// immutable). Every function reports failures as values and leaves OpenSSL's error queue empty.
#ifndef ORVIX_PLUGINCERT_CERTIFICATES_H_
#define ORVIX_PLUGINCERT_CERTIFICATES_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace orvix::plugincert {

// A subject (or issuer) name. Empty texts and an empty organization list are absent from the
// encoded name.
struct Subject {
  std::vector<std::string> organization;
  std::string country;
  std::string province;
  std::string locality;
  std::string street_address;
  std::string postal_code;
  std::string common_name;
  std::string serial_number;  // the name attribute, not the certificate's serial number

  bool operator==(const Subject&) const = default;
};

// The fixed address attributes every certificate of the authority carries; the authority adds
// the organization "Quorvane".
Subject BaseSubject();
inline constexpr char kAuthorityOrganization[] = "Quorvane";

// Edits the subject of a certificate about to be issued; options apply in the order given.
using SubjectOption = std::function<void(Subject&)>;
// The organization list becomes exactly [organization].
SubjectOption WithOrganization(std::string organization);
SubjectOption WithCommonName(std::string common_name);
// The serial-number attribute; an empty text leaves it absent.
SubjectOption WithSerialNumber(std::string serial_number);

// What a certificate says, read back from its encoding.
struct CertificateInfo {
  Subject subject;
  Subject issuer;
  std::string serial_hex;  // the certificate's serial number, upper-case hexadecimal
  bool serial_negative = false;
  base::SysTime not_before;
  base::SysTime not_after;
  bool has_basic_constraints = false;
  bool is_ca = false;
  // "digitalSignature", "keyEncipherment", "keyCertSign", ... in bit order.
  std::vector<std::string> key_usage;
  // "clientAuth", "serverAuth", ... in the certificate's order.
  std::vector<std::string> ext_key_usage;
  std::vector<std::string> ip_addresses;  // "127.0.0.1", "::1"
  std::vector<std::string> dns_names;
  std::string subject_key_id;    // hexadecimal, "" when absent
  std::string authority_key_id;  // hexadecimal key identifier, "" when absent
  std::string key_type;          // "RSA", "EC", ...
  int key_bits = 0;
  std::string signature_algorithm;  // "sha256WithRSAEncryption", ...
};

// A parsed X.509 certificate.
class Certificate {
 public:
  // The first PEM block of the text, which must be of type "CERTIFICATE". Fails with
  // "failed to decode public certificate pem, expected certificate block but got instead %v"
  // (the type found, empty without a block) or
  // "failed to parse certificate, cannot generate certificate for client, %v".
  static base::Result<Certificate> FromPem(std::string_view pem);
  static base::Result<Certificate> FromDer(std::string_view der);

  std::string Pem() const;  // one "CERTIFICATE" block
  std::string Der() const;
  CertificateInfo Info() const;

  struct Impl;

 private:
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend struct Access;
  std::shared_ptr<const Impl> impl_;
};

// An RSA private key.
class PrivateKey {
 public:
  // One "RSA PRIVATE KEY" block holding the PKCS#1 DER form.
  std::string Pkcs1Pem() const;
  int Bits() const;

  struct Impl;

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend struct Access;
  std::shared_ptr<const Impl> impl_;
};

// The authority: its certificate, its key and the certificate as PEM text.
struct CaCertificate {
  Certificate ca_cert;
  PrivateKey priv_key;
  std::string ca_pub_cert_pem;
};

// A certificate with its private key, as a TLS stack loads it.
struct KeyPair {
  std::string certificate_der;  // the single certificate
  PrivateKey private_key;
  Certificate leaf;
};

// An issued certificate: the loaded pair and both PEM texts.
struct IssuedCertificate {
  KeyPair key_pair;
  std::string cert_pem;
  std::string key_pem;
};

// What a plugin instance receives: three PEM texts.
struct CertificateData {
  std::string ca_public;
  std::string client_public;
  std::string client_private;

  bool operator==(const CertificateData&) const = default;
};

// A new authority: RSA 2048, a random positive 128-bit serial number, valid from now for ten
// calendar years, self-signed, a CA for client and server authentication, with a subject key
// identifier. Fails with "failed to generate ca private key, %v",
// "failed to generate ca certificate, %v" or "failed to encode certificate pem buffer, %v".
base::Result<CaCertificate> GenerateCaCertificate(base::Clock& clock = base::SystemClock());

// A certificate signed by the authority, for a new RSA 2048 key: the base subject edited by the
// options, a random positive 128-bit serial, valid from now for ten calendar years, not a CA,
// digital signature only, IP addresses 127.0.0.1 and ::1, subject and authority key
// identifiers. Fails with "private privateKey cannot be created. %v",
// "certificate cannot be created, %v" or "cannot load the certificate, %v".
base::Result<IssuedCertificate> GenerateTLSCertificate(const CaCertificate& ca,
                                                       const std::vector<SubjectOption>& options,
                                                       base::Clock& clock = base::SystemClock());

// Loads a certificate and a PKCS#1 RSA key from the first PEM block of each text. Fails with
// the certificate errors of Certificate::FromPem,
// "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead %v",
// "failed to parse CA private key, %v", or "private key does not match the certificate's
// public key".
base::Result<KeyPair> CreateTLSCertificateFromPem(std::string_view cert_pem,
                                                  std::string_view key_pem);

// Creates an authority once, on the first Get; every Get returns that same result, also a
// failure. Concurrent first callers wait for the single creation.
class AuthorityOnce {
 public:
  using Generator = std::function<base::Result<CaCertificate>()>;
  // Without a generator: GenerateCaCertificate on the system clock.
  explicit AuthorityOnce(Generator generate = nullptr);
  AuthorityOnce(const AuthorityOnce&) = delete;
  AuthorityOnce& operator=(const AuthorityOnce&) = delete;

  const base::Result<CaCertificate>& Get();

 private:
  Generator generate_;
  std::once_flag once_;
  std::optional<base::Result<CaCertificate>> result_;
};

// The authority of this process, created on first use.
const base::Result<CaCertificate>& CaCertificateSingleton();

// A plugin instance's certificate from the given authority: organization and common name are
// the plugin identifier, the serial-number attribute the instance identifier (absent when
// empty). Fails with "generate CA certificates: %w" when the authority is unavailable, or with
// GenerateTLSCertificate's errors.
base::Result<CertificateData> GeneratePluginCertificate(
    const base::Result<CaCertificate>& authority, std::string_view plugin_id,
    std::string_view instance_id);
// The same from the process's authority.
base::Result<CertificateData> GeneratePluginCertificate(std::string_view plugin_id,
                                                        std::string_view instance_id);

// The certificates found in the text, in order: blocks that are not of type "CERTIFICATE", or
// that do not parse, are skipped.
std::vector<Certificate> ParseCertificates(std::string_view pem);

}  // namespace orvix::plugincert

#endif  // ORVIX_PLUGINCERT_CERTIFICATES_H_
