// Publishing side of a repository: signing keys, signed metadata and a complete repository
// directory. Used by tests (which tamper with the pieces before writing them) and by the local
// cloud's publishing command.
//
//   auto repo = tuf::RepositoryBuilder::Create(clock.Now());      // one ed25519 key per role
//   repo->AddTarget("comp/1.0.0/manifest.yaml", tuf::TargetSource::FromFile(path));
//   ORVIX_RETURN_IF_ERROR(repo->Write(dir));
//   // later: repo->role("targets").version++; ... repo->Write(dir) again
//
// Every call to Render/Write signs the current state; versions move only when the caller bumps
// them (role(name).version) or commits a new root (CommitRoot).
#ifndef ORVIX_TUF_PUBLISH_H_
#define ORVIX_TUF_PUBLISH_H_

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"

namespace orvix::tuf {

enum class KeyType { kEd25519, kRsa, kEcdsa };

// A signing key. Copies share the key material.
class PrivateKey {
 public:
  // RSA keys get `rsa_bits` bits.
  static base::Result<PrivateKey> Generate(KeyType type = KeyType::kEd25519, int rsa_bits = 3072);
  // A key file: {"keytype", "scheme", "keyid", "keyval": {"public", "private" (PKCS#8 PEM)}}.
  static base::Result<PrivateKey> FromJson(const nlohmann::json& key_file);
  static base::Result<PrivateKey> Load(const std::string& path);
  nlohmann::json ToJson() const;
  // Written atomically with mode 0600.
  base::Status Save(const std::string& path) const;

  KeyType type() const { return type_; }
  // The public key object as metadata lists it.
  const nlohmann::json& public_json() const { return public_; }
  const std::string& keyid() const { return keyid_; }
  // Hexadecimal signature over msg with the key's scheme.
  base::Result<std::string> Sign(std::string_view msg) const;

 private:
  PrivateKey() = default;
  static base::Result<PrivateKey> FromPkey(std::shared_ptr<void> pkey, KeyType type);

  std::shared_ptr<void> pkey_;  // EVP_PKEY
  KeyType type_ = KeyType::kEd25519;
  nlohmann::json public_;
  std::string keyid_;
};

// {"signed": signed_json, "signatures": [one per key]}.
base::Result<nlohmann::json> SignMetadata(const nlohmann::json& signed_json,
                                          const std::vector<PrivateKey>& keys);
// The bytes a metadata file is written with.
std::string SerializeMetadata(const nlohmann::json& envelope);

// The content of a target: a file (linked or copied when written) or bytes in memory.
struct TargetSource {
  std::string path;
  std::optional<std::string> content;
  nlohmann::json custom;  // null: no "custom" field

  static TargetSource FromFile(std::string path, nlohmann::json custom = nullptr) {
    return TargetSource{std::move(path), std::nullopt, std::move(custom)};
  }
  static TargetSource FromContent(std::string data, nlohmann::json custom = nullptr) {
    return TargetSource{"", std::move(data), std::move(custom)};
  }
};

struct RoleSetup {
  std::vector<PrivateKey> keys;  // listed in the delegating document and used to sign
  int64_t threshold = 1;
  int64_t version = 1;
  base::SysTime expires;
  // Sign with these instead of `keys` when set (for documents signed by the wrong keys).
  std::optional<std::vector<PrivateKey>> signing_keys;
};

struct DelegationSetup {
  std::string name;
  std::string parent = "targets";
  std::optional<std::vector<std::string>> paths;  // one of paths / path_hash_prefixes
  std::optional<std::vector<std::string>> path_hash_prefixes;
  bool terminating = false;
  RoleSetup role;
};

struct BuilderOptions {
  // Type of the keys generated for roles not named in `keys`.
  KeyType key_type = KeyType::kEd25519;
  // Keys of top-level roles ("root", "timestamp", "snapshot", "targets"), e.g. from LoadKeys.
  std::map<std::string, std::vector<PrivateKey>> keys;
  // Expiry of top-level roles; others expire one year (root), three months (targets), one week
  // (snapshot) and one day (timestamp) after `now`. A fixed root expiry with ed25519 keys gives
  // the same root bytes on every run.
  std::map<std::string, base::SysTime> expires;
  bool consistent_snapshot = false;
};

class RepositoryBuilder {
 public:
  // Each top-level role gets its keys (threshold 1, version 1); root version 1 is committed.
  static base::Result<RepositoryBuilder> Create(base::SysTime now, BuilderOptions options);
  static base::Result<RepositoryBuilder> Create(base::SysTime now,
                                                KeyType type = KeyType::kEd25519) {
    return Create(now, BuilderOptions{.key_type = type});
  }
  // One given key per top-level role and a fixed root expiry.
  static base::Result<RepositoryBuilder> Create(base::SysTime now,
                                                const std::map<std::string, PrivateKey>& keys,
                                                base::SysTime root_expires,
                                                bool consistent_snapshot = false);

  // Every role's keys (top-level and delegated) as key files "<role>-<n>.json" (n from 1; the
  // role name percent-encoded) in dir, mode 0600.
  base::Status SaveKeys(const std::string& dir) const;
  // The key files SaveKeys writes: role -> keys in order.
  static base::Result<std::map<std::string, std::vector<PrivateKey>>> LoadKeys(
      const std::string& dir);

  // "root", "timestamp", "snapshot", "targets" or a delegated role's name.
  RoleSetup& role(const std::string& name);
  const RoleSetup& role(const std::string& name) const;
  // Goes into the next committed root. The files written always follow the last committed
  // root's setting, which is what clients read.
  bool consistent_snapshot = false;
  bool layout_consistent() const { return committed_consistent_; }
  // Record length and hashes of the files they list in timestamp and snapshot meta.
  bool timestamp_meta_hashes = true;
  bool snapshot_meta_hashes = false;

  void AddTarget(const std::string& name, TargetSource source,
                 const std::string& role_name = "targets");
  void RemoveTarget(const std::string& name, const std::string& role_name = "targets");
  // A new delegated role; its parent must exist.
  base::Status AddDelegation(DelegationSetup delegation);
  base::SysTime now() const { return now_; }

  // The "signed" part of root for the current state at role("root").version.
  nlohmann::json RootSigned() const;
  // Publishes the current root state as version (last committed + 1), signed by the keys of
  // the last committed root and the current root keys (a rotation when they differ).
  base::Status CommitRoot();
  // Committed roots, version 1 first: serialized signed files.
  const std::vector<std::string>& root_history() const { return roots_; }

  base::Result<nlohmann::json> TargetsSigned(const std::string& role_name) const;
  // role -> serialized targets file, for every targets role.
  nlohmann::json SnapshotSigned(const std::map<std::string, std::string>& targets_files) const;
  nlohmann::json TimestampSigned(std::string_view snapshot_file) const;
  // A role's document signed with its keys (or signing_keys) and serialized.
  base::Result<std::string> Sign(const std::string& role_name,
                                 const nlohmann::json& signed_json) const;

  // Continues an earlier publication in dir (no error when there is none): its committed roots
  // are kept as they are (so root.json stays the same), consistent_snapshot follows the last
  // of them, and timestamp, snapshot and every targets role (also ones delegated later) get
  // the version after the one published there. Fails when the builder's top-level keys are not
  // the ones the published root lists.
  base::Status ContinueFrom(const std::string& dir);

  // Metadata file name -> bytes: "N.root.json" for every committed root and "root.json" (the
  // newest), "timestamp.json", and snapshot and targets files ("V.<role>.json" with consistent
  // snapshots, "<role>.json" otherwise).
  base::Result<std::map<std::string, std::string>> RenderMetadata() const;
  // RenderMetadata written into dir (created as needed), plus every target under
  // dir/targets/<name> and, with consistent snapshots, dir/targets/<dir>/<hash>.<basename> for
  // each of its hashes. Files are hard-linked from their source where possible.
  base::Status Write(const std::string& dir) const;
  // Writes only the given metadata files (name -> bytes) into dir.
  static base::Status WriteFiles(const std::string& dir,
                                 const std::map<std::string, std::string>& files);

 private:
  struct TargetsRole {
    std::string parent;
    DelegationSetup delegation;  // for delegated roles
    std::map<std::string, TargetSource> targets;
    std::vector<std::string> children;  // delegated roles in priority order
  };

  base::SysTime now_;
  std::map<std::string, RoleSetup> top_;
  std::map<std::string, TargetsRole> targets_roles_;  // "targets" and delegated roles
  std::vector<std::string> roots_;
  std::vector<PrivateKey> committed_root_keys_;
  bool committed_consistent_ = false;
  // Versions found by ContinueFrom for targets roles, by role name.
  std::map<std::string, int64_t> published_versions_;
};

struct PublishOptions {
  // Every regular file below becomes a target named by its path relative to this directory.
  std::string input_dir;
  // The repository; an earlier publication there is continued (ContinueFrom).
  std::string output_dir;
  // Key files (RepositoryBuilder::SaveKeys); fresh keys are generated and saved when it holds
  // none.
  std::string keys_dir;
  KeyType key_type = KeyType::kEd25519;
  // For a first publication; later ones keep what the published root says.
  bool consistent_snapshot = true;
  base::SysTime now;  // required: expiries count from it
  // Root expiry of a first publication; default one year after `now`.
  std::optional<base::SysTime> root_expires;
  // Lifetime of timestamp, snapshot and targets; default the builder's.
  std::optional<base::Duration> expires;
};

// Publishes a directory of files as a complete repository in one call.
base::Status PublishDirectory(const PublishOptions& options);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_PUBLISH_H_
