// Canonical JSON as repository metadata is signed: object keys sorted by their bytes, no
// whitespace, strings with only '"' and '\' escaped (every other byte as it is), integers only.
// The bytes a signature covers are this form of the "signed" object.
#ifndef ORVIX_TUF_CANONICAL_JSON_H_
#define ORVIX_TUF_CANONICAL_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

#include "base/status.h"

namespace orvix::tuf {

// Fails for values canonical JSON cannot express (floating-point numbers, binary values).
base::Result<std::string> CanonicalJson(const nlohmann::json& value);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_CANONICAL_JSON_H_
