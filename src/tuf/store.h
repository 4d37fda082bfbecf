// Where the updater keeps metadata between refreshes. Keys are role names ("root",
// "timestamp", "snapshot", "targets" or a delegated role's name).
#ifndef ORVIX_TUF_STORE_H_
#define ORVIX_TUF_STORE_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::tuf {

class MetadataStore {
 public:
  virtual ~MetadataStore() = default;
  // nullopt when nothing is stored for the role.
  virtual base::Result<std::optional<std::string>> Load(const std::string& role) = 0;
  virtual base::Status Save(const std::string& role, std::string_view data) = 0;
  // Removing what is absent is no error.
  virtual base::Status Remove(const std::string& role) = 0;
};

// Lives in memory only: seeded with the trusted root, never written to disk.
class MemoryStore : public MetadataStore {
 public:
  explicit MemoryStore(std::string root_json);
  base::Result<std::optional<std::string>> Load(const std::string& role) override;
  base::Status Save(const std::string& role, std::string_view data) override;
  base::Status Remove(const std::string& role) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> files_;
};

// One file per role in a directory: "<role>.json", with the role name percent-encoded so that
// delegated names can never leave the directory. Files are replaced atomically (mode 0644).
// The stored root follows rotation.
class DirectoryStore : public MetadataStore {
 public:
  explicit DirectoryStore(std::string dir);
  base::Result<std::optional<std::string>> Load(const std::string& role) override;
  base::Status Save(const std::string& role, std::string_view data) override;
  base::Status Remove(const std::string& role) override;

  std::string PathOf(const std::string& role) const;

 private:
  std::string dir_;
};

// Percent-encodes every byte but ASCII letters, digits and those in `safe`.
std::string PercentEncode(std::string_view text, std::string_view safe);

// Percent-encodes every byte but ASCII letters, digits and "-._~" (so "/" becomes "%2F").
std::string EscapeRoleName(std::string_view role);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_STORE_H_
