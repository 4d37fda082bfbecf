/*
 * Encrypts and decrypts strings as password-protected JWE compact tokens. PBKDF2-HMAC-SHA256 turns
 * the password and a random salt into a key-encryption key, and AES key wrap seals a random
 * 256-bit content key with it. AES-256-GCM then encrypts the data, using the base64url protected
 * header as additional authenticated data. Encrypt writes the five dot-separated parts. Decrypt
 * checks every header field and part length before it derives any key. Keys are held in
 * SecretBytes, which wipes them on destruction, and each failure is returned as a base::Error.
 */
#include "keyring/jwe.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "keyring/encoding.h"

namespace orvix::keyring {

namespace {

constexpr size_t kCekSize = 32;                   // A256GCM key
constexpr size_t kKekSize = 16;                   // A128KW key
// The wrapped key is 32 + 8 = 40 bytes, and Decrypt refuses any other length.
constexpr size_t kWrappedCekSize = kCekSize + 8;  // RFC 3394 adds one 64-bit block
constexpr size_t kSaltSize = 16;
constexpr size_t kMinSaltSize = 8;  // RFC 7518 section 4.8.1.1
// A 96-bit GCM nonce, whose length is set explicitly with SET_IVLEN below.
constexpr size_t kIvSize = 12;
constexpr size_t kTagSize = 16;
// OpenSSL takes int lengths; nothing the keyring stores comes close.
constexpr size_t kMaxInput = 64u << 20;

// Bytes that are wiped when dropped: content and key-encryption keys.
template <size_t N>
class SecretBytes {
 public:
  // Starts zeroed, so bytes that are never written hold no leftover memory.
  SecretBytes() { bytes_.fill(0); }
  // OPENSSL_cleanse is used instead of a plain fill so the compiler cannot drop the wipe as a dead
  // store.
  ~SecretBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  // Copying is deleted so that each key exists in one buffer only.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }

 private:
  std::array<unsigned char, N> bytes_;
};

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Views the string's storage as unsigned bytes for OpenSSL without copying, so the string must
// outlive the pointer.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// An error for an unexpected library failure, with OpenSSL's reason when it left one. The
// error queue is emptied so the next operation on this thread starts clean.
base::Error CryptoError(std::string_view what) {
  // Reads the newest queued error without removing it; ERR_clear_error below then empties the
  // whole queue.
  unsigned long code = ERR_peek_last_error();
  std::string text = base::Sprintf("jwe: %s failed", what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += base::Sprintf(": %s", buf);
  }
  ERR_clear_error();
  return base::Error(std::move(text));
}

base::Status RandomBytes(unsigned char* out, size_t n) {
  // Callers ask for 16, 12 or 32 bytes, so the int cast cannot overflow.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return CryptoError("random generation");
  return {};
}

// PBES2 key derivation: PBKDF2-HMAC-SHA256 over the salt UTF8(alg) || 0x00 || p2s.
base::Status DeriveKek(std::string_view password, std::string_view p2s, int64_t iterations,
                       SecretBytes<kKekSize>& kek) {
  // This check comes before the int casts in the PBKDF2 call.
  if (password.size() > kMaxInput) return base::Error("jwe: password too long");
  // With the algorithm name from the tests and a 16-byte p2s, the salt is 18 + 1 + 16 = 35 bytes.
  std::string salt(kJweAlgorithm);
  salt += '\0';
  salt += p2s;
  // iterations is either kJweWriteIterations from Encrypt or a p2c value that Decrypt has already
  // range-checked.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(kek.size()), kek.data()) != 1) {
    return CryptoError("key derivation");
  }
  return {};
}

// AES key wrap (RFC 3394) of the content key; `encrypt` false unwraps, and a failed integrity
// check then means a wrong password or a damaged key.
base::Status KeyWrap(bool encrypt, const SecretBytes<kKekSize>& kek, const unsigned char* in,
                     size_t in_len, unsigned char* out, size_t out_len) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return CryptoError("key wrap setup");
  // Without this flag, EVP refuses to initialise a wrap cipher.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_wrap(), nullptr, kek.data(), nullptr,
                        encrypt ? 1 : 0) != 1) {
    return CryptoError("key wrap setup");
  }
  int n = 0;
  // Wrapping turns 32 bytes into 40, and unwrapping turns 40 into 32. Any other total written
  // counts as a failure.
  int ok = EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(in_len));
  int fin = 0;
  if (ok == 1) ok = EVP_CipherFinal_ex(ctx.get(), out + n, &fin);
  if (ok != 1 || static_cast<size_t>(n + fin) != out_len) {
    // A failed wrap is a library fault. A failed unwrap is expected with a wrong password, so its
    // OpenSSL reason is dropped and a fixed message is returned.
    if (encrypt) return CryptoError("key wrap");
    ERR_clear_error();
    return base::Error("jwe: key unwrap failed: wrong password or damaged key");
  }
  return {};
}

}  // namespace

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view password,
                                  const nlohmann::json& extra_header) {
  // Keeps every length within int range for the OpenSSL calls.
  if (plaintext.size() > kMaxInput) return base::Error("jwe: plaintext too large");
  if (!extra_header.is_null() && !extra_header.is_object()) {
    return base::Error("jwe: extra header must be a JSON object");
  }
  // A copy, so the caller's JSON is not changed by the fields added below.
  nlohmann::json header = extra_header.is_null() ? nlohmann::json::object() : extra_header;
  // Encrypt writes these four fields itself, so a caller value is refused rather than silently
  // overwritten.
  for (const char* reserved : {"alg", "enc", "p2c", "p2s"}) {
    if (header.contains(reserved)) {
      return base::Errorf("jwe: extra header must not set %q", reserved);
    }
  }

  // p2s and iv are public in the token and need no wiping, unlike the content key.
  std::array<unsigned char, kSaltSize> p2s;
  std::array<unsigned char, kIvSize> iv;
  SecretBytes<kCekSize> cek;
  ORVIX_RETURN_IF_ERROR(RandomBytes(p2s.data(), p2s.size()));
  ORVIX_RETURN_IF_ERROR(RandomBytes(iv.data(), iv.size()));
  ORVIX_RETURN_IF_ERROR(RandomBytes(cek.data(), cek.size()));
  std::string_view salt(reinterpret_cast<const char*>(p2s.data()), p2s.size());

  header["alg"] = kJweAlgorithm;
  header["enc"] = kJweEncryption;
  header["p2c"] = kJweWriteIterations;
  header["p2s"] = Base64UrlEncode(salt);
  std::string header_text;
  try {
    // dump throws on a string that is not valid UTF-8, hence the catch.
    header_text = header.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("jwe: cannot encode header: %s", e.what());
  }
  // GCM authenticates the base64url form rather than the raw JSON, and Decrypt feeds in the same
  // bytes taken from the token.
  const std::string header_b64 = Base64UrlEncode(header_text);

  SecretBytes<kKekSize> kek;
  ORVIX_RETURN_IF_ERROR(DeriveKek(password, salt, kJweWriteIterations, kek));
  std::string wrapped(kWrappedCekSize, '\0');
  ORVIX_RETURN_IF_ERROR(KeyWrap(true, kek, cek.data(), cek.size(), Bytes(wrapped), wrapped.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Setup happens in stages: the cipher first, then the nonce length, then the key and nonce.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, cek.data(), iv.data()) != 1) {
    return CryptoError("content encryption setup");
  }
  int n = 0;
  // A null output pointer makes this call feed additional authenticated data only.
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(header_b64),
                        static_cast<int>(header_b64.size())) != 1) {
    return CryptoError("content encryption");
  }
  // GCM output is the same length as its input. An empty plaintext skips the update and still
  // produces a tag.
  std::string ciphertext(plaintext.size(), '\0');
  int len = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), Bytes(ciphertext), &len, Bytes(plaintext),
                                              static_cast<int>(plaintext.size())) != 1) {
    return CryptoError("content encryption");
  }
  int fin = 0;
  std::string tag(kTagSize, '\0');
  // Final must run before the tag can be read.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(ciphertext) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, Bytes(tag)) != 1) {
    return CryptoError("content encryption");
  }
  // Trims the buffer to the bytes actually written, len + fin.
  ciphertext.resize(len + fin);

  std::string_view iv_view(reinterpret_cast<const char*>(iv.data()), iv.size());
  // Layout: header, wrapped key, iv, ciphertext and tag, each base64url without padding. An empty
  // plaintext leaves the fourth part empty.
  return header_b64 + '.' + Base64UrlEncode(wrapped) + '.' + Base64UrlEncode(iv_view) + '.' +
         Base64UrlEncode(ciphertext) + '.' + Base64UrlEncode(tag);
}

base::Result<std::string> Decrypt(std::string_view compact, std::string_view password) {
  // Bounds the token so every decoded part stays within the int lengths OpenSSL takes.
  if (compact.size() > kMaxInput) return base::Error("jwe: token too large");
  std::vector<std::string_view> parts = base::SplitString(compact, '.');
  if (parts.size() != 5) {
    return base::Errorf("jwe: malformed compact serialization: expected 5 parts, got %d",
                        parts.size());
  }
  const std::string_view header_b64 = parts[0];
  // header_b64 stays in its raw token form because it is the authenticated data below.
  auto header_text = Base64UrlDecode(header_b64);
  if (!header_text) return base::Error("jwe: malformed protected header: invalid base64url");
  nlohmann::json header;
  try {
    header = nlohmann::json::parse(*header_text);
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("jwe: malformed protected header: %s", e.what());
  }
  if (!header.is_object()) return base::Error("jwe: malformed protected header: not an object");

  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return base::Error("jwe: missing alg header");
  if (alg->get<std::string>() != kJweAlgorithm) {
    return base::Errorf("jwe: unsupported algorithm %q", alg->get<std::string>());
  }
  auto enc = header.find("enc");
  if (enc == header.end() || !enc->is_string()) return base::Error("jwe: missing enc header");
  if (enc->get<std::string>() != kJweEncryption) {
    return base::Errorf("jwe: unsupported content encryption %q", enc->get<std::string>());
  }
  // Compression and critical extensions are not understood here, so such tokens are refused
  // rather than misread (RFC 7516 section 4.1.3, RFC 7515 section 4.1.11).
  if (header.contains("zip")) return base::Error("jwe: unsupported compression");
  if (header.contains("crit")) return base::Error("jwe: unsupported critical header parameters");

  auto p2c = header.find("p2c");
  if (p2c == header.end()) return base::Error("jwe: missing p2c header");
  if (!p2c->is_number_integer()) return base::Error("jwe: p2c must be an integer");
  int64_t iterations = 0;
  // A p2c above the int64 range arrives unsigned. It is clamped to kJweMaxIterations + 1 so the
  // range check refuses it instead of wrapping to a negative number; 2^64 - 1, for example,
  // becomes max + 1.
  if (p2c->is_number_unsigned()) {
    uint64_t u = p2c->get<uint64_t>();
    iterations = u > static_cast<uint64_t>(kJweMaxIterations) ? kJweMaxIterations + 1
                                                              : static_cast<int64_t>(u);
  } else {
    iterations = p2c->get<int64_t>();
  }
  // A token cannot ask for more derivation work than kJweMaxIterations.
  if (iterations < kJweMinIterations || iterations > kJweMaxIterations) {
    // dump prints the value as written in the token, even when it was clamped above.
    return base::Errorf("jwe: p2c out of range: %s not in [%d, %d]", p2c->dump(), kJweMinIterations,
                        kJweMaxIterations);
  }
  auto p2s_member = header.find("p2s");
  if (p2s_member == header.end() || !p2s_member->is_string()) {
    return base::Error("jwe: missing p2s header");
  }
  auto p2s = Base64UrlDecode(p2s_member->get<std::string>());
  if (!p2s) return base::Error("jwe: malformed p2s header: invalid base64url");
  if (p2s->size() < kMinSaltSize) return base::Error("jwe: p2s header too short");

  auto wrapped = Base64UrlDecode(parts[1]);
  if (!wrapped) return base::Error("jwe: malformed encrypted key: invalid base64url");
  // Every length is checked before any crypto runs.
  if (wrapped->size() != kWrappedCekSize) return base::Error("jwe: bad encrypted key length");
  auto iv = Base64UrlDecode(parts[2]);
  if (!iv) return base::Error("jwe: malformed iv: invalid base64url");
  if (iv->size() != kIvSize) return base::Error("jwe: bad iv length");
  // The ciphertext length is not checked, because GCM accepts any length, including zero.
  auto ciphertext = Base64UrlDecode(parts[3]);
  if (!ciphertext) return base::Error("jwe: malformed ciphertext: invalid base64url");
  auto tag = Base64UrlDecode(parts[4]);
  if (!tag) return base::Error("jwe: malformed tag: invalid base64url");
  if (tag->size() != kTagSize) return base::Error("jwe: bad tag length");

  SecretBytes<kKekSize> kek;
  // Derivation runs only after every part has parsed, so a malformed token costs no PBKDF2 work.
  ORVIX_RETURN_IF_ERROR(DeriveKek(password, *p2s, iterations, kek));
  SecretBytes<kCekSize> cek;
  // A wrong password usually fails here, at the wrap's integrity check, before any content is
  // decrypted.
  ORVIX_RETURN_IF_ERROR(
      KeyWrap(false, kek, Bytes(*wrapped), wrapped->size(), cek.data(), cek.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, cek.data(), Bytes(*iv)) != 1) {
    return CryptoError("content decryption setup");
  }
  int n = 0;
  // The raw header text is authenticated, so any change to it fails the tag, even one that decodes
  // to the same JSON.
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(header_b64),
                        static_cast<int>(header_b64.size())) != 1) {
    return CryptoError("content decryption");
  }
  // Sized to the ciphertext, since GCM output is the same length as its input.
  std::string plaintext(ciphertext->size(), '\0');
  int len = 0;
  if (!ciphertext->empty() &&
      EVP_DecryptUpdate(ctx.get(), Bytes(plaintext), &len, Bytes(*ciphertext),
                        static_cast<int>(ciphertext->size())) != 1) {
    return CryptoError("content decryption");
  }
  // The expected tag must be set before Final, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(*tag)) != 1) {
    return CryptoError("content decryption");
  }
  int fin = 0;
  // GCM checks the tag in Final, so every byte decrypted above is unauthenticated until this call
  // returns 1.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plaintext) + len, &fin) != 1) {
    // Nothing of an unauthenticated plaintext leaves this function.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    // Drops the queued OpenSSL error, so a later CryptoError on this thread does not report it.
    ERR_clear_error();
    return base::Error("jwe: bad tag");
  }
  // Trims the buffer to the bytes actually written, len + fin.
  plaintext.resize(len + fin);
  return plaintext;
}

}  // namespace orvix::keyring
