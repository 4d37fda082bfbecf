// Reading whole files and digesting bytes.
#ifndef ORVIX_CORE_FILES_H_
#define ORVIX_CORE_FILES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/status.h"

namespace orvix::core {

// The whole content; errors are "open <path>: ..." or "read <path>: ...", keeping errno.
using base::ReadFile;

// Size and SHA-256 (lower-case hexadecimal) of a file, read in pieces so that large files cost
// no memory; errors as for ReadFile.
struct FileDigest {
  uint64_t size = 0;
  std::string sha256;
};
base::Result<FileDigest> Sha256OfFile(const std::string& path);

// SHA-256 of the bytes, in lower-case hexadecimal.
std::string Sha256Hex(std::string_view data);

// SHA-256 of bytes given in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest in lower-case hexadecimal; ends the computation.
  std::string Hex();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

}  // namespace orvix::core

#endif  // ORVIX_CORE_FILES_H_
