/*
 * Lexical path helpers built around CleanPath; JoinPath, DirPath and AbsolutePath all pass their
 * result through it. Only AbsolutePath (getcwd) and ReadDirNames (opendir/readdir) touch the
 * filesystem. ReadDirNames returns entry names sorted by byte value.
 */
#include "core/filepath.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/strings.h"

namespace orvix::core {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Only the first character decides rootedness; splitting drops the empty elements that repeated
  // slashes produce.
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view elem : base::SplitString(path, '/')) {
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels a preceding ordinary element, while a leading ".." of a relative path is
      // kept: "a/../.." gives [a], then [], then [".."], so the result is "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      // ".." right after the root stays at the root.
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  // Everything cancelled, as in "a/..", gives ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined.append(e);
    any = true;
  }
  // The raw join may hold repeated slashes: {"/w/", "/log/", "x"} joins to "/w///log//x" and
  // cleans to "/w/log/x".
  return any ? CleanPath(joined) : std::string();
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/" (via CleanPath("/")) instead of an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BasePath(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Result<std::string> AbsolutePath(std::string_view path) {
  // Absolute input skips getcwd entirely.
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Error::FromErrno(errno, "getwd");
  // An empty path is skipped by JoinPath, so the result is the current directory itself.
  return JoinPath({buf, path});
}

base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  // The custom deleter runs closedir on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return base::Error::FromErrno(errno, "open " + dir);
  std::vector<std::string> names;
  while (true) {
    // errno is reset so that a null from readdir can tell the end of the directory (errno still 0)
    // from a read failure.
    errno = 0;
    const dirent* ent = ::readdir(d.get());
    if (ent == nullptr) {
      if (errno != 0) return base::Error::FromErrno(errno, "readdirent " + dir);
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  // readdir gives no defined order, so the names are sorted for repeatable walks.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orvix::core
