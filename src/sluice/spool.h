// The spool of file uploads that were cut short (by a shutdown or a lasting outage). Each keeps
// the header block it was sent with, its Sluice number and its sender, so that it is sent again
// later under the same number: the collector resumes what it holds and ends with one complete
// copy. The spool lives in w/sluice-spool, 0700, which only the agent can write; plugins can
// write their outboxes but not this. The spool is bounded by age and total size of the kept
// files; what it drops is logged with the reason, and its file is removed from the outbox.
#ifndef ORVIX_SLUICE_SPOOL_H_
#define ORVIX_SLUICE_SPOOL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace orvix::sluice {

inline constexpr std::string_view kSpoolDirName = "sluice-spool";
inline constexpr base::Duration kDefaultSpoolMaxAge = std::chrono::hours(24 * 7);
inline constexpr int64_t kDefaultSpoolMaxSize = int64_t{1} << 30;

struct SpoolLimits {
  base::Duration max_age = kDefaultSpoolMaxAge;  // since the upload was kept
  int64_t max_size = kDefaultSpoolMaxSize;       // bytes of kept files, all together
};

// One upload cut short.
struct KeptUpload {
  int64_t sluice_id = 0;
  // The serialized message as it preceded the file's bytes (the header block, and the message's
  // own payload, normally empty).
  std::string head;
  // The sender: the plugin and instance the plugin server stamped; no plugin: the agent itself.
  std::string plugin_id;
  std::optional<std::string> instance_id;
  // The file as it was when the upload was cut short.
  int64_t size = 0;
  int64_t mtime_ns = 0;
  base::SysTime kept_at;
};

class Spool {
 public:
  // Creates w/sluice-spool with 0700, or takes over an existing one owned by this process's user
  // (its permissions narrowed to 0700); a link, a non-directory or a directory of another user
  // is refused. Temporary files left by an interrupted write are removed.
  static base::Result<std::unique_ptr<Spool>> Open(const std::string& work_dir, SpoolLimits limits,
                                                   base::Clock& clock = base::SystemClock());

  const std::string& dir() const { return dir_; }
  // The outbox the sender's files must lie in: w/outbox for the agent, w/outbox/<plugin id> for
  // a plugin. Fails for a sender that is not a valid plugin and instance identifier.
  base::Result<std::string> OutboxOf(const KeptUpload& u) const;

  // Stores the upload (written atomically, 0600), then enforces the size bound.
  base::Status Keep(const KeptUpload& u);
  // The kept uploads, oldest first, after those past the age bound were dropped.
  std::vector<KeptUpload> Pending();
  // Forgets an upload that was sent or refused for good (its file is the caller's business).
  void Forget(int64_t sluice_id);
  // Drops an upload with the reason logged: its record goes, and its file too when it is still
  // a regular file in the sender's outbox.
  void Drop(const KeptUpload& u, std::string_view reason);

 private:
  Spool(std::string dir, std::string work_dir, SpoolLimits limits, base::Clock& clock)
      : dir_(std::move(dir)), work_dir_(std::move(work_dir)), limits_(limits), clock_(clock) {}
  std::string RecordPath(int64_t sluice_id) const;
  // Every readable record, oldest first; unreadable ones are removed with a log line.
  std::vector<KeptUpload> LoadLocked();
  void DropLocked(const KeptUpload& u, std::string_view reason);

  const std::string dir_;
  const std::string work_dir_;
  const SpoolLimits limits_;
  base::Clock& clock_;
  std::mutex mu_;  // one writer or reader of the directory at a time
};

}  // namespace orvix::sluice

#endif  // ORVIX_SLUICE_SPOOL_H_
