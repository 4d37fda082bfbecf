// Writing a whole file so that readers see either the old or the new content, never a mix:
// a temporary file beside the target, fsync, rename over the target, fsync of the directory.
#ifndef ORVIX_CORE_ATOMIC_FILE_H_
#define ORVIX_CORE_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::core {

// Replaces `path` with `data`. A regular file already there keeps its owner and group, and its
// mode bits as far as `mode` has them too; a new file gets `mode` (not narrowed by the umask). On
// failure the old file is untouched and no temporary file is left behind.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace orvix::core

#endif  // ORVIX_CORE_ATOMIC_FILE_H_
