// The directory tree below the working directory, created with fixed permissions.
#ifndef ORVIX_CORE_DIRECTORIES_H_
#define ORVIX_CORE_DIRECTORIES_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::core {

// Creates `path` and every missing parent with exactly `mode` (applied after creation, so the
// umask does not narrow it). Directories that exist keep their permissions. Fails with
// "mkdir <path>: <cause>" or "chmod <path>: <cause>".
base::Status MakeDirAll(const std::string& path, mode_t mode);

// Creates w/temp, w/plugins, w/manifests/installed, w/outbox and the log directory (w/log when
// empty) with 0700, then w/plugin-storage with 0750. The first failure ends it with
// "failed to create required directory <dir> <cause>".
base::Status CreateAllRequiredDirectories(std::string_view work_dir, std::string_view log_dir);

// Brings w/plugin-storage to 0750 and, when it had other permissions, every directory below it
// with exactly 0700 to 0750 as well, so the group of plugin users can reach instance storage.
base::Status UpdatePluginStorageDirectoryRights(std::string_view work_dir);

// Permission bits in the symbolic form of a directory listing, e.g. "drwxr-x---".
std::string PermissionText(mode_t mode);

}  // namespace orvix::core

#endif  // ORVIX_CORE_DIRECTORIES_H_
