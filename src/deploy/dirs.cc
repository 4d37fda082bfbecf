/*
 * Removes deployment directory trees, taking the parent along when the directory is its only
 * entry.
 */
#include "deploy/dirs.h"

#include <cerrno>

#include "core/beneath.h"
#include "core/filepath.h"

namespace orvix::deploy {

base::Status RemoveDir(const std::string& path) { return core::RemoveTree(path); }

base::Status RemoveDirs(const std::string& parent, const std::string& dir) {
  auto names = core::ReadDirNames(parent);
  if (!names) {
    if (names.error().Errno() == ENOENT) return {};
    return names.error();
  }
  // Example: parent /p holds only v1; dir /p/v1 matches the join, so /p itself is removed.
  if (names->size() == 1 && core::JoinPath({parent, names->front()}) == core::CleanPath(dir)) {
    return core::RemoveTree(parent);
  }
  return core::RemoveTree(dir);
}

}  // namespace orvix::deploy
