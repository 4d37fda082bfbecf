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
  // The exact mode whatever the umask.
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
