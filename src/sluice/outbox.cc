/*
 * Opens an outbox file in two steps. First the parent directory is opened as an O_PATH descriptor
 * and its real location checked against the real path of root. Then the last name is opened
 * relative to that descriptor without following a link, and fstat'ed. The directory descriptor,
 * the name and the stat are kept so that Remove acts in the same directory and compares device and
 * inode before unlinking.
 */
#include "sluice/outbox.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/strings.h"
#include "core/filepath.h"

namespace orvix::sluice {
namespace {

// Where an open descriptor really is.
base::Result<std::string> RealPathOf(int fd) {
  // The kernel's link for a descriptor gives its path with every symbolic link and ".." resolved.
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  if (n < 0) return base::Error::FromErrno(errno, "readlink " + link);
  // readlink adds no terminator, so exactly n bytes are taken.
  return std::string(buf, static_cast<size_t>(n));
}

bool Below(const std::string& dir, const std::string& root) {
  if (dir == root) return true;
  // The trailing slash stops /x/outbox from matching /x/outbox2; "/" already ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  return dir.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

base::Result<OutboxFile> OutboxFile::Open(const std::string& path, const std::string& root) {
  OutboxFile f;
  f.path_ = path;
  f.name_ = core::BasePath(path);
  const std::string dir = core::DirPath(path);
  // O_PATH pins the directory without needing read permission; openat, fstatat and unlinkat then
  // act relative to it.
  f.dir_.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!f.dir_) return base::Error::FromErrno(errno, "open " + path);
  if (!root.empty()) {
    auto outside = [&] {
      return base::Error(base::Sprintf(
          "file %v lives outside of the allowed outbox %v, rejecting send", path, root));
    };
    // A root that cannot be resolved, for example a missing one, counts as outside, so nothing is
    // accepted.
    std::unique_ptr<char, decltype(&::free)> real_root(::realpath(root.c_str(), nullptr), ::free);
    if (real_root == nullptr) return outside();
    auto real_dir = RealPathOf(f.dir_.get());
    // The resolved directory is compared, so a path through ".." or a linked directory is judged
    // by where it really lands.
    if (!real_dir || !Below(*real_dir, real_root.get())) return outside();
  }
  f.fd_.Reset(::openat(f.dir_.get(), f.name_.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.fd_) {
    if (errno == ELOOP) return base::Error(base::Sprintf("open %s: it is a symbolic link", path));
    return base::Error::FromErrno(errno, "open " + path);
  }
  if (::fstat(f.fd_.get(), &f.st_) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(f.st_.st_mode)) return base::Error(path + " is not a regular file");
  return f;
}

base::Status OutboxFile::Remove() {
  struct stat now {};
  if (::fstatat(dir_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return base::Error::FromErrno(errno, "stat " + path_);
  }
  // The same device and inode mean the name still denotes the file that was opened.
  if (now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) {
    return base::Error("remove " + path_ + ": the name now refers to another file");
  }
  // A name that vanished between the check and the unlink still counts as removed.
  if (::unlinkat(dir_.get(), name_.c_str(), 0) != 0 && errno != ENOENT) {
    return base::Error::FromErrno(errno, "remove " + path_);
  }
  return {};
}

}  // namespace orvix::sluice
