// The claims of the ID token registration returns. The agent is not the token's audience: it
// reads the claims it needs (its client identifier and the token's lifetime) and passes the
// token on as its bearer credential; the services that receive it verify the signature.
#ifndef ORVIX_REGISTRATION_ID_TOKEN_H_
#define ORVIX_REGISTRATION_ID_TOKEN_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::registration {

struct IDToken {
  std::string OrvixClientID;  // "orvix": {"orvix_client_id": ...}
  int64_t Exp = 0;            // seconds since the epoch
  int64_t Iat = 0;
};

// Fails with "invalid idToken format", "decode idToken: <cause>" or "unmarshal idToken: <cause>".
base::Result<IDToken> ParseIDToken(std::string_view token);

}  // namespace orvix::registration

#endif  // ORVIX_REGISTRATION_ID_TOKEN_H_
