/*
 * Checks repository signatures and file hashes with OpenSSL. ParseKey takes a key's type, scheme
 * and public value from JSON. Verify and Identity each rebuild an OpenSSL key through
 * LoadPublicKey, which refuses a mismatched type and scheme pair or a wrong key kind before any
 * cryptography runs. Key ids are the SHA-256 of the key object's canonical JSON. Hasher runs one
 * digest for each supported algorithm named in an expected-hash map over streamed data, and
 * CompareHashes then checks only the algorithms present in both maps.
 */
#include "tuf/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <memory>

#include "base/strings.h"
#include "core/files.h"
#include "tuf/canonical_json.h"

namespace orvix::tuf {
namespace {

// These deleters let unique_ptr free OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The pairs a key may declare; anything else is refused before any cryptography runs.
bool SchemeMatches(std::string_view keytype, std::string_view scheme) {
  if (scheme == "ed25519") return keytype == "ed25519";
  if (scheme == "rsassa-pss-sha256") return keytype == "rsa";
  if (scheme == "ecdsa-sha2-nistp256") {
    return keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256";
  }
  return false;
}

base::Result<PkeyPtr> LoadPublicKey(const Key& key) {
  if (!SchemeMatches(key.keytype, key.scheme)) {
    return base::Error(
        base::Sprintf("key type %q does not match signature scheme %q", key.keytype, key.scheme));
  }
  // An ed25519 public value is 32 raw bytes written in hex. The other schemes carry a PEM public
  // key.
  if (key.scheme == "ed25519") {
    auto raw = HexDecode(key.public_value);
    if (!raw || raw->size() != 32) return base::Error("ed25519 public key is not 32 hex bytes");
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(raw->data()),
                                             raw->size()));
    if (!pkey) return base::Error("unusable ed25519 public key");
    return pkey;
  }
  // The BIO reads the PEM text directly from `public_value`, which must outlive it; it does so
  // here because both stay in this function.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(key.public_value.data(), static_cast<int>(key.public_value.size())));
  if (!bio) return base::Error("out of memory");
  PkeyPtr pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return base::Error("public key is not a PEM public key");
  // The PEM alone does not say which algorithm was intended, so its kind is checked against the
  // scheme.
  if (key.scheme == "rsassa-pss-sha256") {
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
      return base::Error("public key is not an RSA key");
    }
    return pkey;
  }
  // ecdsa-sha2-nistp256
  char group[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &len) != 1 ||
      std::string_view(group, len) != "prime256v1") {
    return base::Error("public key is not a NIST P-256 key");
  }
  return pkey;
}

}  // namespace

// ed25519 signs the whole message, so no digest is passed; the other schemes hash with SHA-256.
// Any return other than 1, whether an error or a mismatch, is reported as a failed verification.
base::Status Key::Verify(std::string_view sig_hex, std::string_view msg) const {
  ORVIX_ASSIGN_OR_RETURN(PkeyPtr pkey, LoadPublicKey(*this));
  auto sig = HexDecode(sig_hex);
  if (!sig) return base::Error("signature is not hexadecimal");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Error("out of memory");
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = scheme == "ed25519" ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey.get()) != 1) {
    return base::Error("cannot start signature verification");
  }
  // `pctx` is owned by `ctx` and is freed with it. The salt length is set to auto, so the
  // signature's own salt length is accepted.
  if (scheme == "rsassa-pss-sha256") {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) {
      return base::Error("cannot set RSA-PSS parameters");
    }
  }
  int rc =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  if (rc != 1) return base::Error("signature does not verify");
  return base::OkStatus();
}

// Returns the key's DER SubjectPublicKeyInfo bytes. Only the loaded key is encoded, so the result
// does not depend on the surrounding JSON text. i2d_PUBKEY allocates `der`, and it is freed once
// copied.
base::Result<std::string> Key::Identity() const {
  ORVIX_ASSIGN_OR_RETURN(PkeyPtr pkey, LoadPublicKey(*this));
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(pkey.get(), &der);
  if (len <= 0) return base::Error("cannot encode public key");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Only the presence and string type of the fields are checked here. The type and scheme pair and
// the key material are validated when the key is used. The whole object is kept in `raw`.
base::Result<Key> ParseKey(const nlohmann::json& value) {
  if (!value.is_object()) return base::Error("key is not an object");
  auto str = [&](const nlohmann::json& obj, const char* name) -> base::Result<std::string> {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) {
      return base::Error(base::Sprintf("key field %q missing or not a string", name));
    }
    return it->get<std::string>();
  };
  Key key;
  ORVIX_ASSIGN_OR_RETURN(key.keytype, str(value, "keytype"));
  ORVIX_ASSIGN_OR_RETURN(key.scheme, str(value, "scheme"));
  auto keyval = value.find("keyval");
  if (keyval == value.end() || !keyval->is_object()) {
    return base::Error("key field \"keyval\" missing or not an object");
  }
  ORVIX_ASSIGN_OR_RETURN(key.public_value, str(*keyval, "public"));
  key.raw = value;
  return key;
}

// Fails if the key object holds something canonical JSON refuses, such as a floating-point number.
base::Result<std::string> ComputeKeyId(const nlohmann::json& key_object) {
  ORVIX_ASSIGN_OR_RETURN(std::string canonical, CanonicalJson(key_object));
  return core::Sha256Hex(canonical);
}

// Produces lower case: the byte 0xAB becomes "ab".
std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view hex) {
  // Rejecting odd lengths first keeps hex[i + 1] in range. Either case is accepted, and an empty
  // input gives an empty result.
  if (hex.size() % 2 != 0) return base::Error("odd length hexadecimal");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Error("invalid hexadecimal");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// `ctx` is null if allocation failed, which For checks.
struct Hasher::State {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

bool Hasher::Supported(std::string_view algorithm) {
  return algorithm == "sha256" || algorithm == "sha512";
}

namespace {
// Any name other than sha256 maps to SHA-512, so this must only be called after Supported.
const EVP_MD* Md(std::string_view algorithm) {
  return algorithm == "sha256" ? EVP_sha256() : EVP_sha512();
}
}  // namespace

// Unsupported names are skipped: {"md5", "sha256"} hashes with SHA-256 only. The call fails only
// if no name is supported.
base::Result<Hasher> Hasher::For(const std::map<std::string, std::string>& expected) {
  Hasher h;
  for (const auto& [alg, _] : expected) {
    if (!Supported(alg)) continue;
    auto st = std::make_unique<State>();
    if (!st->ctx || EVP_DigestInit_ex(st->ctx.get(), Md(alg), nullptr) != 1) {
      return base::Error("cannot start digest " + alg);
    }
    h.states_[alg] = std::move(st);
  }
  if (h.states_.empty()) return base::Error("no supported hash algorithm (sha256, sha512)");
  return h;
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

// Can be called repeatedly to feed data in pieces. Each digest sees the same bytes.
void Hasher::Update(std::string_view data) {
  for (auto& [_, st] : states_) EVP_DigestUpdate(st->ctx.get(), data.data(), data.size());
}

// Clearing the states means a second Finish returns an empty map and later Updates do nothing.
std::map<std::string, std::string> Hasher::Finish() {
  std::map<std::string, std::string> out;
  for (auto& [alg, st] : states_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(st->ctx.get(), digest, &len);
    out[alg] = HexEncode(std::string_view(reinterpret_cast<char*>(digest), len));
  }
  states_.clear();
  return out;
}

// Algorithms missing from `actual` are skipped, so an empty `expected` passes. The actual digests
// come from HexEncode in lower case, so only `want` needs lowering.
base::Status CompareHashes(const std::map<std::string, std::string>& actual,
                           const std::map<std::string, std::string>& expected) {
  for (const auto& [alg, want] : expected) {
    auto it = actual.find(alg);
    if (it == actual.end()) continue;
    // Metadata may write digests in upper case; compare as lower case.
    std::string lower = want;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (it->second != lower) {
      return base::Error(
          base::Sprintf("%s hash mismatch: expected %s, got %s", alg, lower, it->second));
    }
  }
  return base::OkStatus();
}

// Hashes `data` in one pass. Hasher::For fails when no expected algorithm is supported, so at
// least one digest is always compared.
base::Status VerifyHashes(std::string_view data,
                          const std::map<std::string, std::string>& expected) {
  ORVIX_ASSIGN_OR_RETURN(Hasher h, Hasher::For(expected));
  h.Update(data);
  return CompareHashes(h.Finish(), expected);
}

}  // namespace orvix::tuf
