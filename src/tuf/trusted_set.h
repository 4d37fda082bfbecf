// The chain of trust between metadata documents, without any I/O: each Update* call takes the
// bytes of one document, checks it against what is already trusted (signatures, versions,
// hashes and lengths, expiry at the reference time fixed when the set is created) and only
// then makes it trusted. A failed call leaves the set as it was.
#ifndef ORVIX_TUF_TRUSTED_SET_H_
#define ORVIX_TUF_TRUSTED_SET_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "tuf/metadata.h"

namespace orvix::tuf {

// The roles on the way to a targets role: "targets" first, then each delegated role in turn, the
// role itself last. A delegated role is trusted per path, as each delegator names its own keys
// and threshold for it.
using RolePath = std::vector<std::string>;

class TrustedSet {
 public:
  // Starts from the locally trusted root, which must meet its own root threshold. Its expiry is
  // checked after rotation (CheckRootExpiry), as a newer root may replace it.
  static base::Result<TrustedSet> Create(std::string_view root_bytes, base::SysTime reference);

  // Takes root version N+1: signed by a threshold of the current root's root keys and of its
  // own root keys, with version exactly N+1. Any trusted timestamp, snapshot and targets are
  // forgotten when the new root changes who signs them.
  base::Status UpdateRoot(std::string_view bytes);
  // "root metadata expired" once rotation is over.
  base::Status CheckRootExpiry() const;

  // local: bytes kept from an earlier session, trusted for rollback checks even when expired.
  // An equal version keeps the trusted document (returns success, nothing changes).
  base::Status UpdateTimestamp(std::string_view bytes, bool local = false);
  // local: an earlier session's snapshot (signature checked). It is trusted as it is when the
  // trusted timestamp still names it (version, and length and hashes where recorded) and it has
  // not expired; otherwise it only serves as the reference for rollback checks, and snapshot()
  // stays nullptr until a fetched one is taken.
  base::Status UpdateSnapshot(std::string_view bytes, bool local = false);
  base::Status UpdateTargets(std::string_view bytes);
  // A delegated targets role at the end of `path`, trusted by the delegation of the role before
  // it on that path (which must be loaded).
  base::Status UpdateDelegatedTargets(std::string_view bytes, const RolePath& path);

  const Root& root() const { return root_.signed_; }
  const std::string& root_bytes() const { return root_bytes_; }
  const Timestamp* timestamp() const { return timestamp_ ? &timestamp_->signed_ : nullptr; }
  const Snapshot* snapshot() const {
    return snapshot_ && !snapshot_is_local_ ? &snapshot_->signed_ : nullptr;
  }
  // The top-level "targets" ({"targets"}) or a delegated role already loaded through exactly
  // this path; nullptr otherwise.
  const Targets* targets(const RolePath& path) const;
  // Whether the timestamp version just offered equalled the trusted one (nothing new).
  bool timestamp_unchanged() const { return timestamp_unchanged_; }

  base::SysTime reference_time() const { return reference_; }

 private:
  TrustedSet() = default;

  base::SysTime reference_;
  Metadata<Root> root_;
  std::string root_bytes_;
  std::optional<Metadata<Timestamp>> timestamp_;
  std::optional<Metadata<Snapshot>> snapshot_;
  bool snapshot_is_local_ = false;
  bool timestamp_unchanged_ = false;
  std::map<RolePath, Metadata<Targets>> targets_;
};

// The meta key a role's metadata file has in snapshot: "<role>.json".
std::string MetaName(std::string_view role);

// Whether two roots give a top-level role the same keys (compared by key material, not ID).
bool SameRoleKeys(const Root& a, const Root& b, const char* role);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_TRUSTED_SET_H_
