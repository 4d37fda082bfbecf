// Base64 in its standard and URL-safe forms.
#ifndef ORVIX_BASE_BASE64_H_
#define ORVIX_BASE_BASE64_H_

#include <optional>
#include <string>
#include <string_view>

namespace orvix::base {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Decodes standard padded base64; nullopt on a bad character, bad padding or bad length.
std::optional<std::string> Base64Decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5) without padding, as JOSE uses it.
std::string Base64UrlEncode(std::string_view bytes);
// Decodes unpadded URL-safe base64; nullopt on any character outside the alphabet (padding
// included) or an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace orvix::base

#endif  // ORVIX_BASE_BASE64_H_
