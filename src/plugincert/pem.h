// PEM blocks (RFC 7468): "-----BEGIN TYPE-----", optional "Key: value" headers, base64 lines,
// "-----END TYPE-----". Decoding reports the type of the first block, which the certificate
// loaders check exactly.
#ifndef ORVIX_PLUGINCERT_PEM_H_
#define ORVIX_PLUGINCERT_PEM_H_

#include <optional>
#include <string>
#include <string_view>

namespace orvix::plugincert {

struct PemBlock {
  std::string type;
  bool has_headers = false;
  std::string bytes;
};

// The first well-formed block of the text, nullopt when there is none; text before it is
// skipped, and so is a block whose end line or base64 body is broken. `rest` (optional)
// receives the text after the block.
std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest = nullptr);

// One block of the given type with the bytes in 64-column base64 lines.
std::string EncodePem(std::string_view type, std::string_view bytes);

}  // namespace orvix::plugincert

#endif  // ORVIX_PLUGINCERT_PEM_H_
