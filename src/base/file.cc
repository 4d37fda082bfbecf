#include "base/file.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cerrno>

namespace orvix::base {

Status ReadFileChunks(const std::string& path, const std::function<void(std::string_view)>& piece) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open " + path);
  char buf[65536];
  Status result;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Error::FromErrno(errno, "read " + path);
      break;
    }
    if (n == 0) break;
    piece(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return result;
}

Result<std::string> ReadFile(const std::string& path) {
  std::string text;
  ORVIX_RETURN_IF_ERROR(ReadFileChunks(path, [&](std::string_view p) { text.append(p); }));
  return text;
}

AsRealUserFiles::AsRealUserFiles() : AsRealUserFiles(::getuid(), ::getgid()) {}

AsRealUserFiles::AsRealUserFiles(uid_t uid, gid_t gid) {
  if (uid == ::geteuid() && gid == ::getegid()) return;
  // setfsuid/setfsgid return the previous value and act on this thread only. The group goes
  // first: once the user id is dropped the group could no longer be changed.
  saved_gid_ = static_cast<gid_t>(::setfsgid(gid));
  saved_uid_ = static_cast<uid_t>(::setfsuid(uid));
  switched_ = true;
}

AsRealUserFiles::~AsRealUserFiles() {
  if (!switched_) return;
  ::setfsuid(saved_uid_);
  ::setfsgid(saved_gid_);
}

}  // namespace orvix::base
