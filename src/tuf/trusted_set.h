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

#include "base/clock.h"
#include "base/status.h"
#include "tuf/metadata.h"

namespace orvix::tuf {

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
  // local: an earlier session's snapshot, taken only as the reference for rollback checks
  // (signature check only).
  base::Status UpdateSnapshot(std::string_view bytes, bool local = false);
  base::Status UpdateTargets(std::string_view bytes);
  // A delegated targets role, trusted by its parent's delegation.
  base::Status UpdateDelegatedTargets(std::string_view bytes, const std::string& role,
                                      const std::string& parent);

  const Root& root() const { return root_.signed_; }
  const std::string& root_bytes() const { return root_bytes_; }
  const Timestamp* timestamp() const { return timestamp_ ? &timestamp_->signed_ : nullptr; }
  const Snapshot* snapshot() const {
    return snapshot_ && !snapshot_is_local_ ? &snapshot_->signed_ : nullptr;
  }
  // The top-level "targets" or a delegated role already loaded; nullptr otherwise.
  const Targets* targets(const std::string& role) const;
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
  std::map<std::string, Metadata<Targets>> targets_;
};

// The meta key a role's metadata file has in snapshot: "<role>.json".
std::string MetaName(std::string_view role);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_TRUSTED_SET_H_
