// The repository client: refreshes metadata from a repository over HTTP along the chain of
// trust (root rotation, timestamp, snapshot, targets), looks targets up through delegations and
// downloads them with length and hash checks.
//
//   tuf::MemoryStore store(root_json);
//   auto updater = tuf::Updater::Create({.metadata_base_url = base,
//                                        .targets_base_url = base + "/targets",
//                                        .client = http_client, .store = &store});
//   if (!updater) ...;                       // e.g. a base URL not beginning with "http"
//   ORVIX_RETURN_IF_ERROR((*updater)->Refresh(ctx));
//   auto info = (*updater)->GetTargetInfo(ctx, "comp/1.0.0/manifest.yaml");
//   if (info && *info) auto bytes = (*updater)->DownloadTarget(ctx, **info);
//
// What an earlier session stored is used again while the repository's newer documents still
// name it (snapshot and targets roles), so a refresh of an unchanged repository fetches only
// the next root's name and the timestamp.
//
// Metadata files lie directly under the metadata base URL ("N.root.json", "timestamp.json",
// "[V.]snapshot.json", "[V.]targets.json", "[V.]<delegated>.json"; the versioned names when
// root sets consistent_snapshot); targets under the targets base URL, as
// "<dir>/<sha256>.<basename>" with consistent snapshots. An Updater is used by one task at a
// time.
#ifndef ORVIX_TUF_UPDATER_H_
#define ORVIX_TUF_UPDATER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "http/client.h"
#include "tuf/metadata.h"
#include "tuf/store.h"
#include "tuf/trusted_set.h"

namespace orvix::tuf {

struct Limits {
  // Download caps for metadata whose length no trusted document records; longer answers are
  // cut off and refused.
  uint64_t root_max_length = 512 * 1024;
  uint64_t timestamp_max_length = 16 * 1024;
  uint64_t snapshot_max_length = 2 * 1024 * 1024;
  uint64_t targets_max_length = 2 * 1024 * 1024;
  int max_root_rotations = 1000;
  // Delegated roles visited per target lookup.
  int max_delegations = 32;
  // Stall detection for metadata and targets. There is no overall time-out (a large package on
  // a slow line must still arrive), but connecting must succeed within connect_timeout and a
  // transfer moving under low_speed_limit bytes per second over a low_speed_window fails.
  base::Duration connect_timeout = std::chrono::seconds(30);
  uint64_t low_speed_limit = 1024;
  base::Duration low_speed_window = std::chrono::seconds(30);
};

struct UpdaterOptions {
  // Must begin with "http"; a trailing "/" is dropped.
  std::string metadata_base_url;
  // Empty: metadata_base_url + "/targets".
  std::string targets_base_url;
  // Required. Requests follow redirects (to http and https addresses, a bounded number): what
  // arrives is verified wherever it came from.
  http::Client* client = nullptr;
  // Expiry is judged against Now() taken once at the start of each refresh. nullptr: the
  // system clock.
  const base::Clock* clock = nullptr;
  // Must hold the trusted "root"; receives newer roots and the other roles' documents.
  MetadataStore* store = nullptr;
  Limits limits;
};

class Updater {
 public:
  // Fails with "invalid base URL ..." for a URL not beginning with "http", and when the store
  // holds no usable root.
  static base::Result<std::unique_ptr<Updater>> Create(UpdaterOptions options);

  // Brings root, timestamp, snapshot and top-level targets up to date and verified. Any
  // failure leaves the updater unusable for lookups until a refresh succeeds.
  base::Status Refresh(const base::Context& ctx);

  // The target's signed description, or nullopt when no trusted role lists it. Walks the
  // delegations depth-first in priority order (loading delegated roles as needed); a
  // terminating delegation that matches ends the search. A role is trusted per delegation path:
  // reached through another delegator, it is verified again against that delegator's keys.
  base::Result<std::optional<TargetFile>> GetTargetInfo(const base::Context& ctx,
                                                        std::string_view name);
  // Target names of the top-level targets role (empty before a refresh).
  std::vector<std::string> TargetNames() const;

  // Downloads a target found by GetTargetInfo, refusing it as soon as it grows beyond the
  // signed length, and checking length and every supported hash at the end.
  base::Result<std::string> DownloadTarget(const base::Context& ctx, const TargetFile& target);
  // The same, streamed to `sink` piece by piece. The sink sees unverified bytes: the content is
  // trusted only when this returns success.
  base::Status DownloadTargetToSink(const base::Context& ctx, const TargetFile& target,
                                    const std::function<base::Status(std::string_view)>& sink);
  // The same, written to an open file descriptor from its current offset. On failure the file
  // is truncated back to that offset when it is seekable (so a regular file holds nothing of the
  // refused content); removing the file is the caller's choice.
  base::Status DownloadTargetTo(const base::Context& ctx, const TargetFile& target, int fd);
  // Creates or truncates `path` (mode 0644); removes it again on failure.
  base::Status DownloadTargetToFile(const base::Context& ctx, const TargetFile& target,
                                    const std::string& path);

  // The URL a target is fetched from. Refuses a target path with an empty, "." or ".." segment
  // ("invalid target path ..."), which could point outside the targets directory.
  base::Result<std::string> TargetURL(const TargetFile& target) const;
  // The verified documents; nullptr before the first successful refresh.
  const TrustedSet* trusted() const { return ready_ ? &*trusted_ : nullptr; }

 private:
  explicit Updater(UpdaterOptions options) : opts_(std::move(options)) {}

  base::Result<std::optional<std::string>> Fetch(const base::Context& ctx, const std::string& name,
                                                 uint64_t limit, bool missing_ok);
  base::Status UpdateRoot(const base::Context& ctx);
  base::Status UpdateTimestamp(const base::Context& ctx);
  base::Status UpdateSnapshot(const base::Context& ctx);
  // Loads the targets role at the end of `path`: the stored copy when it is still the one the
  // snapshot names, else a fetched one.
  base::Status UpdateTargets(const base::Context& ctx, const RolePath& path);
  http::Request NewRequest(std::string url, uint64_t max_body_size) const;

  UpdaterOptions opts_;
  std::optional<TrustedSet> trusted_;
  bool ready_ = false;
};

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_UPDATER_H_
