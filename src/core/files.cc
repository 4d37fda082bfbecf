#include "core/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <functional>

#include "core/fd.h"

namespace orvix::core {
namespace {

std::string Hex(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

namespace {

// Hands the file's content to `piece` in order; errors are "open <path>: ..." or
// "read <path>: ...", keeping errno.
base::Status ReadPieces(const std::string& path,
                        const std::function<void(std::string_view)>& piece) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + path);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "read " + path);
    if (n == 0) return {};
    piece(std::string_view(buf, static_cast<size_t>(n)));
  }
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  std::string text;
  ORVIX_RETURN_IF_ERROR(ReadPieces(path, [&](std::string_view p) { text.append(p); }));
  return text;
}

base::Result<FileDigest> Sha256OfFile(const std::string& path) {
  Sha256 hash;
  FileDigest out;
  ORVIX_RETURN_IF_ERROR(ReadPieces(path, [&](std::string_view p) {
    hash.Update(p);
    out.size += p.size();
  }));
  out.sha256 = hash.Hex();
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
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
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
  return core::Hex(digest, len);
}

}  // namespace orvix::core
