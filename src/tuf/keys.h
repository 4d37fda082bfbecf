// Public keys as repository metadata lists them, and signature checks with them.
//
// Supported (keytype, scheme) pairs: ("ed25519", "ed25519") with a hexadecimal raw public key,
// ("rsa", "rsassa-pss-sha256") and ("ecdsa", "ecdsa-sha2-nistp256") with a PEM public key; older
// repositories write the ECDSA keytype as "ecdsa-sha2-nistp256", which is accepted too.
// Signatures are hexadecimal (ECDSA: DER-encoded). Key IDs are taken from the metadata as they
// are (repositories use several ID schemes) and only say which keys a role authorises; votes
// are counted by key (Identity), so a key listed under several IDs still signs once.
#ifndef ORVIX_TUF_KEYS_H_
#define ORVIX_TUF_KEYS_H_

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::tuf {

struct Key {
  std::string keytype;
  std::string scheme;
  std::string public_value;  // keyval.public
  nlohmann::json raw;        // the key object as the metadata has it

  // Verifies a hexadecimal signature over msg. Fails for an unsupported or mismatched
  // keytype/scheme pair, an unusable public key, or a signature that does not verify.
  base::Status Verify(std::string_view sig_hex, std::string_view msg) const;
  // The public key in one normal form (its DER SubjectPublicKeyInfo), equal for every way the
  // metadata may spell one key: other IDs, both ECDSA keytype names, hexadecimal case, PEM
  // layout. Fails like Verify for a key that can never verify.
  base::Result<std::string> Identity() const;
};

// Reads a key object ({"keytype", "scheme", "keyval": {"public"}}). Unknown types parse (so a
// root naming a future key type stays readable) and simply never verify.
base::Result<Key> ParseKey(const nlohmann::json& value);

// The key ID a publisher gives a key: SHA-256 of the canonical JSON of its key object.
base::Result<std::string> ComputeKeyId(const nlohmann::json& key_object);

// Lower-case hexadecimal text and back.
std::string HexEncode(std::string_view bytes);
base::Result<std::string> HexDecode(std::string_view hex);

// Digests over bytes given in pieces, for each supported algorithm named in a "hashes" map.
class Hasher {
 public:
  // Algorithms supported: "sha256", "sha512".
  static bool Supported(std::string_view algorithm);
  // Hashes for every supported algorithm in `expected` (others are ignored); fails when none
  // is supported.
  static base::Result<Hasher> For(const std::map<std::string, std::string>& expected);

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void Update(std::string_view data);
  // Algorithm -> lower-case hexadecimal digest; ends the computation.
  std::map<std::string, std::string> Finish();

 private:
  Hasher() = default;
  struct State;
  std::map<std::string, std::unique_ptr<State>> states_;
};

// Checks the digests of data against every supported algorithm in `expected`.
base::Status VerifyHashes(std::string_view data,
                          const std::map<std::string, std::string>& expected);
// Compares finished digests with the expected ones (supported algorithms only).
base::Status CompareHashes(const std::map<std::string, std::string>& actual,
                           const std::map<std::string, std::string>& expected);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_KEYS_H_
