// UUIDs: parsing the accepted text forms and making random (version 4) ones.
#ifndef ORVIX_BASE_UUID_H_
#define ORVIX_BASE_UUID_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::base {

using UUID = std::array<uint8_t, 16>;

// Accepts xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, the same in braces or after "urn:uuid:", and
// 32 hex digits without dashes. Fails with "invalid UUID length: %d" or "invalid UUID format".
Result<UUID> ParseUUID(std::string_view text);
// The canonical lower-case form with dashes.
std::string UUIDString(const UUID& id);
// A random version-4 UUID from the operating system's random source.
Result<UUID> NewRandomUUID();

}  // namespace orvix::base

#endif  // ORVIX_BASE_UUID_H_
