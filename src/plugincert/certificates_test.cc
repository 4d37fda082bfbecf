#include "plugincert/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plugincert/pem.h"

namespace orvix::plugincert {
namespace {

using std::chrono::seconds;

// A clock standing at one wall-clock moment.
class FixedClock : public base::FakeClock {
 public:
  explicit FixedClock(base::SysTime now) : now_(now) {}
  base::SysTime Now() const override { return now_; }

 private:
  base::SysTime now_;
};

base::SysTime Utc(int year, int month, int day, int hour = 0) {
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// One authority for the tests that only read it: RSA key generation is slow.
const CaCertificate& SharedAuthority() {
  static const CaCertificate ca = [] {
    auto made = GenerateCaCertificate();
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return std::move(*made);
  }();
  return ca;
}

CertificateInfo InfoOf(const std::string& pem) {
  auto cert = Certificate::FromPem(pem);
  EXPECT_TRUE(cert.has_value()) << cert.error().Text();
  return cert ? cert->Info() : CertificateInfo{};
}

// Whether `cert` carries a valid signature by `issuer`'s key.
bool SignedBy(const Certificate& cert, const Certificate& issuer) {
  auto parse = [](const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  const std::string cert_der = cert.Der(), issuer_der = issuer.Der();
  X509* c = parse(cert_der);
  X509* i = parse(issuer_der);
  const bool ok = c != nullptr && i != nullptr && X509_verify(c, X509_get0_pubkey(i)) == 1;
  X509_free(c);
  X509_free(i);
  return ok;
}

Subject AuthoritySubject() {
  Subject s = BaseSubject();
  s.organization = {"Quorvane"};
  return s;
}

TEST(CertificatesTest, AuthorityProfile) {
  FixedClock clock(Utc(2023, 11, 14, 22));
  auto ca = GenerateCaCertificate(clock);
  ASSERT_TRUE(ca.has_value()) << ca.error().Text();
  const CertificateInfo info = ca->ca_cert.Info();

  const Subject want{.organization = {"Quorvane"},
                     .country = "US",
                     .province = "ZR",
                     .locality = "Brindlemoor",
                     .street_address = "4410 Larkmoor Drive",
                     .postal_code = "70631"};
  EXPECT_EQ(info.subject, want);
  EXPECT_EQ(info.issuer, want);
  EXPECT_TRUE(info.has_basic_constraints);
  EXPECT_TRUE(info.is_ca);
  EXPECT_EQ(info.key_usage, (std::vector<std::string>{"digitalSignature", "keyCertSign"}));
  EXPECT_EQ(info.ext_key_usage, (std::vector<std::string>{"clientAuth", "serverAuth"}));
  EXPECT_TRUE(info.ip_addresses.empty());
  EXPECT_TRUE(info.dns_names.empty());
  EXPECT_EQ(info.subject_key_id.size(), 40u);  // SHA-1 of the public key
  EXPECT_EQ(info.key_type, "RSA");
  EXPECT_EQ(info.key_bits, 2048);
  EXPECT_EQ(ca->priv_key.Bits(), 2048);
  EXPECT_EQ(info.signature_algorithm, "sha256WithRSAEncryption");
  // Valid for ten years, like what it issues: a year of uptime no longer breaks new handshakes.
  EXPECT_EQ(info.not_before, Utc(2023, 11, 14, 22));
  EXPECT_EQ(info.not_after, Utc(2033, 11, 14, 22));
  EXPECT_TRUE(SignedBy(ca->ca_cert, ca->ca_cert));
  EXPECT_EQ(ca->ca_pub_cert_pem, ca->ca_cert.Pem());
  EXPECT_EQ(DecodePem(ca->ca_pub_cert_pem)->type, "CERTIFICATE");
}

TEST(CertificatesTest, PluginCertificateProfile) {
  const CaCertificate& ca = SharedAuthority();
  auto data = GeneratePluginCertificate(ca, "acme.plugin", "inst_1");
  ASSERT_TRUE(data.has_value()) << data.error().Text();
  EXPECT_EQ(data->ca_public, ca.ca_pub_cert_pem);
  EXPECT_EQ(DecodePem(data->client_public)->type, "CERTIFICATE");
  EXPECT_EQ(DecodePem(data->client_private)->type, "RSA PRIVATE KEY");

  const CertificateInfo ca_info = ca.ca_cert.Info();
  const CertificateInfo info = InfoOf(data->client_public);
  Subject want = BaseSubject();
  want.organization = {"acme.plugin"};
  want.common_name = "acme.plugin";
  want.serial_number = "inst_1";  // "_" is outside PrintableString: stored as UTF8String
  EXPECT_EQ(info.subject, want);
  EXPECT_EQ(info.issuer, ca_info.subject);
  EXPECT_TRUE(info.has_basic_constraints);
  EXPECT_FALSE(info.is_ca);
  EXPECT_EQ(info.key_usage, (std::vector<std::string>{"digitalSignature"}));
  EXPECT_TRUE(info.ext_key_usage.empty());
  EXPECT_EQ(info.ip_addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(info.dns_names.empty());
  EXPECT_EQ(info.key_type, "RSA");
  EXPECT_EQ(info.key_bits, 2048);
  EXPECT_EQ(info.signature_algorithm, "sha256WithRSAEncryption");
  EXPECT_EQ(info.authority_key_id, ca_info.subject_key_id);
  EXPECT_FALSE(info.subject_key_id.empty());
  EXPECT_NE(info.subject_key_id, ca_info.subject_key_id);
  const time_t from = std::chrono::system_clock::to_time_t(info.not_before);
  struct tm tm;
  ::gmtime_r(&from, &tm);
  tm.tm_year += 10;
  EXPECT_EQ(info.not_after, std::chrono::system_clock::from_time_t(::timegm(&tm)));
  auto cert = Certificate::FromPem(data->client_public);
  ASSERT_TRUE(cert.has_value());
  EXPECT_TRUE(SignedBy(*cert, ca.ca_cert));
}

TEST(CertificatesTest, ServerCertificateSharesTheAuthoritysSubjectButNotItsIdentifiers) {
  const CaCertificate& ca = SharedAuthority();
  auto server = GenerateTLSCertificate(ca, {WithOrganization(kAuthorityOrganization)});
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  const CertificateInfo info = server->key_pair.leaf.Info();
  const CertificateInfo ca_info = ca.ca_cert.Info();
  EXPECT_EQ(info.subject, AuthoritySubject());
  EXPECT_EQ(info.subject, ca_info.subject);
  EXPECT_EQ(info.issuer, ca_info.subject);
  // What keeps TLS stacks from taking it for a self-signed certificate, and RFC 5280's unique
  // (issuer, serial) pairs.
  EXPECT_EQ(info.authority_key_id, ca_info.subject_key_id);
  EXPECT_NE(info.subject_key_id, ca_info.subject_key_id);
  EXPECT_NE(info.serial_hex, ca_info.serial_hex);
  EXPECT_EQ(server->key_pair.certificate_der, server->key_pair.leaf.Der());
  EXPECT_EQ(server->key_pair.private_key.Pkcs1Pem(), server->key_pem);
}

TEST(CertificatesTest, SubjectOptionsApplyInOrderAndEmptySerialIsAbsent) {
  const CaCertificate& ca = SharedAuthority();
  auto issued = GenerateTLSCertificate(
      ca, {WithOrganization("first"), WithCommonName("a"), WithOrganization("second"),
           WithCommonName("b"), WithSerialNumber("x"), WithSerialNumber("")});
  ASSERT_TRUE(issued.has_value()) << issued.error().Text();
  const CertificateInfo info = issued->key_pair.leaf.Info();
  EXPECT_EQ(info.subject.organization, (std::vector<std::string>{"second"}));
  EXPECT_EQ(info.subject.common_name, "b");
  EXPECT_EQ(info.subject.serial_number, "");

  // The agent's own client certificate for the embedded collector: no instance identifier.
  auto agent = GeneratePluginCertificate(ca, "quorvane.orvixclient", "");
  ASSERT_TRUE(agent.has_value());
  const std::string der = Certificate::FromPem(agent->client_public)->Der();
  const std::string serial_number_oid = "\x06\x03\x55\x04\x05";  // 2.5.4.5
  EXPECT_EQ(der.find(serial_number_oid), std::string::npos);
  EXPECT_EQ(InfoOf(agent->client_public).subject.serial_number, "");
}

TEST(CertificatesTest, ValidityIsTenCalendarYearsFromNow) {
  const CaCertificate& ca = SharedAuthority();
  struct Case {
    base::SysTime now;
    base::SysTime until;
  };
  const Case cases[] = {
      {Utc(2023, 11, 14, 22), Utc(2033, 11, 14, 22)},
      {Utc(2024, 2, 29, 12), Utc(2034, 3, 1, 12)},  // no 29 February then
      {Utc(2045, 6, 1), Utc(2055, 6, 1)},           // past 2049: GeneralizedTime
  };
  for (const auto& c : cases) {
    FixedClock clock(c.now);
    auto issued = GenerateTLSCertificate(ca, {}, clock);
    ASSERT_TRUE(issued.has_value()) << issued.error().Text();
    const CertificateInfo info = issued->key_pair.leaf.Info();
    EXPECT_EQ(info.not_before, c.now);
    EXPECT_EQ(info.not_after, c.until);
  }
}

TEST(CertificatesTest, SerialNumbersAreRandomPositiveAndAtMost128Bits) {
  const CaCertificate& ca = SharedAuthority();
  std::set<std::string> serials = {ca.ca_cert.Info().serial_hex};
  std::set<std::string> keys;
  for (int i = 0; i < 6; ++i) {
    auto data = GeneratePluginCertificate(ca, "acme.plugin", "i" + std::to_string(i));
    ASSERT_TRUE(data.has_value());
    const CertificateInfo info = InfoOf(data->client_public);
    EXPECT_FALSE(info.serial_negative);
    EXPECT_NE(info.serial_hex, "0");
    EXPECT_LE(info.serial_hex.size(), 32u);
    serials.insert(info.serial_hex);
    keys.insert(data->client_private);
  }
  EXPECT_EQ(serials.size(), 7u);
  EXPECT_EQ(keys.size(), 6u);
}

TEST(CertificatesTest, ConcurrentPluginStartsGetDifferentKeysFromOneAuthority) {
  AuthorityOnce authority;
  std::vector<CertificateData> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto data = GeneratePluginCertificate(authority.Get(), "acme.plugin", "i");
      ASSERT_TRUE(data.has_value());
      got[i] = *data;
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> cas, keys;
  for (const auto& data : got) {
    cas.insert(data.ca_public);
    keys.insert(data.client_private);
    auto cert = Certificate::FromPem(data.client_public);
    ASSERT_TRUE(cert.has_value());
    EXPECT_TRUE(SignedBy(*cert, authority.Get()->ca_cert));
  }
  EXPECT_EQ(cas.size(), 1u);
  EXPECT_EQ(keys.size(), got.size());
}

TEST(CertificatesTest, AuthorityIsCreatedOnceAndAFailureIsRemembered) {
  std::atomic<int> made = 0;
  AuthorityOnce once([&]() -> base::Result<CaCertificate> {
    ++made;
    return SharedAuthority();
  });
  std::vector<std::thread> threads;
  std::vector<const base::Result<CaCertificate>*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &once.Get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(made.load(), 1);
  for (const auto* r : seen) EXPECT_EQ(r, seen[0]);

  int failures = 0;
  const base::Error boom("failed to generate ca private key, out of entropy");
  AuthorityOnce failing([&]() -> base::Result<CaCertificate> {
    ++failures;
    return boom;
  });
  for (int i = 0; i < 2; ++i) {
    auto data = GeneratePluginCertificate(failing.Get(), "acme.plugin", "i1");
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().Text(),
              "generate CA certificates: failed to generate ca private key, out of entropy");
    EXPECT_TRUE(data.error().Is(boom));
  }
  EXPECT_EQ(failures, 1);

  EXPECT_EQ(&CaCertificateSingleton(), &CaCertificateSingleton());
  ASSERT_TRUE(CaCertificateSingleton().has_value());
}

// The PKCS#8 form of an RSA key, as "PRIVATE KEY" PEM.
std::string Pkcs8Pem(const std::string& pkcs1_pem) {
  BIO* in = BIO_new_mem_buf(pkcs1_pem.data(), static_cast<int>(pkcs1_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

TEST(CertificatesTest, CreateTLSCertificateFromPemErrors) {
  const CaCertificate& ca = SharedAuthority();
  auto a = GeneratePluginCertificate(ca, "acme.plugin", "a");
  auto b = GeneratePluginCertificate(ca, "acme.plugin", "b");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string pkcs8 = Pkcs8Pem(a->client_private);
  std::string pkcs8_as_pkcs1 = pkcs8;
  for (auto pos = pkcs8_as_pkcs1.find("PRIVATE KEY"); pos != std::string::npos;
       pos = pkcs8_as_pkcs1.find("PRIVATE KEY", pos + 16)) {
    pkcs8_as_pkcs1.replace(pos, 11, "RSA PRIVATE KEY");
  }
  const std::string garbage_cert = EncodePem("CERTIFICATE", "not a certificate");
  const std::string garbage_key = EncodePem("RSA PRIVATE KEY", "not a key");

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;  // a prefix of the error text
  };
  const Case cases[] = {
      {"no certificate block", "", a->client_private,
       "failed to decode public certificate pem, expected certificate block but got instead "},
      {"other certificate block", a->client_private, a->client_private,
       "failed to decode public certificate pem, expected certificate block but got instead RSA "
       "PRIVATE KEY"},
      {"certificate does not parse", garbage_cert, a->client_private,
       "failed to parse certificate, cannot generate certificate for client, "},
      {"no key block", a->client_public, "text only",
       "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead "},
      {"PKCS#8 key block", a->client_public, pkcs8,
       "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead "
       "PRIVATE KEY"},
      {"PKCS#8 bytes in a PKCS#1 block", a->client_public, pkcs8_as_pkcs1,
       "failed to parse CA private key, "},
      {"key does not parse", a->client_public, garbage_key, "failed to parse CA private key, "},
      {"key of another certificate", a->client_public, b->client_private,
       "private key does not match the certificate's public key"},
  };
  for (const auto& c : cases) {
    auto pair = CreateTLSCertificateFromPem(c.cert, c.key);
    ASSERT_FALSE(pair.has_value()) << c.name;
    EXPECT_TRUE(pair.error().Text().starts_with(c.error)) << c.name << ": " << pair.error().Text();
    if (c.error.ends_with("instead ")) {
      EXPECT_EQ(pair.error().Text(), c.error) << c.name;  // the type found is empty
    }
  }

  // The first block of each text counts; text around it does not.
  auto pair = CreateTLSCertificateFromPem("leading words\n" + a->client_public + b->client_public,
                                          a->client_private + "trailing");
  ASSERT_TRUE(pair.has_value()) << pair.error().Text();
  EXPECT_EQ(pair->certificate_der, Certificate::FromPem(a->client_public)->Der());
  EXPECT_EQ(pair->leaf.Info().subject.serial_number, "a");
  EXPECT_EQ(pair->private_key.Pkcs1Pem(), a->client_private);
}

TEST(CertificatesTest, ParseCertificatesSkipsWhatDoesNotParse) {
  const CaCertificate& ca = SharedAuthority();
  const std::string text = EncodePem("CERTIFICATE", "garbage") + "words\n" +
                           EncodePem("PUBLIC KEY", "x") + ca.ca_pub_cert_pem + ca.ca_pub_cert_pem;
  auto certs = ParseCertificates(text);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].Pem(), ca.ca_pub_cert_pem);
  EXPECT_TRUE(ParseCertificates("nothing").empty());
}

}  // namespace
}  // namespace orvix::plugincert
