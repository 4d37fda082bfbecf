// Removing deployment directories.
#ifndef ORVIX_DEPLOY_DIRS_H_
#define ORVIX_DEPLOY_DIRS_H_

#include <string>

#include "base/status.h"

namespace orvix::deploy {

// Removes a tree, never following a link inside it; a missing path is no error.
base::Status RemoveDir(const std::string& path);

// Removes `dir` from `parent`, or the whole `parent` when `dir` is its only entry, so that no
// empty component directory stays behind. A missing parent is no error; another failure to
// list it is returned.
base::Status RemoveDirs(const std::string& parent, const std::string& dir);

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_DIRS_H_
