// The agent's self-update as both sides see it: the outcome file the update utility leaves in
// the work directory for the agent, and the writers that carry the utility's output into the
// agent log while it runs.
#ifndef ORVIX_DEPLOY_SELFUPDATE_H_
#define ORVIX_DEPLOY_SELFUPDATE_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "core/command.h"

namespace orvix::deploy {

inline constexpr char kUpdateInfoFileName[] = "target-version.txt";
inline constexpr mode_t kUpdateInfoMode = 0660;

// The outcome of one update run.
struct UpdateInfo {
  std::string TargetVersion;  // canonical; empty when no version was reached
  std::string Message;        // empty on success
  int DeploymentStatus = 0;   // 1 success, 5 failure
  bool operator==(const UpdateInfo&) const = default;
};

// W/target-version.txt.
std::string UpdateInfoPath(const std::string& work_dir);

std::string EncodeUpdateInfo(const UpdateInfo& info);
base::Result<UpdateInfo> DecodeUpdateInfo(std::string_view text);
// Reads and decodes the outcome file; a missing file is an error for which base::IsNotExist
// holds. The file is opened without following a link.
base::Result<UpdateInfo> ReadUpdateInfo(const std::string& work_dir);

// Writes the outcome file as root for the unprivileged agent: a new temporary file in W (never
// through a link an agent-writable directory may hold), mode 0660, given to `owner` when
// known, then renamed over the old one. Returns what failed; the ownership failure comes last
// so the file is in place even when it cannot be given away.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};
base::Status WriteUpdateInfo(const std::string& work_dir, const UpdateInfo& info,
                             std::optional<FileOwner> owner);
// The same in the work directory open as `dirfd`.
base::Status WriteUpdateInfoAt(int dirfd, const UpdateInfo& info, std::optional<FileOwner> owner);

// The utility's standard output and standard error, line by line into the agent log at info
// level (fields `src` and `cmd`), until the agent closes them at shutdown; lines after that are
// dropped. Copies share the same state, so handlers given to a running process see the close.
class AutoUpdateLog {
 public:
  AutoUpdateLog();
  core::LineHandler Stdout(const std::string& cmd) const;
  core::LineHandler Stderr(const std::string& cmd) const;
  void CloseStdout();
  void CloseStderr();

 private:
  struct State {
    std::atomic<bool> stdout_closed{false};
    std::atomic<bool> stderr_closed{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvix::deploy

#endif  // ORVIX_DEPLOY_SELFUPDATE_H_
