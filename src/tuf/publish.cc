/*
 * Creates signing keys and builds, signs and writes a complete metadata repository: numbered root
 * files, one targets file per targets role, a snapshot, a timestamp and the target files
 * themselves. RepositoryBuilder holds the top-level roles in top_ and the targets roles (the
 * top-level targets role plus delegations) in targets_roles_, and it keeps every committed root as
 * serialized bytes. RenderMetadata signs the files in dependency order, with the snapshot hashing
 * the targets files and the timestamp hashing the snapshot. PublishDirectory drives the usual
 * sequence: load or generate keys, Create, ContinueFrom an earlier output, add every input file as
 * a target, Write, then save any newly generated keys.
 */
#include "tuf/publish.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "core/atomic_file.h"
#include "core/files.h"
#include "tuf/canonical_json.h"
#include "tuf/keys.h"
#include "tuf/metadata.h"
#include "tuf/store.h"
#include "tuf/trusted_set.h"

namespace orvix::tuf {
namespace {

using nlohmann::json;
using std::chrono::hours;

constexpr char kSpecVersion[] = "1.0.31";

// The key is held type-erased in a shared_ptr<void>; Own attaches EVP_PKEY_free as the deleter, so
// copies of a PrivateKey share one key object that is freed with the last copy.
EVP_PKEY* Pkey(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

std::shared_ptr<void> Own(EVP_PKEY* p) {
  return std::shared_ptr<void>(p, [](void* q) { EVP_PKEY_free(static_cast<EVP_PKEY*>(q)); });
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Copies out everything written so far to a memory BIO; the length comes from BIO_get_mem_data, so
// the text need not be NUL-terminated.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

const char* KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::kEd25519:
      return "ed25519";
    case KeyType::kRsa:
      return "rsa";
    case KeyType::kEcdsa:
      return "ecdsa";
  }
  return "";
}

// Scheme names paired with the signing setup in PrivateKey::Sign: plain Ed25519, RSA-PSS with
// SHA-256, and ECDSA over P-256 with SHA-256.
const char* SchemeName(KeyType t) {
  switch (t) {
    case KeyType::kEd25519:
      return "ed25519";
    case KeyType::kRsa:
      return "rsassa-pss-sha256";
    case KeyType::kEcdsa:
      return "ecdsa-sha2-nistp256";
  }
  return "";
}

// Length and digest of a target's content: sha256 alone, as most repositories list, which keeps
// verified downloads fast.
base::Result<std::pair<uint64_t, Hashes>> Describe(const TargetSource& src) {
  // In-memory content is hashed directly; otherwise the file is read from its path, so a file that
  // is missing or unreadable turns into an error here rather than when it is written.
  if (src.content) {
    return std::make_pair(uint64_t{src.content->size()},
                          Hashes{{"sha256", core::Sha256Hex(*src.content)}});
  }
  ORVIX_ASSIGN_OR_RETURN(core::FileDigest digest, core::Sha256OfFile(src.path));
  return std::make_pair(digest.size, Hashes{{"sha256", digest.sha256}});
}

json Keyids(const std::vector<PrivateKey>& keys) {
  json ids = json::array();
  for (const auto& k : keys) ids.push_back(k.keyid());
  return ids;
}

// With with_hashes false the entry carries only the version, and the bytes are ignored.
json MetaEntry(int64_t version, std::string_view bytes, bool with_hashes) {
  json m = {{"version", version}};
  if (with_hashes) {
    m["length"] = bytes.size();
    m["hashes"] = {{"sha256", core::Sha256Hex(bytes)}};
  }
  return m;
}

json CommonSigned(const char* type, const RoleSetup& r) {
  return {{"_type", type},
          {"spec_version", kSpecVersion},
          {"version", r.version},
          {"expires", FormatExpires(r.expires)}};
}

// The destination is removed first because link() fails when it already exists; a hard link avoids
// copying large targets, and the copy is the fallback when linking fails, for example across file
// systems.
base::Status LinkOrCopy(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::remove(to, ec);
  if (::link(from.c_str(), to.c_str()) == 0) return base::OkStatus();
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return base::Error(base::Sprintf("copy %s to %s: %s", from, to, ec.message()));
  return base::OkStatus();
}

}  // namespace

// --- PrivateKey ---

base::Result<PrivateKey> PrivateKey::FromPkey(std::shared_ptr<void> pkey, KeyType type) {
  // The public half is encoded as raw hex for Ed25519 and as a PEM public key for the other types;
  // the key ID is computed from the public JSON only, so it stays the same whether or not the
  // private part is present.
  PrivateKey k;
  k.pkey_ = std::move(pkey);
  k.type_ = type;
  std::string pub;
  if (type == KeyType::kEd25519) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(Pkey(k.pkey_), raw, &len) != 1) {
      return base::Error("cannot read ed25519 public key");
    }
    pub = HexEncode(std::string_view(reinterpret_cast<char*>(raw), len));
  } else {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), Pkey(k.pkey_)) != 1) {
      return base::Error("cannot write public key");
    }
    pub = BioText(bio.get());
  }
  k.public_ = {
      {"keytype", KeyTypeName(type)}, {"scheme", SchemeName(type)}, {"keyval", {{"public", pub}}}};
  ORVIX_ASSIGN_OR_RETURN(k.keyid_, ComputeKeyId(k.public_));
  return k;
}

// rsa_bits is used only for RSA keys, and the other types ignore it.
base::Result<PrivateKey> PrivateKey::Generate(KeyType type, int rsa_bits) {
  EVP_PKEY* p = nullptr;
  switch (type) {
    case KeyType::kEd25519:
      p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::kRsa:
      p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits));
      break;
    case KeyType::kEcdsa:
      p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
  }
  if (p == nullptr) return base::Error("key generation failed");
  return FromPkey(Own(p), type);
}

base::Result<PrivateKey> PrivateKey::FromJson(const json& key_file) {
  try {
    std::string keytype = key_file.at("keytype").get<std::string>();
    std::string pem = key_file.at("keyval").at("private").get<std::string>();
    KeyType type;
    if (keytype == "ed25519") {
      type = KeyType::kEd25519;
    } else if (keytype == "rsa") {
      type = KeyType::kRsa;
    } else if (keytype == "ecdsa" || keytype == "ecdsa-sha2-nistp256") {
      type = KeyType::kEcdsa;
    } else {
      return base::Error(base::Sprintf("unsupported key type %q", keytype));
    }
    // The key type is taken from the JSON, not from the PEM, so a mismatch between the two is not
    // detected here; JSON access errors such as a missing field are turned into an error value by
    // the catch below.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* p = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (p == nullptr) return base::Error("private key is not a PEM private key");
    return FromPkey(Own(p), type);
  } catch (const json::exception& e) {
    return base::Error(std::string("key file: ") + e.what());
  }
}

base::Result<PrivateKey> PrivateKey::Load(const std::string& path) {
  ORVIX_ASSIGN_OR_RETURN(std::string text, core::ReadFile(path));
  // Parsing with exceptions disabled yields a discarded value on bad JSON, and that value is
  // reported as an error instead of being thrown.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error("parse key file " + path + ": invalid JSON");
  auto k = FromJson(j);
  if (!k) return k.error().Wrap("load key " + path);
  return k;
}

json PrivateKey::ToJson() const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The private key is written as unencrypted PEM; Save writes the result with mode 0600.
  PEM_write_bio_PrivateKey(bio.get(), Pkey(pkey_), nullptr, nullptr, 0, nullptr, nullptr);
  json j = public_;
  j["keyid"] = keyid_;
  j["keyval"]["private"] = BioText(bio.get());
  return j;
}

base::Status PrivateKey::Save(const std::string& path) const {
  return core::WriteFileAtomic(path, ToJson().dump(2) + "\n", 0600);
}

base::Result<std::string> PrivateKey::Sign(std::string_view msg) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 signs the message directly and EVP requires a null digest for it; the other types hash
  // with SHA-256.
  const EVP_MD* md = type_ == KeyType::kEd25519 ? nullptr : EVP_sha256();
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, Pkey(pkey_)) != 1) {
    return base::Error("cannot start signing");
  }
  // RSA uses PSS with an MGF1 SHA-256 mask and a salt as long as the digest (32 bytes), matching
  // the rsassa-pss-sha256 scheme written in the public key.
  if (type_ == KeyType::kRsa) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1) {
      return base::Error("cannot set RSA-PSS parameters");
    }
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(msg.data());
  // The first call with a null buffer only reports the maximum signature size; the second call
  // signs, and the resize trims to the real length, which for ECDSA DER signatures can be shorter.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, msg.size()) != 1) {
    return base::Error("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     msg.size()) != 1) {
    return base::Error("signing failed");
  }
  sig.resize(len);
  return HexEncode(sig);
}

base::Result<json> SignMetadata(const json& signed_json, const std::vector<PrivateKey>& keys) {
  // Signatures cover the canonical JSON of the signed part, not the serialized file, so the
  // indentation chosen by SerializeMetadata does not affect verification; the keys sign in their
  // given order.
  ORVIX_ASSIGN_OR_RETURN(std::string canonical, CanonicalJson(signed_json));
  json sigs = json::array();
  for (const auto& k : keys) {
    ORVIX_ASSIGN_OR_RETURN(std::string sig, k.Sign(canonical));
    sigs.push_back({{"keyid", k.keyid()}, {"sig", sig}});
  }
  return json{{"signed", signed_json}, {"signatures", sigs}};
}

// Snapshot and timestamp hash these exact bytes, so the file must be written as returned, with no
// reformatting.
std::string SerializeMetadata(const json& envelope) { return envelope.dump(1) + "\n"; }

// --- RepositoryBuilder ---

base::Result<RepositoryBuilder> RepositoryBuilder::Create(base::SysTime now,
                                                          BuilderOptions options) {
  RepositoryBuilder b;
  b.now_ = now;
  b.consistent_snapshot = options.consistent_snapshot;
  // Default lifetimes are 365 days for root, 1 day for timestamp, 7 days for snapshot and 90 days
  // for targets, counted from now unless options.expires names a time for the role.
  const std::pair<const char*, base::Duration> roles[] = {{kRoot, hours(24 * 365)},
                                                          {kTimestamp, hours(24)},
                                                          {kSnapshot, hours(24 * 7)},
                                                          {kTargets, hours(24 * 90)}};
  for (const auto& [name, life] : roles) {
    RoleSetup r;
    // An absent or empty key list makes the builder generate one key of options.key_type, and 2048
    // bits applies only when that type is RSA.
    if (auto it = options.keys.find(name); it != options.keys.end() && !it->second.empty()) {
      r.keys = it->second;
    } else {
      ORVIX_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::Generate(options.key_type, 2048));
      r.keys.push_back(std::move(key));
    }
    auto exp = options.expires.find(name);
    // Truncated to whole seconds because the expires format has no fractional part.
    r.expires = exp != options.expires.end()
                    ? exp->second
                    : std::chrono::time_point_cast<std::chrono::seconds>(now + life);
    b.top_.emplace(name, std::move(r));
  }
  // Creates the entry for the top-level targets role so that targets and delegations can be
  // attached to it; CommitRoot then signs the first root, which becomes 1.root.json.
  b.targets_roles_[kTargets].parent = kRoot;
  b.top_[kRoot].version = 0;
  ORVIX_RETURN_IF_ERROR(b.CommitRoot());
  return b;
}

base::Result<RepositoryBuilder> RepositoryBuilder::Create(
    base::SysTime now, const std::map<std::string, PrivateKey>& keys, base::SysTime root_expires,
    bool consistent_snapshot) {
  BuilderOptions options{.consistent_snapshot = consistent_snapshot};
  // Each given key becomes a one-key list for its role; roles not in the map get generated keys.
  for (const auto& [role_name, key] : keys) options.keys[role_name] = {key};
  options.expires[kRoot] = root_expires;
  return Create(now, options);
}

base::Status RepositoryBuilder::SaveKeys(const std::string& dir) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error(base::Sprintf("create %s: %s", dir, ec.message()));
  auto save = [&](const std::string& role_name,
                  const std::vector<PrivateKey>& keys) -> base::Status {
    for (size_t i = 0; i < keys.size(); ++i) {
      // Key files are named <escaped role>-<n>.json with n counting from 1, for example
      // "targets-1.json"; LoadKeys parses this pattern back.
      std::string path = base::Sprintf("%s/%s-%d.json", dir, EscapeRoleName(role_name), i + 1);
      ORVIX_RETURN_IF_ERROR(keys[i].Save(path));
    }
    return base::OkStatus();
  };
  for (const auto& [name, r] : top_) ORVIX_RETURN_IF_ERROR(save(name, r.keys));
  for (const auto& [name, tr] : targets_roles_) {
    // The top-level targets role is skipped here because its keys live in top_ and were saved in
    // the loop above.
    if (name != kTargets) ORVIX_RETURN_IF_ERROR(save(name, tr.delegation.role.keys));
  }
  return base::OkStatus();
}

base::Result<std::map<std::string, std::vector<PrivateKey>>> RepositoryBuilder::LoadKeys(
    const std::string& dir) {
  // role -> n -> key
  std::map<std::string, std::map<int, PrivateKey>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string file = entry.path().filename().string();
    if (!file.ends_with(".json")) continue;
    std::string stem = file.substr(0, file.size() - 5);
    auto dash = stem.rfind('-');
    // Files not of the form <name>-<digits>.json are ignored; keeping at most six digits keeps
    // std::stoi in range.
    if (dash == std::string::npos || dash + 1 == stem.size() || stem.size() - dash > 7 ||
        stem.find_first_not_of("0123456789", dash + 1) != std::string::npos) {
      continue;
    }
    std::string role_name = stem.substr(0, dash);
    // Undo the percent-encoding of the role name.
    std::string decoded;
    for (size_t i = 0; i < role_name.size(); ++i) {
      if (role_name[i] == '%' && i + 2 < role_name.size()) {
        auto byte = HexDecode(role_name.substr(i + 1, 2));
        if (byte) {
          decoded += *byte;
          i += 2;
          continue;
        }
      }
      decoded += role_name[i];
    }
    ORVIX_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::Load(entry.path().string()));
    // The inner map is keyed by the numeric suffix, so keys come out in numeric order, with "-2"
    // before "-10", whatever order the directory listing gives.
    found[decoded].emplace(std::stoi(stem.substr(dash + 1)), std::move(key));
  }
  // An error from opening or iterating the directory is reported only after the loop, since the
  // iterator reports it through ec rather than by throwing.
  if (ec) return base::Error(base::Sprintf("read %s: %s", dir, ec.message()));
  std::map<std::string, std::vector<PrivateKey>> out;
  for (auto& [role_name, keys] : found) {
    for (auto& [_, k] : keys) out[role_name].push_back(std::move(k));
  }
  return out;
}

// Top-level roles are looked up first; any other name must be a delegated role, and an unknown
// name throws std::out_of_range from at().
RoleSetup& RepositoryBuilder::role(const std::string& name) {
  if (auto it = top_.find(name); it != top_.end()) return it->second;
  return targets_roles_.at(name).delegation.role;
}

const RoleSetup& RepositoryBuilder::role(const std::string& name) const {
  if (auto it = top_.find(name); it != top_.end()) return it->second;
  return targets_roles_.at(name).delegation.role;
}

void RepositoryBuilder::AddTarget(const std::string& name, TargetSource source,
                                  const std::string& role_name) {
  // Adding a name that already exists replaces its source; an unknown role name throws from at().
  targets_roles_.at(role_name).targets.insert_or_assign(name, std::move(source));
}

void RepositoryBuilder::RemoveTarget(const std::string& name, const std::string& role_name) {
  targets_roles_.at(role_name).targets.erase(name);
}

base::Status RepositoryBuilder::AddDelegation(DelegationSetup d) {
  auto parent = targets_roles_.find(d.parent);
  if (parent == targets_roles_.end()) return base::Error("unknown parent role " + d.parent);
  // Role names must be unique across the top-level and delegated roles, because both share one
  // snapshot meta namespace and one key file namespace.
  if (targets_roles_.contains(d.name) || top_.contains(d.name)) {
    return base::Error("role exists: " + d.name);
  }
  if (d.role.keys.empty()) {
    ORVIX_ASSIGN_OR_RETURN(PrivateKey key, PrivateKey::Generate());
    d.role.keys.push_back(std::move(key));
  }
  // An expiry left at the default time point inherits the top-level targets expiry.
  if (d.role.expires == base::SysTime{}) d.role.expires = top_[kTargets].expires;
  if (auto v = published_versions_.find(d.name); v != published_versions_.end()) {
    // A role already listed in a published snapshot continues from the version after it, so
    // clients do not see its version go back.
    d.role.version = v->second + 1;
  }
  parent->second.children.push_back(d.name);
  TargetsRole r;
  r.parent = d.parent;
  r.delegation = std::move(d);
  std::string name = r.delegation.name;
  targets_roles_.emplace(name, std::move(r));
  return base::OkStatus();
}

json RepositoryBuilder::RootSigned() const {
  const RoleSetup& root = top_.at(kRoot);
  json s = CommonSigned(kRoot, root);
  s["consistent_snapshot"] = consistent_snapshot;
  json keys = json::object();
  json roles = json::object();
  for (const char* name : {kRoot, kTimestamp, kSnapshot, kTargets}) {
    const RoleSetup& r = top_.at(name);
    // Keys are stored by ID, so a key shared by several roles is listed once in "keys" while each
    // role names it in its keyids.
    for (const auto& k : r.keys) keys[k.keyid()] = k.public_json();
    roles[name] = {{"keyids", Keyids(r.keys)}, {"threshold", r.threshold}};
  }
  s["keys"] = keys;
  s["roles"] = roles;
  return s;
}

base::Status RepositoryBuilder::CommitRoot() {
  RoleSetup& root = top_[kRoot];
  // Root versions follow the count of committed roots: with two roots committed, the next is
  // version 3.
  root.version = static_cast<int64_t>(roots_.size()) + 1;
  std::vector<PrivateKey> signers = root.signing_keys.value_or(root.keys);
  if (!root.signing_keys) {
    // Rotation: the previous root's keys vouch for the new one too.
    for (const auto& old : committed_root_keys_) {
      bool present = false;
      for (const auto& k : signers) present = present || k.keyid() == old.keyid();
      if (!present) signers.push_back(old);
    }
  }
  ORVIX_ASSIGN_OR_RETURN(json env, SignMetadata(RootSigned(), signers));
  roots_.push_back(SerializeMetadata(env));
  // The root keys and consistent_snapshot are recorded only at commit time, so later changes to
  // them take effect only after the next CommitRoot.
  committed_root_keys_ = root.keys;
  committed_consistent_ = consistent_snapshot;
  return base::OkStatus();
}

base::Result<json> RepositoryBuilder::TargetsSigned(const std::string& role_name) const {
  const TargetsRole& tr = targets_roles_.at(role_name);
  const RoleSetup& setup = role(role_name);
  // Delegated roles also get _type "targets", since they are all the same kind of document.
  json s = CommonSigned(kTargets, setup);
  json targets = json::object();
  for (const auto& [name, src] : tr.targets) {
    auto d = Describe(src);
    if (!d) return d.error().Wrap("target " + name);
    json t = {{"length", d->first}, {"hashes", d->second}};
    // custom is written only when set, so targets without it carry no "custom" field.
    if (!src.custom.is_null()) t["custom"] = src.custom;
    targets[name] = t;
  }
  s["targets"] = targets;
  // A "delegations" object appears only when the role has children; each child's keys are gathered
  // into one keys map for that parent.
  if (!tr.children.empty()) {
    json keys = json::object();
    json roles = json::array();
    for (const auto& child : tr.children) {
      const DelegationSetup& d = targets_roles_.at(child).delegation;
      for (const auto& k : d.role.keys) keys[k.keyid()] = k.public_json();
      json r = {{"name", d.name},
                {"keyids", Keyids(d.role.keys)},
                {"threshold", d.role.threshold},
                {"terminating", d.terminating}};
      if (d.paths) r["paths"] = *d.paths;
      if (d.path_hash_prefixes) r["path_hash_prefixes"] = *d.path_hash_prefixes;
      roles.push_back(r);
    }
    s["delegations"] = {{"keys", keys}, {"roles", roles}};
  }
  return s;
}

json RepositoryBuilder::SnapshotSigned(
    const std::map<std::string, std::string>& targets_files) const {
  json s = CommonSigned(kSnapshot, top_.at(kSnapshot));
  json meta = json::object();
  for (const auto& [name, tr] : targets_roles_) {
    const RoleSetup& setup = role(name);
    auto it = targets_files.find(name);
    // A role with no rendered file gets a version-only entry; hashes are added only when
    // snapshot_meta_hashes is set and the file bytes are known.
    meta[MetaName(name)] = MetaEntry(setup.version, it == targets_files.end() ? "" : it->second,
                                     snapshot_meta_hashes && it != targets_files.end());
  }
  s["meta"] = meta;
  return s;
}

json RepositoryBuilder::TimestampSigned(std::string_view snapshot_file) const {
  json s = CommonSigned(kTimestamp, top_.at(kTimestamp));
  // The timestamp lists snapshot.json alone, with the snapshot's version and, when
  // timestamp_meta_hashes is set, the length and hash of the snapshot bytes.
  s["meta"] = {{"snapshot.json",
                MetaEntry(top_.at(kSnapshot).version, snapshot_file, timestamp_meta_hashes)}};
  return s;
}

base::Result<std::string> RepositoryBuilder::Sign(const std::string& role_name,
                                                  const json& signed_json) const {
  const RoleSetup& r = role(role_name);
  // signing_keys, when set, replaces the role's listed keys for signing.
  ORVIX_ASSIGN_OR_RETURN(json env, SignMetadata(signed_json, r.signing_keys.value_or(r.keys)));
  return SerializeMetadata(env);
}

base::Status RepositoryBuilder::ContinueFrom(const std::string& dir) {
  auto read = [&](const std::string& name) -> std::optional<std::string> {
    auto data = core::ReadFile(dir + "/" + name);
    if (!data) return std::nullopt;
    return std::move(data).value();
  };
  std::vector<std::string> roots;
  // Reads 1.root.json, 2.root.json and so on until the first number with no file.
  for (int n = 1;; ++n) {
    auto bytes = read(base::Sprintf("%d.root.json", n));
    if (!bytes) break;
    roots.push_back(std::move(*bytes));
  }
  if (roots.empty()) return base::OkStatus();  // nothing published yet
  ORVIX_ASSIGN_OR_RETURN(auto last, ParseRootMetadata(roots.back()));
  const Root& root = last.signed_;
  // The last root's version must equal the number of root files read, so a gap or a misnumbered
  // file stops the resume.
  if (root.version != static_cast<int64_t>(roots.size())) {
    return base::Error(
        base::Sprintf("%s: %d.root.json has version %d", dir, roots.size(), root.version));
  }
  for (const char* name : {kRoot, kTimestamp, kSnapshot, kTargets}) {
    std::vector<std::string> ids;
    for (const auto& k : top_.at(name).keys) ids.push_back(k.keyid());
    // The builder's keys must match, in order, the key IDs the published root lists for each role;
    // otherwise the new metadata would be signed by keys that clients do not trust.
    if (ids != root.roles.at(name).keyids) {
      return base::Error(
          base::Sprintf("the %s keys are not the ones the root in %s lists", name, dir));
    }
  }
  // The published roots replace the one that Create committed, and later roots continue numbering
  // after them.
  roots_ = std::move(roots);
  top_[kRoot].version = root.version;
  top_[kRoot].expires = root.expires;
  for (const char* name : {kRoot, kTimestamp, kSnapshot, kTargets}) {
    top_[name].threshold = root.roles.at(name).threshold;
  }
  consistent_snapshot = root.consistent_snapshot;
  committed_consistent_ = root.consistent_snapshot;
  committed_root_keys_ = top_[kRoot].keys;

  auto ts_bytes = read("timestamp.json");
  if (!ts_bytes) return base::OkStatus();
  ORVIX_ASSIGN_OR_RETURN(auto ts, ParseTimestampMetadata(*ts_bytes));
  // Each role resumes one version past what the published timestamp and snapshot record; with no
  // timestamp or snapshot, the versions from Create stay.
  top_[kTimestamp].version = ts.signed_.version + 1;
  int64_t snapshot_version = ts.signed_.snapshot_meta.version;
  top_[kSnapshot].version = snapshot_version + 1;
  // In consistent-snapshot mode the snapshot file name carries its version, for example
  // 4.snapshot.json when the timestamp lists version 4.
  auto snap_bytes = read(committed_consistent_ ? base::Sprintf("%d.snapshot.json", snapshot_version)
                                               : std::string("snapshot.json"));
  if (!snap_bytes) return base::OkStatus();
  ORVIX_ASSIGN_OR_RETURN(auto snap, ParseSnapshotMetadata(*snap_bytes));
  for (const auto& [file, meta] : snap.signed_.meta) {
    if (!file.ends_with(".json")) continue;
    std::string name = file.substr(0, file.size() - 5);
    published_versions_[name] = meta.version;
    // Versions are recorded even for roles not yet defined, so that AddDelegation can continue
    // them later.
    if (targets_roles_.contains(name)) role(name).version = meta.version + 1;
  }
  return base::OkStatus();
}

base::Result<std::map<std::string, std::string>> RepositoryBuilder::RenderMetadata() const {
  std::map<std::string, std::string> files;
  for (size_t i = 0; i < roots_.size(); ++i) {
    files[base::Sprintf("%d.root.json", i + 1)] = roots_[i];
  }
  // root.json is a copy of the newest numbered root.
  files["root.json"] = roots_.back();
  std::map<std::string, std::string> targets_files;
  for (const auto& [name, tr] : targets_roles_) {
    ORVIX_ASSIGN_OR_RETURN(json s, TargetsSigned(name));
    ORVIX_ASSIGN_OR_RETURN(std::string bytes, Sign(name, s));
    std::string file = EscapeRoleName(name) + ".json";
    // Consistent-snapshot names are prefixed with the role's version, for example 3.targets.json;
    // the setting used is the one recorded at the last commit.
    if (committed_consistent_) {
      file = base::Sprintf("%d.%s", role(name).version, file);
    }
    files[file] = bytes;
    targets_files[name] = std::move(bytes);
  }
  // The order matters: the snapshot needs the final targets bytes, and the timestamp needs the
  // final snapshot bytes.
  ORVIX_ASSIGN_OR_RETURN(std::string snapshot, Sign(kSnapshot, SnapshotSigned(targets_files)));
  files[committed_consistent_ ? base::Sprintf("%d.snapshot.json", top_.at(kSnapshot).version)
                              : std::string("snapshot.json")] = snapshot;
  ORVIX_ASSIGN_OR_RETURN(files["timestamp.json"], Sign(kTimestamp, TimestampSigned(snapshot)));
  return files;
}

base::Status RepositoryBuilder::WriteFiles(const std::string& dir,
                                           const std::map<std::string, std::string>& files) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error(base::Sprintf("create %s: %s", dir, ec.message()));
  for (const auto& [name, bytes] : files) {
    std::string path = dir + "/" + name;
    // Names may contain "/", so each file's parent directory is created before the atomic write.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return base::Error(base::Sprintf("create directory for %s: %s", path, ec.message()));
    ORVIX_RETURN_IF_ERROR(core::WriteFileAtomic(path, bytes, 0644));
  }
  return base::OkStatus();
}

base::Status RepositoryBuilder::Write(const std::string& dir) const {
  ORVIX_ASSIGN_OR_RETURN(auto files, RenderMetadata());
  ORVIX_RETURN_IF_ERROR(WriteFiles(dir, files));
  for (const auto& [role_name, tr] : targets_roles_) {
    for (const auto& [name, src] : tr.targets) {
      std::vector<std::string> paths = {name};
      if (committed_consistent_) {
        ORVIX_ASSIGN_OR_RETURN(auto d, Describe(src));
        auto slash = name.rfind('/');
        std::string dirname = slash == std::string::npos ? "" : name.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        // In consistent mode each target is also written under its hash-prefixed name: "a/b.txt"
        // with sha256 h is written as "a/h.b.txt" next to the plain name.
        for (const auto& [_, h] : d.second) paths.push_back(dirname + h + "." + base);
      }
      for (const auto& rel : paths) {
        std::string path = dir + "/targets/" + rel;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        if (ec)
          return base::Error(base::Sprintf("create directory for %s: %s", path, ec.message()));
        if (src.content) {
          ORVIX_RETURN_IF_ERROR(core::WriteFileAtomic(path, *src.content, 0644));
        } else {
          ORVIX_RETURN_IF_ERROR(LinkOrCopy(src.path, path));
        }
      }
    }
  }
  return base::OkStatus();
}

base::Status PublishDirectory(const PublishOptions& options) {
  std::map<std::string, std::vector<PrivateKey>> keys;
  std::error_code ec;
  if (std::filesystem::is_directory(options.keys_dir, ec)) {
    ORVIX_ASSIGN_OR_RETURN(keys, RepositoryBuilder::LoadKeys(options.keys_dir));
  }
  // Keys are treated as fresh when none were loaded, and they are saved only after the repository
  // was written.
  const bool fresh_keys = keys.empty();
  BuilderOptions bo{.key_type = options.key_type,
                    .keys = keys,
                    .consistent_snapshot = options.consistent_snapshot};
  if (options.root_expires) bo.expires[kRoot] = *options.root_expires;
  if (options.expires) {
    // A common expires duration applies to timestamp, snapshot and targets; root keeps its own
    // expiry.
    for (const char* role : {kTimestamp, kSnapshot, kTargets}) {
      bo.expires[role] =
          std::chrono::time_point_cast<std::chrono::seconds>(options.now + *options.expires);
    }
  }
  ORVIX_ASSIGN_OR_RETURN(RepositoryBuilder b, RepositoryBuilder::Create(options.now, bo));
  ORVIX_RETURN_IF_ERROR(b.ContinueFrom(options.output_dir));

  const std::filesystem::path in(options.input_dir);
  // The recursive walk reports errors through ec, and the loop stops at the first one; only
  // regular files become targets, named by their path relative to the input directory with "/"
  // separators.
  for (auto it = std::filesystem::recursive_directory_iterator(in, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string name = std::filesystem::relative(it->path(), in).generic_string();
    b.AddTarget(name, TargetSource::FromFile(it->path().string()));
  }
  if (ec) return base::Error(base::Sprintf("read %s: %s", options.input_dir, ec.message()));
  ORVIX_RETURN_IF_ERROR(b.Write(options.output_dir));
  if (fresh_keys) ORVIX_RETURN_IF_ERROR(b.SaveKeys(options.keys_dir));
  return base::OkStatus();
}

}  // namespace orvix::tuf
