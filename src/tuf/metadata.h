// Repository metadata documents: the signed envelope and the four role types, parsed and
// checked for shape (types, required fields, "_type", spec version major 1, positive versions,
// RFC 3339 UTC expiry). Signatures are checked by VerifyThreshold; the trust rules between
// documents live in TrustedSet.
#ifndef ORVIX_TUF_METADATA_H_
#define ORVIX_TUF_METADATA_H_

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "tuf/keys.h"

namespace orvix::tuf {

inline constexpr char kRoot[] = "root";
inline constexpr char kTimestamp[] = "timestamp";
inline constexpr char kSnapshot[] = "snapshot";
inline constexpr char kTargets[] = "targets";

// Algorithm ("sha256", "sha512", ...) -> hexadecimal digest.
using Hashes = std::map<std::string, std::string>;

struct Signature {
  std::string keyid;
  std::string sig;  // hexadecimal
};

// {"signed": ..., "signatures": [...]} with the canonical bytes the signatures cover.
struct Envelope {
  nlohmann::json signed_json;
  std::string canonical;
  std::vector<Signature> signatures;
};

struct RoleKeys {
  std::vector<std::string> keyids;
  int64_t threshold = 1;
};

// Fields every role document has.
struct Common {
  std::string type;
  std::string spec_version;
  int64_t version = 0;
  base::SysTime expires;

  // Expired when the reference time has reached the expiry.
  bool IsExpired(base::SysTime reference) const { return reference >= expires; }
};

struct Root : Common {
  bool consistent_snapshot = false;
  std::map<std::string, Key> keys;
  std::map<std::string, RoleKeys> roles;  // exactly root, timestamp, snapshot, targets
};

// An entry of the "meta" map of timestamp and snapshot.
struct MetaFile {
  int64_t version = 0;
  std::optional<uint64_t> length;
  Hashes hashes;
};

struct Timestamp : Common {
  MetaFile snapshot_meta;  // meta["snapshot.json"]
};

struct Snapshot : Common {
  std::map<std::string, MetaFile> meta;  // "targets.json", "<delegated>.json"
};

struct TargetFile {
  std::string name;  // the target path
  uint64_t length = 0;
  Hashes hashes;
  nlohmann::json custom;  // null when absent
};

struct DelegatedRole {
  std::string name;
  RoleKeys keys;
  bool terminating = false;
  // Exactly one of these is set.
  std::optional<std::vector<std::string>> paths;
  std::optional<std::vector<std::string>> path_hash_prefixes;

  // Whether this role is trusted for the target path: a "paths" pattern matches it (shell-style
  // per path segment: "*" never crosses "/", the segment counts must agree), or the SHA-256 of
  // the path starts with one of the hash prefixes.
  bool IsDelegatedPath(std::string_view target) const;
};

struct Delegations {
  std::map<std::string, Key> keys;
  std::vector<DelegatedRole> roles;  // in priority order
};

struct Targets : Common {
  std::map<std::string, TargetFile> targets;
  std::optional<Delegations> delegations;
};

// The metadata file of a role parsed into its envelope and typed content.
template <typename T>
struct Metadata {
  Envelope envelope;
  T signed_;
};

// Refuses a signature list that names one key ID twice.
base::Result<Envelope> ParseEnvelope(std::string_view bytes);
base::Result<Root> ParseRoot(const nlohmann::json& signed_json);
base::Result<Timestamp> ParseTimestamp(const nlohmann::json& signed_json);
base::Result<Snapshot> ParseSnapshot(const nlohmann::json& signed_json);
base::Result<Targets> ParseTargets(const nlohmann::json& signed_json);

// Whole files: "parse <role> metadata: <cause>" on failure.
base::Result<Metadata<Root>> ParseRootMetadata(std::string_view bytes);
base::Result<Metadata<Timestamp>> ParseTimestampMetadata(std::string_view bytes);
base::Result<Metadata<Snapshot>> ParseSnapshotMetadata(std::string_view bytes);
base::Result<Metadata<Targets>> ParseTargetsMetadata(std::string_view bytes);

// Counts the distinct keys (Key::Identity) with a valid signature among the role's authorised
// key IDs (looked up in `keys`): a key listed under several IDs counts once. Fails with
// "<role>: signature threshold not met (n of m)" below the threshold.
base::Status VerifyThreshold(const Envelope& envelope, const std::map<std::string, Key>& keys,
                             const RoleKeys& role, std::string_view role_name);

// "2030-01-02T03:04:05Z" and back.
base::Result<base::SysTime> ParseExpires(std::string_view text);
std::string FormatExpires(base::SysTime t);

// Shell-style match of one pattern against one name ("*", "?", "[...]"; "*" and "?" never
// match "/").
bool MatchPathPattern(std::string_view pattern, std::string_view path);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_METADATA_H_
