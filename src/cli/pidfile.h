// The agent's guard against a second running instance: a pid file naming the running agent.
//
// The guard rests on the pid recorded in the file, not on a lock held for the life of the
// process: the advisory lock is taken only while the file is checked and rewritten, so that two
// agents started at the same moment cannot both pass.
#ifndef ORVIX_CLI_PIDFILE_H_
#define ORVIX_CLI_PIDFILE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/status.h"
#include "core/fd.h"

namespace orvix::cli {

inline constexpr std::string_view kDefaultPidFile = "/var/run/quorvane/orvixclient/orvixclient.pid";
// A boolean; true lets several agents run at once (no pid file is used).
inline constexpr std::string_view kAllowMultipleInstancesEnv =
    "ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES";

// Whether ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES allows several instances: false when unset;
// a value that is not a boolean (ParseBool of flags.h; the empty text is none) fails with
// "failed to parse env variable: %w".
base::Result<bool> AllowMultipleInstances(const base::EnvLookup& lookup = base::LookupEnv);

// The pid file while the agent runs.
class InstanceSentinel {
 public:
  // Opens the file for reading and writing, creating it with permissions 0660 when absent. Its
  // directory is not created: a missing one fails with "open <path>: <cause>".
  static base::Result<InstanceSentinel> Open(std::string path);

  InstanceSentinel(InstanceSentinel&&) = default;
  InstanceSentinel& operator=(InstanceSentinel&&) = default;

  const std::string& path() const { return path_; }

  // Under an exclusive advisory lock (waiting for it): a non-empty file must hold a bare decimal
  // pid (anything else, even a trailing line break, fails with the parse error); if that
  // process exists, fails with "other instance of the Orvix Client is running with pid %d".
  // Otherwise the file is rewritten with the own pid, without a line break. The lock is released
  // before returning whatever the outcome ("Could not remove lock from %s pid file" is logged
  // when that fails).
  base::Status Lock();
  // Closes and deletes the pid file; a failure is logged as "Could not release resources
  // responsible for maintaining only one instance of the Orvix Client".
  void Unlock();

 private:
  InstanceSentinel(std::string path, core::UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  // The part of Lock done while the advisory lock is held.
  base::Status CheckAndWrite();

  std::string path_;
  core::UniqueFd fd_;
};

}  // namespace orvix::cli

#endif  // ORVIX_CLI_PIDFILE_H_
