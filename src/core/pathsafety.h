// Checks for paths that come from outside input (manifests, archives, cloud commands), so they
// cannot reach beyond the directories they are meant for.
#ifndef ORVIX_CORE_PATHSAFETY_H_
#define ORVIX_CORE_PATHSAFETY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace orvix::core {

// A cleaned path that cannot climb above its start: relative paths are cleaned as if they began
// at "/", so "../../etc/passwd" becomes "/etc/passwd". The empty path and "/" become "".
std::string Sanitize(std::string_view path);

// The outcome of CheckIfPathIsSafe: the resolved path, or the cleaned path with the error.
struct CheckedPath {
  std::string path;
  base::Status status;
};

// Cleans the path and resolves every symbolic link in it (the result is absolute). A path that
// cannot be resolved (missing, a loop, a non-directory in the middle) fails with
// "unsafe or invalid path specified".
CheckedPath CheckIfPathIsSafe(std::string_view path);

// True when `path`, made absolute, equals one of the roots (made absolute) or lies below it.
// False for an empty path or root list, and as soon as a root cannot be made absolute.
bool WithinAllowedPaths(std::string_view path, const std::vector<std::string>& roots);

// The files (anything but directories) whose name contains `text`: the directory's own entries,
// or with `recursive` the whole tree below it, in name order. The first error met ends it.
base::Result<std::vector<std::string>> FindFilesInDirWithFilter(const std::string& dir,
                                                                std::string_view text,
                                                                bool recursive);

// A path outside the roots it is allowed in.
struct ErrDisallowedPath {
  std::string source;  // what referred to the path
  std::string path;
  std::vector<std::string> expected_roots;

  // "<path> outside: <root>" or "<path> outside: <root1> or <root2> ...".
  std::string Text() const;
};

// All disallowed paths found by one validation.
class ErrDisallowedPaths {
 public:
  // Appends the records that are present.
  void Add(std::optional<ErrDisallowedPath> path);
  template <typename... Paths>
  requires(sizeof...(Paths) > 0) void Add(std::optional<ErrDisallowedPath> first, Paths&&... rest) {
    Add(std::move(first));
    (Add(std::optional<ErrDisallowedPath>(std::forward<Paths>(rest))), ...);
  }
  void Merge(const ErrDisallowedPaths& other);

  bool empty() const { return paths_.empty(); }
  size_t size() const { return paths_.size(); }
  const std::vector<ErrDisallowedPath>& paths() const { return paths_; }

  // "invalid paths: [<text>, <text>]".
  std::string Text() const;
  // Success when empty, else an error with Text().
  base::Status ToStatus() const;

 private:
  std::vector<ErrDisallowedPath> paths_;
};

}  // namespace orvix::core

#endif  // ORVIX_CORE_PATHSAFETY_H_
