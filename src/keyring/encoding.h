// The mapping of keyring item keys to file names.
#ifndef ORVIX_KEYRING_ENCODING_H_
#define ORVIX_KEYRING_ENCODING_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace orvix::keyring {

// The base64 forms live in base; the keyring's code names them as its own.
using base::Base64Decode;
using base::Base64Encode;
using base::Base64UrlDecode;
using base::Base64UrlEncode;

// The file name of an item: the full key with "%" and "/" percent-encoded, so every key is one
// path element and the mapping can be reversed.
std::string EncodeFileName(std::string_view key);
// The key of a file name; escapes other than %25 and %2F (either case) are kept as they are.
std::string DecodeFileName(std::string_view name);

}  // namespace orvix::keyring

#endif  // ORVIX_KEYRING_ENCODING_H_
