/*
 * Checks paths that come from outside input. Sanitize cleans them lexically as if rooted at "/",
 * realpath resolves links, and allowed roots are matched on separator boundaries. A file search
 * filters entries by a substring of their names. The search uses lstat, so symbolic links are
 * reported as files and never followed into. ErrDisallowedPath records are gathered by
 * ErrDisallowedPaths, which renders them into one error.
 */
#include "core/pathsafety.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/filepath.h"

namespace orvix::core {

namespace {

// Walks depth first. A non-directory is kept when its base name contains text. A directory's
// entries are visited in the order ReadDirNames returns them, each checked with lstat, and
// directory names themselves never match.
base::Status CollectFiles(const std::string& path, const struct stat& st, std::string_view text,
                          std::vector<std::string>& out) {
  if (!S_ISDIR(st.st_mode)) {
    if (BasePath(path).find(text) != std::string::npos) out.push_back(path);
    return {};
  }
  ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadDirNames(path));
  for (const std::string& name : names) {
    std::string child = JoinPath({path, name});
    struct stat child_st;
    if (::lstat(child.c_str(), &child_st) != 0) {
      // The first failing entry ends the whole walk; the caller then returns the error and drops
      // what was collected.
      return base::Error::FromErrno(errno, "lstat " + child);
    }
    ORVIX_RETURN_IF_ERROR(CollectFiles(child, child_st, text, out));
  }
  return {};
}

}  // namespace

std::string Sanitize(std::string_view path) {
  if (path.empty()) return "";
  std::string cleaned = CleanPath(path);
  // A relative result is cleaned again under "/", so ".." elements that would climb above the
  // start are dropped there, as in "a/../../b" giving "/b".
  if (cleaned.front() != '/') cleaned = CleanPath("/" + cleaned);
  // The root alone, as from ".", ".." or "/", counts as no path.
  if (cleaned == "/") return "";
  return cleaned;
}

CheckedPath CheckIfPathIsSafe(std::string_view path) {
  // Cleaning first decides which path an error reports, for example "d/../missing.zip" reports as
  // "missing.zip".
  std::string cleaned = CleanPath(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(cleaned.c_str(), nullptr),
                                                       &std::free);
  // Every realpath failure (missing component, link loop, a file used as a directory) gives this
  // same message, and the errno is not kept.
  if (!resolved) return {cleaned, base::Error("unsafe or invalid path specified")};
  return {resolved.get(), {}};
}

bool WithinAllowedPaths(std::string_view path, const std::vector<std::string>& roots) {
  if (path.empty() || roots.empty()) return false;
  auto abs_path = AbsolutePath(path);
  if (!abs_path) return false;
  for (const std::string& root : roots) {
    auto abs_root = AbsolutePath(root);
    // One root that cannot be made absolute rejects the path, even when a later root would match.
    if (!abs_root) return false;
    if (abs_root->empty()) continue;
    // Adding "/" keeps "/opt/ab" outside root "/opt/a". For root "/" the prefix becomes "//", so
    // only "/" itself matches that root.
    if (*abs_path == *abs_root || abs_path->starts_with(*abs_root + "/")) return true;
  }
  return false;
}

base::Result<std::vector<std::string>> FindFilesInDirWithFilter(const std::string& dir,
                                                                std::string_view text,
                                                                bool recursive) {
  std::vector<std::string> found;
  // The flat mode fails first in ReadDirNames when dir is missing, while the recursive mode fails
  // first in lstat of dir.
  if (!recursive) {
    ORVIX_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadDirNames(dir));
    for (const std::string& name : names) {
      std::string path = JoinPath({dir, name});
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "lstat " + path);
      if (!S_ISDIR(st.st_mode) && name.find(text) != std::string::npos) found.push_back(path);
    }
    return found;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Error::FromErrno(errno, "lstat " + dir);
  ORVIX_RETURN_IF_ERROR(CollectFiles(dir, st, text, found));
  return found;
}

std::string ErrDisallowedPath::Text() const {
  std::string roots;
  // Roots are joined with " or "; with no roots the text ends at "outside: ".
  for (size_t i = 0; i < expected_roots.size(); ++i) {
    if (i > 0) roots += " or ";
    roots += expected_roots[i];
  }
  return path + " outside: " + roots;
}

void ErrDisallowedPaths::Add(std::optional<ErrDisallowedPath> path) {
  // An absent record is skipped, so the optional result of each check can be passed straight in.
  if (path) paths_.push_back(std::move(*path));
}

void ErrDisallowedPaths::Merge(const ErrDisallowedPaths& other) {
  paths_.insert(paths_.end(), other.paths_.begin(), other.paths_.end());
}

std::string ErrDisallowedPaths::Text() const {
  std::string out = "invalid paths: [";
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (i > 0) out += ", ";
    out += paths_[i].Text();
  }
  return out + "]";
}

base::Status ErrDisallowedPaths::ToStatus() const {
  // An empty collection is success, not an "invalid paths: []" error.
  if (paths_.empty()) return {};
  return base::Error(Text());
}

}  // namespace orvix::core
