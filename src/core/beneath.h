// Files below a directory that has been opened once, reached without following a symbolic link
// on the way. A path that was checked as text (a download target inside the plugin's temporary
// directory, an archive entry inside its target directory) may still be redirected by a link
// that someone planted there; these helpers open every component relative to the one before it
// and refuse links, so what was checked is what is used.
//
//   auto root = core::OpenDir(temp_dir);
//   auto fd = core::OpenBeneath(root->get(), "1.0.0/pkg.zip", O_WRONLY | O_CREAT | O_TRUNC, 0660);
#ifndef ORVIX_CORE_BENEATH_H_
#define ORVIX_CORE_BENEATH_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "core/fd.h"

namespace orvix::core {

// Opens the directory `path` for use as a root (links in `path` itself are followed: it is the
// caller's own choice). Fails with "open <path>: <cause>".
base::Result<UniqueFd> OpenDir(const std::string& path);

// Opens `rel` below the directory `dirfd`: no component may be a symbolic link (the last one
// neither) and the path may not climb above `dirfd`. `flags` as for open(2); close-on-exec is
// added. An empty `rel` or "." opens `dirfd` itself again. Fails with "open <rel>: <cause>"
// (ELOOP for a link, EXDEV for a path that climbs out).
base::Result<UniqueFd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Creates the missing directories of `rel` below `dirfd` one component at a time with exactly
// `mode`, never through a link, and returns the last one opened. The relative paths of the
// directories made here are appended to `created` in creation order. Fails with
// "mkdir <rel>: <cause>" or "open <rel>: <cause>".
base::Result<UniqueFd> MakeDirsBeneath(int dirfd, std::string_view rel, mode_t mode,
                                       std::vector<std::string>* created = nullptr);

// Removes `rel` below `dirfd` with everything under it; a link is removed, never followed. A
// missing entry is no error. Fails with "remove <rel>: <cause>".
base::Status RemoveBeneath(int dirfd, std::string_view rel);

// Removes the tree at `path`: its parent directory is opened as given, everything below
// without following links. A missing path is no error.
base::Status RemoveTree(const std::string& path);

}  // namespace orvix::core

#endif  // ORVIX_CORE_BENEATH_H_
