/*
 * Issues and checks compact HS256 tokens. Sign base64url-encodes a fixed header and the claims,
 * joins them with '.', and appends the base64url HMAC-SHA256 of that text under the signer's key.
 * Verify recomputes the MAC over the first two parts and compares it before decoding and parsing
 * the payload. Mac is the one place the key is used, shared by both.
 */
#include "jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "base/base64.h"
#include "base/strings.h"

namespace orvix::devcloud {
namespace {

// Unpadded URL-safe base64 of a token part, as an error when it is not.
base::Result<std::string> DecodePart(std::string_view text) {
  auto decoded = base::Base64UrlDecode(text);
  if (!decoded) return base::Error("illegal base64 data in token");
  return *decoded;
}

}  // namespace

base::Result<TokenSigner> TokenSigner::NewRandom() {
  std::string key(32, '\0');
  // RAND_bytes returns 1 on success; on any other result no signer is made.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return base::Error("generate token signing key: no randomness available");
  }
  return TokenSigner(std::move(key));
}

base::Result<std::string> TokenSigner::Mac(std::string_view data) const {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &len) == nullptr) {
    return base::Error("sign token: HMAC failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

base::Result<std::string> TokenSigner::Sign(const nlohmann::json& claims) const {
  // Built once, since the header text is the same for every token.
  static const std::string kHeader = base::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input = kHeader + "." + base::Base64UrlEncode(claims.dump());
  ORVIX_ASSIGN_OR_RETURN(std::string mac, Mac(signing_input));
  return signing_input + "." + base::Base64UrlEncode(mac);
}

base::Result<nlohmann::json> TokenSigner::Verify(std::string_view token) const {
  auto parts = base::SplitString(token, '.');
  if (parts.size() != 3) return base::Error("invalid token format");
  std::string signing_input = std::string(parts[0]) + "." + std::string(parts[1]);
  ORVIX_ASSIGN_OR_RETURN(std::string want, Mac(signing_input));
  ORVIX_ASSIGN_OR_RETURN(std::string got, DecodePart(parts[2]));
  // Sizes are compared first because CRYPTO_memcmp compares a fixed length in constant time; the
  // payload is decoded only after the signature matches.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), got.size()) != 0) {
    return base::Error("token signature mismatch");
  }
  ORVIX_ASSIGN_OR_RETURN(std::string payload, DecodePart(parts[1]));
  // Without exceptions a malformed payload yields a discarded value instead of throwing.
  auto claims = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded()) return base::Error("token payload is not JSON");
  return claims;
}

}  // namespace orvix::devcloud
