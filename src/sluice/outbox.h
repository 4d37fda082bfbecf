// Files that messages name for upload (qv-vellum-content-path). Their paths come from plugins,
// which can write their outboxes, so a file is opened once, without following a link, and only
// when it is a regular file; its directory is pinned when the file is opened, so that a later
// change of the path (a directory swapped for a link) can neither let the agent read nor remove
// a file elsewhere.
#ifndef ORVIX_SLUICE_OUTBOX_H_
#define ORVIX_SLUICE_OUTBOX_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/status.h"
#include "core/fd.h"

namespace orvix::sluice {

class OutboxFile {
 public:
  // Opens `path` for reading. With a non-empty `root`, the file must lie below that directory,
  // judged by where its directory really is once opened, links resolved: else
  // "file %v lives outside of the allowed outbox %v, rejecting send". A link as the last part
  // of the path: "open %s: it is a symbolic link"; anything but a regular file (a FIFO, a
  // device, a directory): "%s is not a regular file".
  static base::Result<OutboxFile> Open(const std::string& path, const std::string& root);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  // Size and change time as they were when the file was opened.
  int64_t size() const { return static_cast<int64_t>(st_.st_size); }
  int64_t mtime_ns() const {
    return static_cast<int64_t>(st_.st_mtim.tv_sec) * 1000000000 + st_.st_mtim.tv_nsec;
  }

  // Removes the file's name from the directory it was opened in, as long as the name still
  // refers to the opened file; a name already gone is no error.
  base::Status Remove();

 private:
  OutboxFile() = default;
  std::string path_;
  std::string name_;  // the last part of the path
  core::UniqueFd dir_;
  core::UniqueFd fd_;
  struct stat st_ {};
};

}  // namespace orvix::sluice

#endif  // ORVIX_SLUICE_OUTBOX_H_
