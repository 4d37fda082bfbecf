/*
 * Holds the metadata trusted so far and admits each new document only after checking it against
 * what is already trusted. Create takes the root, and UpdateRoot takes later rotations.
 * UpdateTimestamp needs that root, a fetched snapshot needs a trusted timestamp, and targets need
 * a current snapshot; a delegated role also needs its parent path loaded. Each step checks the
 * threshold signatures, the length and hashes the referrer recorded, version rules and expiry at
 * the reference time fixed at creation. Rotated keys or a newly taken snapshot drop the documents
 * that depend on them.
 */
#include "tuf/trusted_set.h"

#include <set>

#include "base/strings.h"

namespace orvix::tuf {
namespace {

// A document's bytes against the length and hashes its referrer recorded.
base::Status CheckMetaFile(std::string_view bytes, const MetaFile& meta, std::string_view name) {
  // Only an excess fails: with a recorded length of 1000, a 1001-byte document is refused, while a
  // 900-byte one goes on to the hash check.
  if (meta.length && bytes.size() > *meta.length) {
    return base::Error(
        base::Sprintf("%s: length %d exceeds the recorded %d", name, bytes.size(), *meta.length));
  }
  // With no recorded hashes, only the length bounds the bytes.
  if (!meta.hashes.empty()) {
    if (auto s = VerifyHashes(bytes, meta.hashes); !s) return s.error().Wrap(name);
  }
  return base::OkStatus();
}

base::Status CheckExpiry(const Common& c, std::string_view role, base::SysTime reference) {
  // Expiry is judged at the reference time fixed at creation, not the live clock, so every check
  // in one set agrees.
  if (c.IsExpired(reference)) {
    return base::Error(base::Sprintf("%s metadata expired at %s", role, FormatExpires(c.expires)));
  }
  return base::OkStatus();
}

// The keys a root gives a role, by identity; a key that can never verify is kept by its
// metadata text, so that replacing it still counts as a change.
std::set<std::string> RoleSigners(const Root& root, const char* role) {
  std::set<std::string> out;
  for (const auto& id : root.roles.at(role).keyids) {
    auto key = root.keys.find(id);
    // A key ID that the root lists but does not define adds nothing to the set.
    if (key == root.keys.end()) continue;
    auto identity = key->second.Identity();
    // The "key:" and "raw:" prefixes keep an identity and a raw JSON dump from ever comparing
    // equal.
    out.insert(identity ? "key:" + *identity : "raw:" + key->second.raw.dump());
  }
  return out;
}

}  // namespace

std::string MetaName(std::string_view role) { return std::string(role) + ".json"; }

bool SameRoleKeys(const Root& a, const Root& b, const char* role) {
  // The sets ignore key ID order and the IDs themselves, so the same keys listed under new IDs
  // count as unchanged.
  return RoleSigners(a, role) == RoleSigners(b, role);
}

base::Result<TrustedSet> TrustedSet::Create(std::string_view root_bytes, base::SysTime reference) {
  TrustedSet set;
  set.reference_ = reference;
  // Expiry is not checked here; CheckRootExpiry does that once rotation has had a chance to
  // replace this root.
  ORVIX_ASSIGN_OR_RETURN(set.root_, ParseRootMetadata(root_bytes));
  const Root& r = set.root_.signed_;
  ORVIX_RETURN_IF_ERROR_CTX(VerifyThreshold(set.root_.envelope, r.keys, r.roles.at(kRoot), kRoot),
                            "trusted root metadata");
  set.root_bytes_ = std::string(root_bytes);
  return set;
}

base::Status TrustedSet::UpdateRoot(std::string_view bytes) {
  ORVIX_ASSIGN_OR_RETURN(auto next, ParseRootMetadata(bytes));
  const Root& old = root_.signed_;
  const Root& nr = next.signed_;
  // The old root's keys chain trust to the new root, and its own keys show it stands on its own
  // terms, for example when it changes the root key set or threshold.
  ORVIX_RETURN_IF_ERROR_CTX(
      VerifyThreshold(next.envelope, old.keys, old.roles.at(kRoot), kRoot),
      base::Sprintf("root version %d: by the trusted root's keys", nr.version));
  ORVIX_RETURN_IF_ERROR_CTX(VerifyThreshold(next.envelope, nr.keys, nr.roles.at(kRoot), kRoot),
                            base::Sprintf("root version %d: by its own keys", nr.version));
  // Versions step by one: trusted root 5 accepts only 6, and a correctly signed 7 still fails.
  if (nr.version != old.version + 1) {
    return base::Error(
        base::Sprintf("root version mismatch: expected %d, got %d", old.version + 1, nr.version));
  }
  // Fast-forward recovery: documents signed by rotated keys lose their rollback protection.
  if (!SameRoleKeys(old, nr, kTimestamp) || !SameRoleKeys(old, nr, kSnapshot)) {
    // Timestamp and snapshot are dropped together, so no snapshot stays trusted without the
    // timestamp that bound it.
    timestamp_.reset();
    snapshot_.reset();
    snapshot_is_local_ = false;
  }
  // Every loaded targets role is dropped, delegated ones included, as all of them were reached
  // through the old top-level targets keys.
  if (!SameRoleKeys(old, nr, kTargets)) targets_.clear();
  // Assigned only after every check, so any failure above leaves the trusted root untouched.
  root_ = std::move(next);
  root_bytes_ = std::string(bytes);
  return base::OkStatus();
}

base::Status TrustedSet::CheckRootExpiry() const {
  return CheckExpiry(root_.signed_, kRoot, reference_);
}

base::Status TrustedSet::UpdateTimestamp(std::string_view bytes, bool local) {
  // Cleared first so that a failed call never reports a stale "unchanged".
  timestamp_unchanged_ = false;
  ORVIX_ASSIGN_OR_RETURN(auto next, ParseTimestampMetadata(bytes));
  const Root& r = root_.signed_;
  // The signature is verified before any version comparison, so an unsigned document cannot cause
  // rollback errors or replace anything.
  ORVIX_RETURN_IF_ERROR(VerifyThreshold(next.envelope, r.keys, r.roles.at(kTimestamp), kTimestamp));
  const Timestamp& nt = next.signed_;
  if (timestamp_) {
    const Timestamp& old = timestamp_->signed_;
    if (nt.version < old.version) {
      return base::Error(
          base::Sprintf("timestamp rollback: version %d is lower than the trusted version %d",
                        nt.version, old.version));
    }
    // With an equal version the trusted document is kept, not the new bytes; a fetched offer still
    // fails if that kept timestamp has expired, for example stored version 7 served again as 7
    // after its expiry.
    if (nt.version == old.version) {
      timestamp_unchanged_ = true;
      return local ? base::OkStatus() : CheckExpiry(old, kTimestamp, reference_);
    }
    // Within a newer timestamp, the listed snapshot version may stay the same but never drop.
    if (nt.snapshot_meta.version < old.snapshot_meta.version) {
      return base::Error(base::Sprintf(
          "snapshot rollback: timestamp lists snapshot version %d, lower than the trusted %d",
          nt.snapshot_meta.version, old.snapshot_meta.version));
    }
  }
  // Local copies skip expiry, so an expired timestamp from an earlier session can still serve as
  // the rollback floor.
  if (!local) ORVIX_RETURN_IF_ERROR(CheckExpiry(nt, kTimestamp, reference_));
  timestamp_ = std::move(next);
  return base::OkStatus();
}

base::Status TrustedSet::UpdateSnapshot(std::string_view bytes, bool local) {
  const Root& r = root_.signed_;
  if (local) {
    ORVIX_ASSIGN_OR_RETURN(auto prev, ParseSnapshotMetadata(bytes));
    ORVIX_RETURN_IF_ERROR(VerifyThreshold(prev.envelope, r.keys, r.roles.at(kSnapshot), kSnapshot));
    // Still the snapshot the timestamp names: no need to fetch it again.
    const bool current = timestamp_ &&
                         prev.signed_.version == timestamp_->signed_.snapshot_meta.version &&
                         CheckMetaFile(bytes, timestamp_->signed_.snapshot_meta, "snapshot") &&
                         !prev.signed_.IsExpired(reference_);
    // A local snapshot replaces any trusted one even when it is not current; it then serves only
    // as the reference for the fetched snapshot's rollback checks.
    snapshot_ = std::move(prev);
    // Example: the timestamp lists snapshot version 12 and the stored copy is 11, so current is
    // false, snapshot() returns nullptr and the caller must fetch.
    snapshot_is_local_ = !current;
    // Targets were trusted under the previous snapshot's listing, so they are dropped here as in
    // the fetched case.
    targets_.clear();
    return base::OkStatus();
  }
  // A fetched snapshot is bound by the timestamp's recorded version, length and hashes, so it
  // cannot be checked without one.
  if (!timestamp_) return base::Error("snapshot: no trusted timestamp");
  const MetaFile& meta = timestamp_->signed_.snapshot_meta;
  // Length and hashes are checked on the raw bytes before any parsing.
  ORVIX_RETURN_IF_ERROR(CheckMetaFile(bytes, meta, "snapshot"));
  ORVIX_ASSIGN_OR_RETURN(auto next, ParseSnapshotMetadata(bytes));
  ORVIX_RETURN_IF_ERROR(VerifyThreshold(next.envelope, r.keys, r.roles.at(kSnapshot), kSnapshot));
  const Snapshot& ns = next.signed_;
  if (ns.version != meta.version) {
    return base::Error(base::Sprintf("snapshot version mismatch: timestamp lists %d, got %d",
                                     meta.version, ns.version));
  }
  if (snapshot_) {
    // Every file the previous snapshot listed must stay listed, with no lower version; new entries
    // are allowed.
    for (const auto& [name, old] : snapshot_->signed_.meta) {
      auto it = ns.meta.find(name);
      if (it == ns.meta.end()) {
        return base::Error(base::Sprintf("snapshot rollback: %s is no longer listed", name));
      }
      if (it->second.version < old.version) {
        return base::Error(
            base::Sprintf("snapshot rollback: %s version %d is lower than the trusted version %d",
                          name, it->second.version, old.version));
      }
    }
  }
  ORVIX_RETURN_IF_ERROR(CheckExpiry(ns, kSnapshot, reference_));
  snapshot_ = std::move(next);
  // A fetched snapshot ends the local-only state, so snapshot() returns it from now on.
  snapshot_is_local_ = false;
  targets_.clear();
  return base::OkStatus();
}

base::Status TrustedSet::UpdateTargets(std::string_view bytes) {
  return UpdateDelegatedTargets(bytes, {kTargets});
}

base::Status TrustedSet::UpdateDelegatedTargets(std::string_view bytes, const RolePath& path) {
  // Every path starts at the top-level role; {"targets"} on its own names that role.
  if (path.empty() || path.front() != kTargets) return base::Error("invalid role path");
  const std::string& role = path.back();
  // snapshot() is nullptr while only a stale local snapshot is held, so no targets role is
  // admitted then.
  if (snapshot() == nullptr) return base::Error(role + ": no trusted snapshot");
  const std::map<std::string, Key>* keys = nullptr;
  RoleKeys role_keys;
  // Top-level targets take their keys and threshold from the root; a delegated role takes them
  // from its parent's delegations.
  if (path.size() == 1) {
    keys = &root_.signed_.keys;
    role_keys = root_.signed_.roles.at(kTargets);
  } else {
    const std::string& parent = path[path.size() - 2];
    // The parent is looked up by its own full path: for {targets, a, b} it is {targets, a}.
    const Targets* p = targets(RolePath(path.begin(), path.end() - 1));
    if (p == nullptr) return base::Error(base::Sprintf("%s: parent %s not loaded", role, parent));
    if (!p->delegations)
      return base::Error(base::Sprintf("%s: %s delegates nothing", role, parent));
    bool found = false;
    // The first delegation whose name matches supplies the keys and threshold.
    for (const auto& d : p->delegations->roles) {
      if (d.name == role) {
        role_keys = d.keys;
        found = true;
        break;
      }
    }
    if (!found) return base::Error(base::Sprintf("%s: not delegated by %s", role, parent));
    keys = &p->delegations->keys;
  }
  // The snapshot lists roles by file name, so role "a" is looked up as "a.json".
  auto meta_it = snapshot()->meta.find(MetaName(role));
  if (meta_it == snapshot()->meta.end()) {
    return base::Error(base::Sprintf("%s: not listed in snapshot", role));
  }
  const MetaFile& meta = meta_it->second;
  ORVIX_RETURN_IF_ERROR(CheckMetaFile(bytes, meta, role));
  auto next = ParseTargetsMetadata(bytes);
  if (!next) return next.error().Wrap(role);
  ORVIX_RETURN_IF_ERROR(VerifyThreshold(next->envelope, *keys, role_keys, role));
  if (next->signed_.version != meta.version) {
    return base::Error(base::Sprintf("%s version mismatch: snapshot lists %d, got %d", role,
                                     meta.version, next->signed_.version));
  }
  ORVIX_RETURN_IF_ERROR(CheckExpiry(next->signed_, role, reference_));
  // Keyed by the whole path, so one role reached through two delegators is held twice, each copy
  // verified with its own delegator's keys.
  targets_.insert_or_assign(path, std::move(next).value());
  return base::OkStatus();
}

const Targets* TrustedSet::targets(const RolePath& path) const {
  auto it = targets_.find(path);
  return it == targets_.end() ? nullptr : &it->second.signed_;
}

}  // namespace orvix::tuf
