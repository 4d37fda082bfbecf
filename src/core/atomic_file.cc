#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/filepath.h"

namespace orvix::core {
namespace {

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirPath(path);
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    tmp = JoinPath({dir, "." + BasePath(path) + ".tmp" + std::to_string(gen() % 1000000000)});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return base::Error::FromErrno(errno, "open " + tmp);
  }
  if (fd < 0) return base::Error::FromErrno(EEXIST, "open " + tmp);
  auto fail = [&](base::Error e) -> base::Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto s = WriteAll(fd, data); !s) return fail(s.error().Wrap("write " + tmp));
  if (::fchmod(fd, mode) != 0) return fail(base::Error::FromErrno(errno, "chmod " + tmp));
  if (::fsync(fd) != 0) return fail(base::Error::FromErrno(errno, "sync " + tmp));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(errno, "close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::FromErrno(err, "rename " + tmp + " " + path);
  }
  // The rename is durable only once the directory entry is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace orvix::core
