// Read-only file serving for the devcloud's HTTP server, streamed from disk so that large
// packages cost neither memory nor a full read before the first byte goes out.
#ifndef ORVIX_TOOLS_DEVCLOUD_FILES_H_
#define ORVIX_TOOLS_DEVCLOUD_FILES_H_

#include <httplib.h>

#include <string>

#include "base/status.h"

namespace orvix::devcloud {

// Serves the regular files below `dir` at GET `prefix`/<relative path>. Paths with empty, "."
// or ".." segments, and anything that is not a regular file, answer 404. Fails when `dir` is
// not a directory.
base::Status ServeDirectory(httplib::Server& server, const std::string& prefix,
                            const std::string& dir);

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_FILES_H_
