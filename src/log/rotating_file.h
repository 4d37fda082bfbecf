// A size-rotating log file. When a write would make the file larger than the maximum size, the
// file is moved aside as <name>-<UTC time as 2006-01-02T15-04-05.000>.<ext> and a new one is
// started. Rotated files are gzip-compressed in the background (".gz" added); beyond the
// maximum count the oldest are deleted, and so are those older than the maximum age.
#ifndef ORVIX_LOG_ROTATING_FILE_H_
#define ORVIX_LOG_ROTATING_FILE_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/status.h"
#include "log/logger.h"

namespace orvix::log {

struct RotatingFileOptions {
  std::string path;         // the live file, e.g. /var/log/x/orvixclient.log
  int64_t max_size_mb = 0;  // 1 MB = 1048576 bytes; 0 means 100 MB
  int max_count = 0;        // rotated files kept; 0 keeps all
  int max_age_days = 0;     // 0: no age limit
  bool compress = true;     // gzip rotated files in the background
  // For a set-user-ID program writing where its caller says: the file is opened, created,
  // rotated and cleaned up with the rights of the real user the program had when the file was
  // set up, never through a symbolic link and only as a regular file, and no directory is
  // created while that user is not the effective one.
  bool as_real_user = false;
  // Where a failure to open the file is said, once until an open succeeds again; -1: nowhere.
  // The log itself cannot carry it.
  int report_fd = 2;
};

class RotatingFile : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions options, base::Clock& clock = base::SystemClock());
  // Finishes pending background work, then closes the file.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes the data, rotating first when it would not fit. A single write larger than the
  // maximum size fails with "write length %d exceeds maximum file size %d".
  base::Status Write(std::string_view data) override;
  // Moves the current file aside now and starts a new one.
  base::Status Rotate();
  // Waits until the background compression and clean-up have nothing left to do (for tests).
  void WaitIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvix::log

#endif  // ORVIX_LOG_ROTATING_FILE_H_
