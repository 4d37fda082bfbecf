/*
 * Serves files below a directory over HTTP: the handler checks the requested relative path, opens
 * it, confirms with fstat that it is a regular file, and streams it through a content provider
 * with positional reads. The descriptor is held in a shared_ptr whose deleter closes it once the
 * provider's last copy is gone.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "base/strings.h"

namespace orvix::devcloud {
namespace {

// Segments must be non-empty and not "." or "..", so "a/b" passes while "a//b" and "a/../b" fail;
// getline yields no empty segment for a trailing '/', hence the final check.
bool SafeRelativePath(const std::string& path) {
  if (path.empty() || path.front() == '/') return false;
  std::istringstream in(path);
  std::string segment;
  while (std::getline(in, segment, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return path.back() != '/';
}

}  // namespace

base::Status ServeDirectory(httplib::Server& server, const std::string& prefix,
                            const std::string& dir) {
  if (!std::filesystem::is_directory(dir)) return base::Errorf("serve %s: not a directory", dir);
  server.Get(prefix + "/(.*)", [dir](const httplib::Request& req, httplib::Response& res) {
    const std::string rel = req.matches[1];
    if (!SafeRelativePath(rel)) {
      res.status = 404;
      return;
    }
    int fd = ::open((dir + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      return;
    }
    // The provider is copied into the response and runs after this handler returns, so the
    // descriptor's lifetime follows the last copy of the provider.
    auto file = std::shared_ptr<int>(new int(fd), [](int* f) {
      ::close(*f);
      delete f;
    });
    res.set_content_provider(static_cast<size_t>(st.st_size), "application/octet-stream",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               char buf[256 * 1024];
                               ssize_t n = ::pread(*file, buf, std::min(length, sizeof(buf)),
                                                   static_cast<off_t>(offset));
                               if (n <= 0) return false;
                               return sink.write(buf, static_cast<size_t>(n));
                             });
  });
  return {};
}

}  // namespace orvix::devcloud
