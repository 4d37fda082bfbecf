/*
 * Opens, creates and removes filesystem entries relative to an already opened directory
 * descriptor. OpenBeneath is the base: it has the kernel's openat2 resolve the whole path while
 * refusing symbolic links and any step above the start directory. MakeDirsBeneath walks the path
 * one component at a time, creating each level and then opening it through OpenBeneath, so each
 * descriptor becomes the start of the next step. RemoveBeneath and RemoveTree open the target's
 * parent and hand it to RemoveEntry, which deletes by name relative to descriptors and never
 * enters a link.
 */
#include "core/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "core/filepath.h"

namespace orvix::core {
namespace {

// Error texts show an empty relative path as ".", the same directory that OpenBeneath opens for
// it.
std::string Shown(std::string_view rel) { return rel.empty() ? "." : std::string(rel); }

// Removes the entry `name` of the directory `dirfd`, a directory with everything below it.
base::Status RemoveEntry(int dirfd, const std::string& name, const std::string& shown) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link report as a link, so it falls to the plain unlinkat below and
  // its target is never entered. An entry already gone counts as removed.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::FromErrno(errno, "remove " + shown);
  }
  if (S_ISDIR(st.st_mode)) {
    // O_NOFOLLOW makes the open fail if the directory was replaced by a link after the fstatat
    // above.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Error::FromErrno(errno, "remove " + shown);
    UniqueFd dir(fd);
    // The listing owns its own descriptor, so the one used for the removals stays open.
    int list_fd = ::dup(dir.get());
    if (list_fd < 0) return base::Error::FromErrno(errno, "remove " + shown);
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(list_fd), &::closedir);
    if (!d) {
      ::close(list_fd);
      return base::Error::FromErrno(errno, "remove " + shown);
    }
    // All names are read before any is removed, because readdir does not specify whether entries
    // removed during a listing are still returned.
    std::vector<std::string> names;
    while (true) {
      // readdir returns null both at the end and on error; only a set errno tells them apart.
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) return base::Error::FromErrno(errno, "remove " + shown);
        break;
      }
      if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
      names.emplace_back(ent->d_name);
    }
    // Children are removed relative to this directory's descriptor, and the shown path grows one
    // component per level, e.g. "tree", "tree/deep", "tree/deep/f".
    for (const std::string& child : names) {
      ORVIX_RETURN_IF_ERROR(RemoveEntry(dir.get(), child, shown + "/" + child));
    }
    // ENOENT is tolerated so that an entry removed by someone else meanwhile does not fail the
    // call.
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::Error::FromErrno(errno, "remove " + shown);
    }
    return {};
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Error::FromErrno(errno, "remove " + shown);
  }
  return {};
}

}  // namespace

base::Result<UniqueFd> OpenDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  return UniqueFd(fd);
}

base::Result<UniqueFd> OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  if ((flags & O_CREAT) == O_CREAT || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  // RESOLVE_BENEATH fails with EXDEV on ".." or an absolute path leaving dirfd;
  // RESOLVE_NO_SYMLINKS fails with ELOOP on a link in any component, the last included.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // openat2 can return EAGAIN with RESOLVE_BENEATH when a concurrent rename races the lookup, so
  // the call is retried.
  do {
    fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + Shown(rel));
  return UniqueFd(static_cast<int>(fd));
}

base::Result<UniqueFd> MakeDirsBeneath(int dirfd, std::string_view rel, mode_t mode,
                                       std::vector<std::string>* created) {
  // A fresh descriptor for dirfd itself starts the walk, so `current` can be replaced level by
  // level without closing the caller's dirfd.
  ORVIX_ASSIGN_OR_RETURN(UniqueFd current, OpenBeneath(dirfd, "", O_RDONLY | O_DIRECTORY));
  std::string so_far;
  for (std::string_view part : base::SplitString(rel, '/')) {
    if (part.empty() || part == ".") continue;
    // ".." is refused with EXDEV before anything is made, matching OpenBeneath's error for
    // climbing out.
    if (part == "..") return base::Error::FromErrno(EXDEV, "mkdir " + Shown(rel));
    so_far = so_far.empty() ? std::string(part) : so_far + "/" + std::string(part);
    const std::string name(part);
    bool made = false;
    // EEXIST is accepted; the existing entry is then opened below, where a link planted under that
    // name fails instead of being entered.
    if (::mkdirat(current.get(), name.c_str(), mode) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return base::Error::FromErrno(errno, "mkdir " + so_far);
    }
    ORVIX_ASSIGN_OR_RETURN(UniqueFd next,
                           OpenBeneath(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // Only directories made here are chmodded and reported: for "sub/a/b" with sub already
    // present, `created` gets "sub/a" then "sub/a/b".
    if (made) {
      // Exactly the mode asked for, whatever the umask.
      if (::fchmod(next.get(), mode) != 0) return base::Error::FromErrno(errno, "chmod " + so_far);
      if (created != nullptr) created->push_back(so_far);
    }
    current = std::move(next);
  }
  return current;
}

base::Status RemoveBeneath(int dirfd, std::string_view rel) {
  const std::string clean = CleanPath(rel);
  // Refuses "." (dirfd itself), a root, a leading ".." and absolute paths with EINVAL.
  if (clean == "." || clean == "/" || clean.rfind("..", 0) == 0 || clean.front() == '/') {
    return base::Error::FromErrno(EINVAL, "remove " + Shown(rel));
  }
  const std::string parent = DirPath(clean);
  // O_PATH suffices for a descriptor used only as the base of fstatat, openat and unlinkat; a
  // missing parent means nothing to remove.
  auto parent_fd = OpenBeneath(dirfd, parent == "." ? "" : parent, O_PATH | O_DIRECTORY);
  if (!parent_fd) {
    if (parent_fd.error().Errno() == ENOENT) return {};
    return parent_fd.error().Wrap("remove " + clean);
  }
  return RemoveEntry(parent_fd->get(), BasePath(clean), clean);
}

base::Status RemoveTree(const std::string& path) {
  const std::string clean = CleanPath(path);
  const std::string parent = DirPath(clean);
  const std::string name = BasePath(clean);
  if (name == "/" || name == "." || name == "..") {
    return base::Error::FromErrno(EINVAL, "remove " + path);
  }
  // The parent is opened with plain open, so links in it are followed; only what lies beneath it
  // goes through RemoveEntry.
  int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Error::FromErrno(errno, "remove " + clean);
  }
  UniqueFd parent_fd(fd);
  return RemoveEntry(parent_fd.get(), name, clean);
}

}  // namespace orvix::core
