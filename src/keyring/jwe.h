// JSON Web Encryption (RFC 7516) in compact serialization, limited to the one algorithm pair the
// keyring uses: password-based key management PBES2-HS256+A128KW (RFC 7518 section 4.8) and
// content encryption A256GCM.
//
//   auto token = Encrypt("secret", password, {{"created", "2024-01-02T03:04:05Z"}});
//   auto plain = Decrypt(*token, password);
#ifndef ORVIX_KEYRING_JWE_H_
#define ORVIX_KEYRING_JWE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::keyring {

inline constexpr std::string_view kJweAlgorithm = "PBES2-HS256+A128KW";
inline constexpr std::string_view kJweEncryption = "A256GCM";

// PBKDF2 iteration count written into new tokens.
inline constexpr int64_t kJweWriteIterations = 8192;
// Iteration counts accepted when reading. The upper bound keeps a tampered file from making the
// agent spend minutes deriving a key; the lower bound refuses tokens too cheap to brute-force.
inline constexpr int64_t kJweMinIterations = 1000;
inline constexpr int64_t kJweMaxIterations = 1000000;

// Encrypts `plaintext` under `password` with a fresh salt, content key and IV. The members of
// `extra_header` (a JSON object, or null for none) are added to the protected header; they must
// not set alg, enc, p2c or p2s.
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view password,
                                  const nlohmann::json& extra_header);

// Decrypts a compact token. Fails with "jwe: ..." texts, e.g. "jwe: bad tag" when the content
// does not authenticate or "jwe: unsupported algorithm ..." for another key management.
base::Result<std::string> Decrypt(std::string_view compact, std::string_view password);

}  // namespace orvix::keyring

#endif  // ORVIX_KEYRING_JWE_H_
