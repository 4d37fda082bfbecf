// "update": installs the newest published agent with its signed manifest, as root, and leaves
// the outcome for the agent in the work directory.
//
// The work directory and the configuration belong to the agent's user, who starts this
// command: the configuration is read with that user's rights, and the manifest's steps run on
// files in a fresh directory only root can reach, never on files in the work directory. Before
// anything is installed the programs beside the utility are copied aside; a failed update puts
// them back and restarts the agent's service, so a step failing half-way leaves the old agent
// running rather than a broken one.
#ifndef ORVIXCLIENT_UTIL_UPDATE_H_
#define ORVIXCLIENT_UTIL_UPDATE_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "semver/semver.h"

namespace orvix::utilcmd {

inline constexpr char kAgentUser[] = "qvagent";
inline constexpr char kRollbackDirName[] = ".rollback";
// Set by systemd-run-update for the update in its unit: the user whose configuration it reads.
// Honoured only when the real user is root.
inline constexpr char kUpdateCallerEnv[] = "ORVIX_UPDATE_CALLER_UID";

struct UpdateOptions {
  std::string config_file;
  std::string dynamic_config;
  std::string local_config;
  std::string work_dir;
  std::string log_dir;
  // Whose rights the configuration is read with when a root caller (the transient unit of
  // "systemd-run-update") passes them on; otherwise the real user's.
  std::optional<uid_t> caller_uid;
};

// The whole command; the outcome file is written whatever happens once the work directory is
// known. "work-dir flag cannot be empty" otherwise.
base::Status RunUpdate(const UpdateOptions& options);

// The update outlives whoever started it: the agent reading its output is restarted on the
// way, and an operator's terminal may close. A closed pipe then fails the write and a hang-up
// is ignored, instead of either ending the process half-way through the manifest's steps
// (termination and interrupt still cancel the update at its next check). Programs the update
// starts get the default handling back.
void OutliveTheCaller();

// Writes W/target-version.txt for the agent: status 1 without an error, else 5 with the error's
// text; owned by the agent's user and group. Failures are logged.
void SaveErrorToFile(const std::string& work_dir, const base::Status& err,
                     const std::optional<semver::Version>& target);

// The programs of a directory kept aside (bytes, mode, owner, set-user-ID) in a root-owned 0700
// subdirectory, to be put back when an update fails.
class ProgramRollback {
 public:
  // Copies every regular executable file of `dir` (which must be root's and writable by no one
  // else) into `dir`/.rollback, replacing what an earlier run left there.
  static base::Result<ProgramRollback> Save(const std::string& dir);
  // Whether any program differs from its copy (bytes, mode, owner) or is gone.
  bool Changed() const;
  // Renames the copies back over the programs and removes the copy directory.
  base::Status Restore();
  // Removes the copies.
  base::Status Discard();
  const std::vector<std::string>& programs() const { return programs_; }

 private:
  ProgramRollback(std::string dir, std::vector<std::string> programs)
      : dir_(std::move(dir)), programs_(std::move(programs)) {}
  std::string dir_;
  std::vector<std::string> programs_;
};

// Restarts the agent's service: over the system bus where systemd manages the host, else
// with the init script.
base::Status RestartClientService();

}  // namespace orvix::utilcmd

#endif  // ORVIXCLIENT_UTIL_UPDATE_H_
