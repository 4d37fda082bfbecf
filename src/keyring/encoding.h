// Byte and name encodings of the keyring: base64 in its standard and URL-safe forms, and the
// mapping of item keys to file names.
#ifndef ORVIX_KEYRING_ENCODING_H_
#define ORVIX_KEYRING_ENCODING_H_

#include <optional>
#include <string>
#include <string_view>

namespace orvix::keyring {

// Standard base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Decodes standard padded base64; nullopt on a bad character, bad padding or bad length.
std::optional<std::string> Base64Decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5) without padding, as JOSE uses it.
std::string Base64UrlEncode(std::string_view bytes);
// Decodes unpadded URL-safe base64; nullopt on any character outside the alphabet (padding
// included) or an impossible length.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// The file name of an item: the full key with "%" and "/" percent-encoded, so every key is one
// path element and the mapping can be reversed.
std::string EncodeFileName(std::string_view key);
// The key of a file name; escapes other than %25 and %2F (either case) are kept as they are.
std::string DecodeFileName(std::string_view name);

}  // namespace orvix::keyring

#endif  // ORVIX_KEYRING_ENCODING_H_
