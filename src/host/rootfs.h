// The machine's files as the probes see them: every absolute path is taken below a root
// directory, "/" on a real machine and a fixture tree in tests.
#ifndef ORVIX_HOST_ROOTFS_H_
#define ORVIX_HOST_ROOTFS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvix::host {

class RootFS {
 public:
  explicit RootFS(std::string root = "/");

  const std::string& root() const { return root_; }
  // `path` (absolute, as on the machine) below the root.
  std::string Path(std::string_view path) const;

  // The whole content; fails with "open <path>: <cause>" (the cause keeps errno).
  base::Result<std::string> ReadFile(std::string_view path) const;
  // The first line without its line break (empty for an empty file).
  base::Result<std::string> ReadFirstLine(std::string_view path) const;
  // The path can be looked up.
  bool Exists(std::string_view path) const;
  // The lookup says it is not there (a permission failure is neither).
  bool NotExist(std::string_view path) const;
  // Names in a directory, sorted.
  base::Result<std::vector<std::string>> List(std::string_view dir) const;

 private:
  std::string root_;
};

// The text split into lines at "\n", each without a trailing "\r"; a final line break does not
// start another line.
std::vector<std::string_view> SplitLines(std::string_view text);

std::string_view TrimSpace(std::string_view s);

}  // namespace orvix::host

#endif  // ORVIX_HOST_ROOTFS_H_
