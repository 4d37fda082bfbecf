// The local cloud's signed repository: `orvix-devcloud tuf publish` turns a folder of manifests
// and packages into a repository directory that the devcloud then serves.
#ifndef ORVIX_TOOLS_DEVCLOUD_TUF_PUBLISH_H_
#define ORVIX_TOOLS_DEVCLOUD_TUF_PUBLISH_H_

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace orvix::devcloud {

struct PublishOptions {
  // Every regular file below it becomes a target named by its path relative to it
  // ("acme.plugin/1.0.0/manifest.yaml").
  std::string in;
  // The repository directory: metadata at its top, targets under "targets/".
  std::string out;
  // The signing keys ("<role>.key.json") and the repository's first root ("root.json"), both
  // created on first use. The root is what agents trust, so later publications keep it.
  std::string keys;
  // Lifetime of the timestamp, snapshot and targets documents.
  base::Duration expires = std::chrono::hours(24 * 365);
  bool consistent_snapshot = true;
};

// Publishes `in` into `out`. Timestamp, snapshot and targets get versions one above those
// already in `out`, so clients that followed an earlier publication accept the new one.
base::Status PublishRepository(const PublishOptions& options,
                               const base::Clock& clock = base::SystemClock());

// The `tuf` subcommand's arguments (after "tuf"); prints to stderr, returns the exit code.
int RunTUFCommand(const std::vector<std::string>& args);

}  // namespace orvix::devcloud

#endif  // ORVIX_TOOLS_DEVCLOUD_TUF_PUBLISH_H_
