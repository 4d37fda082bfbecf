// Signed ID tokens: compact JSON Web Tokens signed with HMAC-SHA256.
#ifndef ORVIX_TOOLS_DEVCLOUD_JWT_H_
#define ORVIX_TOOLS_DEVCLOUD_JWT_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::devcloud {

// Signs JSON claims as "<header>.<payload>.<signature>" with HS256.
class TokenSigner {
 public:
  // A signer with a random 256-bit key; the key lives only in this process.
  static base::Result<TokenSigner> NewRandom();
  explicit TokenSigner(std::string key) : key_(std::move(key)) {}

  base::Result<std::string> Sign(const nlohmann::json& claims) const;
  // The claims of a token this signer issued; fails when the signature does not match.
  base::Result<nlohmann::json> Verify(std::string_view token) const;

 private:
  base::Result<std::string> Mac(std::string_view data) const;

  std::string key_;
};

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_JWT_H_
