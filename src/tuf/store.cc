/*
 * Keeps role metadata either in a mutex-guarded map or as one file per role in a directory, both
 * behind the same Load, Save and Remove calls. In both stores Load reports an absent role as an
 * empty optional, not as an error. DirectoryStore turns each role into a file name through
 * EscapeRoleName before joining it to the directory. That function replaces every byte other than
 * letters, digits and "-._~" with a %XX escape.
 */
#include "tuf/store.h"

#include <unistd.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/files.h"

namespace orvix::tuf {

std::string PercentEncode(std::string_view text, std::string_view safe) {
  // Uppercase hex digits: each escaped byte becomes '%' plus two of them, so a space (0x20) gives
  // "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned char keeps values of 0x80 and above positive, so both nibbles index
  // kHex within 0..15.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string EscapeRoleName(std::string_view role) { return PercentEncode(role, "-._~"); }

// Seeding the map under "root" lets Load("root") succeed from the start.
MemoryStore::MemoryStore(std::string root_json) { files_["root"] = std::move(root_json); }

base::Result<std::optional<std::string>> MemoryStore::Load(const std::string& role) {
  std::lock_guard lock(mu_);
  auto it = files_.find(role);
  // An absent role is a success with no value, the same answer DirectoryStore gives for a missing
  // file.
  if (it == files_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

base::Status MemoryStore::Save(const std::string& role, std::string_view data) {
  std::lock_guard lock(mu_);
  files_[role] = std::string(data);
  return base::OkStatus();
}

base::Status MemoryStore::Remove(const std::string& role) {
  std::lock_guard lock(mu_);
  files_.erase(role);
  return base::OkStatus();
}

DirectoryStore::DirectoryStore(std::string dir) : dir_(std::move(dir)) {}

std::string DirectoryStore::PathOf(const std::string& role) const {
  return dir_ + "/" + EscapeRoleName(role) + ".json";
}

base::Result<std::optional<std::string>> DirectoryStore::Load(const std::string& role) {
  auto data = core::ReadFile(PathOf(role));
  if (!data) {
    // A missing file means nothing is stored; any other read error is passed on.
    if (base::IsNotExist(data.error())) return std::optional<std::string>();
    return data.error();
  }
  return std::optional<std::string>(std::move(data).value());
}

base::Status DirectoryStore::Save(const std::string& role, std::string_view data) {
  return core::WriteFileAtomic(PathOf(role), data, 0644);
}

base::Status DirectoryStore::Remove(const std::string& role) {
  std::string path = PathOf(role);
  // ENOENT is ignored so that removing an absent role succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Error::FromErrno(errno, "remove " + path);
  }
  return base::OkStatus();
}

}  // namespace orvix::tuf
