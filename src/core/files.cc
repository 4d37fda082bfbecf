/*
 * SHA-256 hashing over OpenSSL's EVP interface. Sha256 owns a digest context that Update feeds and
 * Hex finishes; Sha256OfFile streams a file through it while counting bytes, and Sha256Hex hashes
 * one buffer in a single call. The local Hex turns raw digest bytes into lower-case hexadecimal.
 */
#include "core/files.h"

#include <openssl/evp.h>

#include "base/file.h"

namespace orvix::core {
namespace {

std::string Hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xa5 becomes "a5".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

base::Result<FileDigest> Sha256OfFile(const std::string& path) {
  Sha256 hash;
  FileDigest out;
  ORVIX_RETURN_IF_ERROR(base::ReadFileChunks(path, [&](std::string_view p) {
    hash.Update(p);
    // The size is counted over exactly the bytes that were hashed.
    out.size += p.size();
  }));
  // Reached only after every chunk was read; a read error returns early through the macro.
  out.sha256 = hash.Hex();
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, len comes back as 32, giving 64 hex characters.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return Hex(digest, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalizes the context, so Hex ends the computation.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return core::Hex(digest, len);
}

}  // namespace orvix::core
