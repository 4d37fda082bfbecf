#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd.h"
#include "core/filepath.h"

namespace orvix::core {
namespace {

base::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write " + path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirPath(path);
  // A hidden name with a random suffix; mkostemp opens it O_CREAT | O_EXCL with mode 0600.
  std::string temp = JoinPath({dir, "." + BasePath(path) + "-XXXXXX"});
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "create temporary file in " + dir);
  auto fail = [&temp](base::Error e) -> base::Status {
    ::unlink(temp.c_str());
    return e;
  };
  // A file that exists keeps its owner and group (a root operator rewriting the service user's
  // file must not take it away from the service) and its mode as far as `mode` allows it, so a
  // narrowed file stays narrow and a widened secret becomes private again. A new file gets
  // exactly `mode`, whatever the umask.
  struct stat old;
  if (::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode &= old.st_mode & 07777;
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      // Only root may give a file away; others keep at least the group where they can.
      if (::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid) != 0) {
        // The rewrite goes on with our ownership rather than losing the new content.
      }
    }
  }
  if (::fchmod(fd.get(), mode) != 0) return fail(base::Error::FromErrno(errno, "chmod " + temp));
  if (auto s = WriteAll(fd.get(), data, temp); !s) return fail(s.error());
  if (::fsync(fd.get()) != 0) return fail(base::Error::FromErrno(errno, "sync " + temp));
  if (::close(fd.Release()) != 0) return fail(base::Error::FromErrno(errno, "close " + temp));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(base::Error::FromErrno(errno, "rename " + temp + " " + path));
  }
  // The rename is durable only once the directory entry is.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return base::Error::FromErrno(errno, "open " + dir);
  if (::fsync(dir_fd.get()) != 0) return base::Error::FromErrno(errno, "sync " + dir);
  return {};
}

}  // namespace orvix::core
