/*
 * Turns metadata bytes into the typed role structs of metadata.h and counts valid signatures
 * against a role's keys. ParseEnvelope reads the JSON, keeps the "signed" object with its
 * canonical bytes and the signature list; ParseWhole then hands that object to one role parser,
 * which checks the common fields through ParseCommon before its own. The small field readers in
 * the anonymous namespace report each shape error as a field missing or not of the expected kind,
 * and callers wrap errors with the role, key, file or target concerned. Parsing checks shape only;
 * VerifyThreshold is called separately with an envelope and the keys of a trusted role.
 */
#include "tuf/metadata.h"

#include <fnmatch.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "base/strings.h"
#include "core/files.h"
#include "tuf/canonical_json.h"

namespace orvix::tuf {
namespace {

using nlohmann::json;

// Shared message for an absent or ill-typed field, naming the field and the expected kind.
base::Error Missing(std::string_view name, std::string_view what) {
  return base::Error(base::Sprintf("field %q missing or not %s", name, what));
}

// Finds name in obj and checks its JSON type. number_integer also admits number_unsigned, because
// the JSON parser stores non-negative integers as unsigned; floats such as 1.0 are refused. The
// returned pointer points into obj and is valid only while obj lives.
base::Result<const json*> Field(const json& obj, std::string_view name, json::value_t type,
                                std::string_view what) {
  auto it = obj.find(name);
  if (it == obj.end()) return Missing(name, what);
  bool ok =
      it->type() == type || (type == json::value_t::number_integer && it->is_number_unsigned());
  if (!ok) return Missing(name, what);
  return &*it;
}

base::Result<std::string> String(const json& obj, std::string_view name) {
  ORVIX_ASSIGN_OR_RETURN(const json* v, Field(obj, name, json::value_t::string, "a string"));
  return v->get<std::string>();
}

base::Result<int64_t> Integer(const json& obj, std::string_view name) {
  ORVIX_ASSIGN_OR_RETURN(const json* v,
                         Field(obj, name, json::value_t::number_integer, "an integer"));
  // Unsigned values above INT64_MAX, such as 18446744073709551615, cannot fit int64_t and are
  // refused; negative numbers arrive as number_integer and are left for callers to range-check.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::Error(base::Sprintf("field %q out of range", name));
  }
  return v->get<int64_t>();
}

base::Result<const json*> Object(const json& obj, std::string_view name) {
  return Field(obj, name, json::value_t::object, "an object");
}

base::Result<std::vector<std::string>> StringList(const json& obj, std::string_view name) {
  ORVIX_ASSIGN_OR_RETURN(const json* v, Field(obj, name, json::value_t::array, "an array"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // One non-string element fails the whole list; an empty array yields an empty vector.
    if (!item.is_string()) return base::Error(base::Sprintf("%q holds a non-string", name));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Fills the Common part of any role and checks "_type" against the role the caller expects, so a
// snapshot document handed to ParseTimestamp fails here.
base::Status ParseCommon(const json& s, std::string_view type, Common& c) {
  if (!s.is_object()) return base::Error("\"signed\" is not an object");
  ORVIX_ASSIGN_OR_RETURN(c.type, String(s, "_type"));
  if (c.type != type) {
    return base::Error(base::Sprintf("expected _type %q, got %q", type, c.type));
  }
  ORVIX_ASSIGN_OR_RETURN(c.spec_version, String(s, "spec_version"));
  // "MAJOR.MINOR(.PATCH)"; only major version 1 is understood.
  {
    auto parts = base::SplitString(c.spec_version, '.');
    bool digits = parts.size() == 2 || parts.size() == 3;
    for (const auto& p : parts) {
      if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) digits = false;
    }
    if (!digits) return base::Error(base::Sprintf("invalid spec_version %q", c.spec_version));
    if (parts[0] != "1") {
      return base::Error(base::Sprintf("unsupported spec_version %q", c.spec_version));
    }
  }
  ORVIX_ASSIGN_OR_RETURN(c.version, Integer(s, "version"));
  // Versions start at 1; zero or a negative number is refused.
  if (c.version <= 0) return base::Error(base::Sprintf("invalid version %d", c.version));
  ORVIX_ASSIGN_OR_RETURN(std::string expires, String(s, "expires"));
  // The expiry text goes through ParseExpires, so its strict format applies to every role.
  ORVIX_ASSIGN_OR_RETURN(c.expires, ParseExpires(expires));
  return base::OkStatus();
}

base::Result<RoleKeys> ParseRoleKeys(const json& v) {
  if (!v.is_object()) return base::Error("role is not an object");
  RoleKeys r;
  ORVIX_ASSIGN_OR_RETURN(r.keyids, StringList(v, "keyids"));
  // A set of the IDs is smaller than the list exactly when some ID repeats.
  std::set<std::string> seen(r.keyids.begin(), r.keyids.end());
  if (seen.size() != r.keyids.size()) return base::Error("duplicate key IDs in role");
  ORVIX_ASSIGN_OR_RETURN(r.threshold, Integer(v, "threshold"));
  // A threshold of at least 1 means a role can never be satisfied by no signatures at all.
  if (r.threshold < 1) return base::Error(base::Sprintf("invalid threshold %d", r.threshold));
  return r;
}

// v must be a JSON object (callers pass only what Object returned), since get_ref throws
// otherwise. Each key keeps the ID the metadata gives it; one key that fails to parse fails the
// whole map, with its ID in the message.
base::Result<std::map<std::string, Key>> ParseKeys(const json& v) {
  std::map<std::string, Key> keys;
  for (const auto& [id, kv] : v.get_ref<const json::object_t&>()) {
    auto key = ParseKey(kv);
    if (!key) return key.error().Wrap("key " + id);
    keys.emplace(id, std::move(key).value());
  }
  return keys;
}

// Digests are kept as given, in any case and under any algorithm name; only a non-string or empty
// digest fails. Which algorithms count is decided later by the hash checks.
base::Result<Hashes> ParseHashes(const json& v) {
  Hashes out;
  for (const auto& [alg, h] : v.get_ref<const json::object_t&>()) {
    if (!h.is_string() || h.get_ref<const std::string&>().empty()) {
      return base::Error(base::Sprintf("hash %q is not a string", alg));
    }
    out.emplace(alg, h.get<std::string>());
  }
  return out;
}

// version is required and positive; length and hashes are optional, but a present hashes object
// must hold at least one entry.
base::Result<MetaFile> ParseMetaFile(const json& v) {
  if (!v.is_object()) return base::Error("not an object");
  MetaFile m;
  ORVIX_ASSIGN_OR_RETURN(m.version, Integer(v, "version"));
  if (m.version <= 0) return base::Error(base::Sprintf("invalid version %d", m.version));
  if (v.contains("length")) {
    ORVIX_ASSIGN_OR_RETURN(int64_t len, Integer(v, "length"));
    if (len < 0) return base::Error("negative length");
    m.length = static_cast<uint64_t>(len);
  }
  if (v.contains("hashes")) {
    ORVIX_ASSIGN_OR_RETURN(const json* h, Object(v, "hashes"));
    ORVIX_ASSIGN_OR_RETURN(m.hashes, ParseHashes(*h));
    if (m.hashes.empty()) return base::Error("empty hashes");
  }
  return m;
}

// Reads the "meta" object of timestamp or snapshot; an error is wrapped with the quoted file name
// it concerns.
base::Result<std::map<std::string, MetaFile>> ParseMeta(const json& s) {
  ORVIX_ASSIGN_OR_RETURN(const json* meta, Object(s, "meta"));
  std::map<std::string, MetaFile> out;
  for (const auto& [name, v] : meta->get_ref<const json::object_t&>()) {
    auto m = ParseMetaFile(v);
    if (!m) return m.error().Wrap("meta " + base::Quote(name));
    out.emplace(name, std::move(m).value());
  }
  return out;
}

base::Result<DelegatedRole> ParseDelegatedRole(const json& v) {
  if (!v.is_object()) return base::Error("delegated role is not an object");
  DelegatedRole r;
  ORVIX_ASSIGN_OR_RETURN(r.name, String(v, "name"));
  if (r.name.empty()) return base::Error("empty delegated role name");
  // A delegated role may not reuse a top-level role name.
  if (r.name == kRoot || r.name == kTimestamp || r.name == kSnapshot || r.name == kTargets) {
    return base::Error(base::Sprintf("delegated role may not be named %q", r.name));
  }
  auto keys = ParseRoleKeys(v);
  if (!keys) return keys.error().Wrap("delegated role " + base::Quote(r.name));
  r.keys = std::move(keys).value();
  ORVIX_ASSIGN_OR_RETURN(const json* term,
                         Field(v, "terminating", json::value_t::boolean, "a boolean"));
  r.terminating = term->get<bool>();
  bool has_paths = v.contains("paths"), has_prefixes = v.contains("path_hash_prefixes");
  // Equal flags mean both lists are present or both absent; either way is refused.
  if (has_paths == has_prefixes) {
    return base::Error(base::Sprintf(
        "delegated role %q needs exactly one of \"paths\" and \"path_hash_prefixes\"", r.name));
  }
  // Only the chosen list is set, which keeps the one-of rule that DelegatedRole::IsDelegatedPath
  // relies on.
  if (has_paths) {
    ORVIX_ASSIGN_OR_RETURN(r.paths, StringList(v, "paths"));
  } else {
    ORVIX_ASSIGN_OR_RETURN(r.path_hash_prefixes, StringList(v, "path_hash_prefixes"));
  }
  return r;
}

// Shared body of the four Parse*Metadata functions: parses the envelope, then runs the role parser
// on its "signed" object, prefixing either failure with "parse <role> metadata". The result keeps
// the envelope so its signatures can be checked afterwards.
template <typename T>
base::Result<Metadata<T>> ParseWhole(std::string_view bytes, std::string_view role,
                                     base::Result<T> (*parse)(const json&)) {
  auto env = ParseEnvelope(bytes);
  if (!env) return env.error().Wrap(base::Sprintf("parse %s metadata", role));
  auto s = parse(env->signed_json);
  if (!s) return s.error().Wrap(base::Sprintf("parse %s metadata", role));
  return Metadata<T>{std::move(env).value(), std::move(s).value()};
}

}  // namespace

bool MatchPathPattern(std::string_view pattern, std::string_view path) {
  std::string p(pattern), n(path);
  // fnmatch reads C strings, so an embedded NUL would cut the pattern or the name short; such
  // inputs never match.
  if (p.find('\0') != std::string::npos || n.find('\0') != std::string::npos) return false;
  // Segment counts must agree: "*" stands for part of one path element only.
  if (std::count(p.begin(), p.end(), '/') != std::count(n.begin(), n.end(), '/')) return false;
  return ::fnmatch(p.c_str(), n.c_str(), FNM_PATHNAME | FNM_NOESCAPE) == 0;
}

bool DelegatedRole::IsDelegatedPath(std::string_view target) const {
  // When paths is set it alone decides; an empty paths list matches nothing.
  if (paths) {
    for (const auto& p : *paths) {
      if (MatchPathPattern(p, target)) return true;
    }
    return false;
  }
  if (path_hash_prefixes) {
    // Prefixes are compared with the hexadecimal text from core::Sha256Hex, so they must use its
    // letter case; an empty prefix matches every path.
    const std::string digest = core::Sha256Hex(target);
    for (const auto& prefix : *path_hash_prefixes) {
      if (digest.starts_with(prefix)) return true;
    }
  }
  return false;
}

// Accepts only the 20-character UTC form. "2030-01-02T03:04:05Z" becomes tm_year 130, tm_mon 0,
// tm_mday 2 and 03:04:05, and timegm reads these fields as UTC, where mktime would apply the local
// time zone.
base::Result<base::SysTime> ParseExpires(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  bool ok = text.size() == kShape.size();
  for (size_t i = 0; ok && i < text.size(); ++i) {
    ok = kShape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == kShape[i];
  }
  if (!ok) return base::Error(base::Sprintf("invalid expires %q", text));
  // Reads one fixed-width decimal field; the shape check has already made each of its positions a
  // digit.
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // A seconds value of 60 is allowed, so a leap second parses.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return base::Error(base::Sprintf("invalid expires %q", text));
  }
  time_t t = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

// Drops any fraction of a second and writes the UTC time in the form ParseExpires reads, so a
// whole-second time with a four-digit year round-trips.
std::string FormatExpires(base::SysTime t) {
  time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // 32 bytes hold the 20 characters and the terminator with room to spare.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Result<Envelope> ParseEnvelope(std::string_view bytes) {
  // With allow_exceptions false, malformed input yields a discarded value instead of an exception.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error("invalid JSON");
  if (!doc.is_object()) return base::Error("not a JSON object");
  Envelope env;
  ORVIX_ASSIGN_OR_RETURN(const json* s, Object(doc, "signed"));
  ORVIX_ASSIGN_OR_RETURN(const json* sigs,
                         Field(doc, "signatures", json::value_t::array, "an array"));
  std::set<std::string> keyids;
  for (const auto& sig : *sigs) {
    if (!sig.is_object()) return base::Error("signature is not an object");
    Signature out;
    ORVIX_ASSIGN_OR_RETURN(out.keyid, String(sig, "keyid"));
    ORVIX_ASSIGN_OR_RETURN(out.sig, String(sig, "sig"));
    // A repeated key ID is refused outright rather than deduplicated, so the whole envelope fails.
    if (!keyids.insert(out.keyid).second) {
      return base::Error(base::Sprintf("duplicate key ID %q in signatures", out.keyid));
    }
    env.signatures.push_back(std::move(out));
  }
  // Signatures are later checked against these canonical bytes of the "signed" object, not against
  // the file's bytes, so the layout of the file does not affect them.
  ORVIX_ASSIGN_OR_RETURN(env.canonical, CanonicalJson(*s));
  env.signed_json = *s;
  return env;
}

base::Result<Root> ParseRoot(const json& s) {
  Root r;
  ORVIX_RETURN_IF_ERROR(ParseCommon(s, kRoot, r));
  ORVIX_ASSIGN_OR_RETURN(const json* cs,
                         Field(s, "consistent_snapshot", json::value_t::boolean, "a boolean"));
  r.consistent_snapshot = cs->get<bool>();
  ORVIX_ASSIGN_OR_RETURN(const json* keys, Object(s, "keys"));
  ORVIX_ASSIGN_OR_RETURN(r.keys, ParseKeys(*keys));
  ORVIX_ASSIGN_OR_RETURN(const json* roles, Object(s, "roles"));
  // All four top-level roles must be present; once each is found, a size other than 4 can only
  // mean extra roles, which are refused.
  for (const char* name : {kRoot, kTimestamp, kSnapshot, kTargets}) {
    auto it = roles->find(name);
    if (it == roles->end()) return base::Error(base::Sprintf("role %q missing", name));
    auto role = ParseRoleKeys(*it);
    if (!role) return role.error().Wrap(base::Sprintf("role %q", name));
    r.roles.emplace(name, std::move(role).value());
  }
  if (roles->size() != 4) return base::Error("unknown role in root");
  return r;
}

base::Result<Timestamp> ParseTimestamp(const json& s) {
  Timestamp t;
  ORVIX_RETURN_IF_ERROR(ParseCommon(s, kTimestamp, t));
  ORVIX_ASSIGN_OR_RETURN(auto meta, ParseMeta(s));
  // The timestamp's meta must have exactly one entry, and it must be "snapshot.json".
  auto it = meta.find("snapshot.json");
  if (meta.size() != 1 || it == meta.end()) {
    return base::Error("meta must hold exactly \"snapshot.json\"");
  }
  t.snapshot_meta = it->second;
  return t;
}

base::Result<Snapshot> ParseSnapshot(const json& s) {
  Snapshot snap;
  ORVIX_RETURN_IF_ERROR(ParseCommon(s, kSnapshot, snap));
  ORVIX_ASSIGN_OR_RETURN(snap.meta, ParseMeta(s));
  return snap;
}

base::Result<Targets> ParseTargets(const json& s) {
  Targets t;
  ORVIX_RETURN_IF_ERROR(ParseCommon(s, kTargets, t));
  ORVIX_ASSIGN_OR_RETURN(const json* targets, Object(s, "targets"));
  // Each target needs a non-negative length and a non-empty hashes object; "custom" is copied as
  // it is and stays null when absent.
  for (const auto& [name, v] : targets->get_ref<const json::object_t&>()) {
    auto ctx = "target " + base::Quote(name);
    if (!v.is_object()) return base::Error(ctx + ": not an object");
    TargetFile f;
    f.name = name;
    auto len = Integer(v, "length");
    if (!len) return len.error().Wrap(ctx);
    if (*len < 0) return base::Error(ctx + ": negative length");
    f.length = static_cast<uint64_t>(*len);
    auto hashes = Object(v, "hashes");
    if (!hashes) return hashes.error().Wrap(ctx);
    auto parsed = ParseHashes(**hashes);
    if (!parsed) return parsed.error().Wrap(ctx);
    if (parsed->empty()) return base::Error(ctx + ": empty hashes");
    f.hashes = std::move(parsed).value();
    if (auto c = v.find("custom"); c != v.end()) f.custom = *c;
    t.targets.emplace(name, std::move(f));
  }
  // "delegations" is optional, but when present both its keys and its roles are required.
  if (auto d = s.find("delegations"); d != s.end()) {
    if (!d->is_object()) return base::Error("\"delegations\" is not an object");
    Delegations del;
    ORVIX_ASSIGN_OR_RETURN(const json* keys, Object(*d, "keys"));
    auto parsed = ParseKeys(*keys);
    if (!parsed) return parsed.error().Wrap("delegations");
    del.keys = std::move(parsed).value();
    ORVIX_ASSIGN_OR_RETURN(const json* roles, Field(*d, "roles", json::value_t::array, "an array"));
    std::set<std::string> names;
    // The array order is kept, since roles are held in priority order; a repeated role name is
    // refused.
    for (const auto& rv : *roles) {
      auto role = ParseDelegatedRole(rv);
      if (!role) return role.error().Wrap("delegations");
      if (!names.insert(role->name).second) {
        return base::Error(base::Sprintf("delegations: duplicate role %q", role->name));
      }
      del.roles.push_back(std::move(role).value());
    }
    t.delegations = std::move(del);
  }
  return t;
}

base::Result<Metadata<Root>> ParseRootMetadata(std::string_view bytes) {
  return ParseWhole<Root>(bytes, kRoot, &ParseRoot);
}
base::Result<Metadata<Timestamp>> ParseTimestampMetadata(std::string_view bytes) {
  return ParseWhole<Timestamp>(bytes, kTimestamp, &ParseTimestamp);
}
base::Result<Metadata<Snapshot>> ParseSnapshotMetadata(std::string_view bytes) {
  return ParseWhole<Snapshot>(bytes, kSnapshot, &ParseSnapshot);
}
base::Result<Metadata<Targets>> ParseTargetsMetadata(std::string_view bytes) {
  return ParseWhole<Targets>(bytes, kTargets, &ParseTargets);
}

// Signatures under IDs the role does not list, under IDs missing from keys, or that fail to verify
// over envelope.canonical are skipped, not errors. Each valid one adds its key's Identity to a
// set, so one key listed as both A and A' and signing under both gives 1 of a threshold of 2.
base::Status VerifyThreshold(const Envelope& envelope, const std::map<std::string, Key>& keys,
                             const RoleKeys& role, std::string_view role_name) {
  std::set<std::string> authorised(role.keyids.begin(), role.keyids.end());
  // One vote per key, however many IDs the metadata lists it under.
  std::set<std::string> signers;
  for (const auto& sig : envelope.signatures) {
    if (!authorised.contains(sig.keyid)) continue;
    auto key = keys.find(sig.keyid);
    if (key == keys.end() || !key->second.Verify(sig.sig, envelope.canonical)) continue;
    // A signature that verified but whose key yields no identity adds no vote.
    if (auto identity = key->second.Identity()) signers.insert(std::move(identity).value());
  }
  // Only a count below the threshold fails; extra signatures and unknown signers never cause an
  // error.
  if (static_cast<int64_t>(signers.size()) < role.threshold) {
    return base::Error(base::Sprintf("%s: signature threshold not met (%d of %d)", role_name,
                                     signers.size(), role.threshold));
  }
  return base::OkStatus();
}

}  // namespace orvix::tuf
