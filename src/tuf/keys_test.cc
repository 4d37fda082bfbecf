/*
 * Exercises key parsing and signature checks for each supported key type, then the rules built on
 * them: key files, the older ECDSA keytype spelling, keys whose declared scheme does not fit,
 * threshold counting, key identity and digest checks. Private keys, envelopes and signatures come
 * from the publishing side (PrivateKey, SignMetadata), so every signature checked here is made by
 * a freshly generated key rather than taken from fixed bytes. The threshold tests pass envelopes
 * through ParseEnvelope, so they meet the same duplicate-ID and canonical-bytes rules as real
 * metadata.
 */
#include "tuf/keys.h"

#include <gtest/gtest.h>

#include <cctype>

#include "core/test_support.h"
#include "tuf/canonical_json.h"
#include "tuf/metadata.h"
#include "tuf/publish.h"

namespace orvix::tuf {
namespace {

using nlohmann::json;

// Each TEST_P below runs once for every key type listed in INSTANTIATE_TEST_SUITE_P.
class KeyTypeTest : public ::testing::TestWithParam<KeyType> {};

TEST_P(KeyTypeTest, SignsAndVerifies) {
  auto priv = PrivateKey::Generate(GetParam(), 2048);
  ASSERT_TRUE(priv) << priv.error().Text();
  auto key = ParseKey(priv->public_json());
  ASSERT_TRUE(key) << key.error().Text();
  auto sig = priv->Sign("message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->Verify(*sig, "message"));
  // Changing one byte of the message must make an otherwise valid signature fail.
  EXPECT_FALSE(key->Verify(*sig, "messagf"));
  // "zz" is not hexadecimal, so this signature cannot even be decoded.
  EXPECT_FALSE(key->Verify("zz", "message"));
  // The same key under a scheme of another type is refused before any check.
  for (const char* scheme : {"ed25519", "rsassa-pss-sha256", "ecdsa-sha2-nistp256"}) {
    // Skips the key's own scheme; each of the other two names a key type that does not fit the
    // generated key.
    if (scheme == key->scheme) continue;
    Key other = *key;
    other.scheme = scheme;
    auto s = other.Verify(*sig, "message");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Text().find("does not match signature scheme"), std::string::npos);
  }
}

TEST_P(KeyTypeTest, KeyFileRoundTrip) {
  core::testing::ScratchDir dir;
  auto priv = PrivateKey::Generate(GetParam(), 2048);
  ASSERT_TRUE(priv);
  ASSERT_TRUE(priv->Save(dir.Sub("k.json")));
  // The private key file must be readable and writable by its owner only (mode 0600).
  EXPECT_EQ(core::testing::PermissionsOf(dir.Sub("k.json")), 0600u);
  auto back = PrivateKey::Load(dir.Sub("k.json"));
  ASSERT_TRUE(back) << back.error().Text();
  // The loaded key keeps the same key ID, and its signature verifies under the public key of the
  // generated one, so the file holds the whole key.
  EXPECT_EQ(back->keyid(), priv->keyid());
  auto sig = back->Sign("x");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(ParseKey(priv->public_json())->Verify(*sig, "x"));
}

INSTANTIATE_TEST_SUITE_P(All, KeyTypeTest,
                         ::testing::Values(KeyType::kEd25519, KeyType::kRsa, KeyType::kEcdsa));

TEST(KeysTest, OlderEcdsaKeytypeAccepted) {
  auto priv = PrivateKey::Generate(KeyType::kEcdsa);
  ASSERT_TRUE(priv);
  json pub = priv->public_json();
  // Only the keytype is rewritten; the scheme stays "ecdsa-sha2-nistp256", the pair accepted for
  // older repositories.
  pub["keytype"] = "ecdsa-sha2-nistp256";
  auto sig = priv->Sign("m");
  EXPECT_TRUE(ParseKey(pub)->Verify(*sig, "m"));
}

TEST(KeysTest, RefusesKeyOfWrongAlgorithmBehindScheme) {
  // An RSA PEM key declared as ECDSA.
  auto rsa = PrivateKey::Generate(KeyType::kRsa, 2048);
  ASSERT_TRUE(rsa);
  json pub = rsa->public_json();
  pub["keytype"] = "ecdsa";
  pub["scheme"] = "ecdsa-sha2-nistp256";
  // The signature is a real RSA one, so the exact error text shows that Verify refused the key
  // itself, not the signature.
  auto s = ParseKey(pub)->Verify(*rsa->Sign("m"), "m");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "public key is not a NIST P-256 key");
  // A short ed25519 key.
  Key bad{"ed25519", "ed25519", "abcd", nullptr};
  EXPECT_FALSE(bad.Verify("00", "m"));
}

TEST(KeysTest, ParseKeyErrors) {
  // Missing "keyval", a non-string keytype and a value that is not an object must each fail to
  // parse.
  EXPECT_FALSE(ParseKey(json::parse(R"({"keytype":"ed25519","scheme":"ed25519"})")));
  EXPECT_FALSE(ParseKey(json::parse(R"({"keytype":1,"scheme":"ed25519","keyval":{"public":""}})")));
  EXPECT_FALSE(ParseKey(json::array()));
  // Unknown types parse and never verify.
  auto k = ParseKey(json::parse(R"({"keytype":"x","scheme":"y","keyval":{"public":"p"}})"));
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->Verify("00", "m"));
}

TEST(KeysTest, ThresholdCountsDistinctAuthorisedKeys) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate();
  auto outsider = PrivateKey::Generate();
  ASSERT_TRUE(a && b && outsider);
  std::map<std::string, Key> keys;
  // All three keys are known by ID, so the outsider's rejection below comes from the role's key
  // list, not from a missing key.
  for (const auto* k : {&*a, &*b, &*outsider}) keys[k->keyid()] = *ParseKey(k->public_json());
  // The role authorises a and b with threshold 2, so both must sign.
  RoleKeys role{{a->keyid(), b->keyid()}, 2};
  json signed_json = {{"x", 1}};
  auto env_of = [&](std::vector<PrivateKey> signers) {
    auto env = SignMetadata(signed_json, signers);
    return *ParseEnvelope(env->dump());
  };
  EXPECT_TRUE(VerifyThreshold(env_of({*a, *b}), keys, role, "r"));
  // A signature list naming one key ID twice does not even parse.
  EXPECT_FALSE(ParseEnvelope(SignMetadata(signed_json, {*a, *a})->dump()));
  // A valid signature from a key the role does not authorise does not count.
  EXPECT_FALSE(VerifyThreshold(env_of({*a, *outsider}), keys, role, "r"));
  // A signature over other bytes does not count.
  Envelope tampered = env_of({*a, *b});
  tampered.canonical = R"({"x":2})";
  EXPECT_FALSE(VerifyThreshold(tampered, keys, role, "r"));
}

TEST(KeysTest, ThresholdCountsKeysNotKeyIds) {
  auto a = PrivateKey::Generate();
  auto b = PrivateKey::Generate(KeyType::kEcdsa);
  ASSERT_TRUE(a && b);
  // Key a under its own ID, under "abc" and with its hexadecimal in upper case; key b under its
  // own ID and with the older spelling of its keytype.
  json a_upper = a->public_json();
  std::string hex = a_upper["keyval"]["public"];
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a_upper["keyval"]["public"] = hex;
  json b_old = b->public_json();
  b_old["keytype"] = "ecdsa-sha2-nistp256";
  std::map<std::string, Key> keys = {{a->keyid(), *ParseKey(a->public_json())},
                                     {"abc", *ParseKey(a->public_json())},
                                     {"a-upper", *ParseKey(a_upper)},
                                     {b->keyid(), *ParseKey(b->public_json())},
                                     {"b-old", *ParseKey(b_old)}};
  json signed_json = {{"x", 1}};
  // One real signature per key, repeated under each ID.
  auto env_of = [&](const std::vector<std::pair<const PrivateKey*, std::string>>& sigs) {
    // Starts from an envelope with no signatures and appends them by hand, so one key can sign
    // under several IDs; ParseEnvelope refuses only a repeated ID string.
    json env = *SignMetadata(signed_json, {});
    for (const auto& [key, id] : sigs) {
      env["signatures"].push_back(
          {{"keyid", id}, {"sig", *key->Sign(*CanonicalJson(signed_json))}});
    }
    return *ParseEnvelope(env.dump());
  };
  struct Case {
    std::vector<std::string> role_ids;
    std::vector<std::pair<const PrivateKey*, std::string>> sigs;
    int signers;
  };
  // Each of the first three cases authorises one key under two IDs and signs under both; both IDs
  // resolve to one Identity, so a single vote counts and the error reads "1 of 2". The last case
  // has two distinct keys under made-up IDs and meets the threshold.
  const Case cases[] = {
      {{a->keyid(), "abc"}, {{&*a, a->keyid()}, {&*a, "abc"}}, 1},
      {{a->keyid(), "a-upper"}, {{&*a, a->keyid()}, {&*a, "a-upper"}}, 1},
      {{b->keyid(), "b-old"}, {{&*b, b->keyid()}, {&*b, "b-old"}}, 1},
      {{"abc", "b-old"}, {{&*a, "abc"}, {&*b, "b-old"}}, 2},  // IDs of any scheme still work
  };
  for (const Case& c : cases) {
    // Labels any failure with the two role IDs of the case.
    SCOPED_TRACE(c.role_ids[0] + " " + c.role_ids[1]);
    auto s = VerifyThreshold(env_of(c.sigs), keys, RoleKeys{c.role_ids, 2}, "r");
    if (c.signers == 2) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "r: signature threshold not met (1 of 2)");
    }
  }
}

TEST(KeysTest, IdentityIsTheKeyWhateverItsSpelling) {
  auto ed = PrivateKey::Generate();
  auto ec = PrivateKey::Generate(KeyType::kEcdsa);
  auto other = PrivateKey::Generate();
  ASSERT_TRUE(ed && ec && other);
  auto identity = [](const json& pub) { return ParseKey(pub)->Identity(); };
  json ed_upper = ed->public_json();
  std::string hex = ed_upper["keyval"]["public"];
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ed_upper["keyval"]["public"] = hex;
  EXPECT_EQ(identity(ed_upper).value(), identity(ed->public_json()).value());
  json ec_old = ec->public_json();
  ec_old["keytype"] = "ecdsa-sha2-nistp256";
  // PEM lines of another length are the same key.
  std::string pem = ec_old["keyval"]["public"];
  // Joins the PEM into one line by dropping every newline.
  std::string flat;
  for (char c : pem) {
    if (c != '\n') flat += c;
  }
  std::string rewrapped = "-----BEGIN PUBLIC KEY-----\n";
  // 26 and 24 are the lengths of "-----BEGIN PUBLIC KEY-----" and "-----END PUBLIC KEY-----", so
  // the substring is only the base64 body.
  std::string body = flat.substr(26, flat.size() - 26 - 24);  // between the two armour lines
  // Rewraps the body at 40 characters per line, so only the line layout and the keytype spelling
  // differ from ec's own public key.
  for (size_t i = 0; i < body.size(); i += 40) rewrapped += body.substr(i, 40) + "\n";
  rewrapped += "-----END PUBLIC KEY-----\n";
  ec_old["keyval"]["public"] = rewrapped;
  EXPECT_EQ(identity(ec_old).value(), identity(ec->public_json()).value());
  // A distinct key of the same type must get a different identity.
  EXPECT_NE(identity(other->public_json()).value(), identity(ed->public_json()).value());
  // A key that can never verify has no identity.
  json mismatched = ed->public_json();
  mismatched["scheme"] = "rsassa-pss-sha256";
  EXPECT_FALSE(identity(mismatched));
}

TEST(KeysTest, Hashes) {
  const std::string sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(VerifyHashes("abc", {{"sha256", sha256_abc}}));
  std::string upper = sha256_abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper-case hexadecimal still matches, and the unsupported md5 entry is ignored instead of
  // failing the check.
  EXPECT_TRUE(VerifyHashes("abc", {{"sha256", upper}, {"md5", "whatever"}}));
  EXPECT_FALSE(VerifyHashes("abd", {{"sha256", sha256_abc}}));
  // Every supported algorithm must match: a correct sha256 does not make up for a wrong sha512.
  EXPECT_FALSE(VerifyHashes("abc", {{"sha256", sha256_abc}, {"sha512", "00"}}));
  // With no supported algorithm there is nothing to check, which is an error rather than a pass.
  auto none = VerifyHashes("abc", {{"md5", "x"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no supported hash algorithm (sha256, sha512)");
}

}  // namespace
}  // namespace orvix::tuf
