#include "tuf/keys.h"

#include <gtest/gtest.h>

#include "core/test_support.h"
#include "tuf/metadata.h"
#include "tuf/publish.h"

namespace orvix::tuf {
namespace {

using nlohmann::json;

class KeyTypeTest : public ::testing::TestWithParam<KeyType> {};

TEST_P(KeyTypeTest, SignsAndVerifies) {
  auto priv = PrivateKey::Generate(GetParam(), 2048);
  ASSERT_TRUE(priv) << priv.error().Text();
  auto key = ParseKey(priv->public_json());
  ASSERT_TRUE(key) << key.error().Text();
  auto sig = priv->Sign("message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(key->Verify(*sig, "message"));
  EXPECT_FALSE(key->Verify(*sig, "messagf"));
  EXPECT_FALSE(key->Verify("zz", "message"));
  // The same key under a scheme of another type is refused before any check.
  for (const char* scheme : {"ed25519", "rsassa-pss-sha256", "ecdsa-sha2-nistp256"}) {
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
  EXPECT_EQ(core::testing::PermissionsOf(dir.Sub("k.json")), 0600u);
  auto back = PrivateKey::Load(dir.Sub("k.json"));
  ASSERT_TRUE(back) << back.error().Text();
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
  auto s = ParseKey(pub)->Verify(*rsa->Sign("m"), "m");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "public key is not a NIST P-256 key");
  // A short ed25519 key.
  Key bad{"ed25519", "ed25519", "abcd", nullptr};
  EXPECT_FALSE(bad.Verify("00", "m"));
}

TEST(KeysTest, ParseKeyErrors) {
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
  for (const auto* k : {&*a, &*b, &*outsider}) keys[k->keyid()] = *ParseKey(k->public_json());
  RoleKeys role{{a->keyid(), b->keyid()}, 2};
  json signed_json = {{"x", 1}};
  auto env_of = [&](std::vector<PrivateKey> signers) {
    auto env = SignMetadata(signed_json, signers);
    return *ParseEnvelope(env->dump());
  };
  EXPECT_TRUE(VerifyThreshold(env_of({*a, *b}), keys, role, "r"));
  // Twice the same key is one signature.
  auto s = VerifyThreshold(env_of({*a, *a}), keys, role, "r");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "r: signature threshold not met (1 of 2)");
  // A valid signature from a key the role does not authorise does not count.
  EXPECT_FALSE(VerifyThreshold(env_of({*a, *outsider}), keys, role, "r"));
  // A signature over other bytes does not count.
  Envelope tampered = env_of({*a, *b});
  tampered.canonical = R"({"x":2})";
  EXPECT_FALSE(VerifyThreshold(tampered, keys, role, "r"));
}

TEST(KeysTest, Hashes) {
  const std::string sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(VerifyHashes("abc", {{"sha256", sha256_abc}}));
  std::string upper = sha256_abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(VerifyHashes("abc", {{"sha256", upper}, {"md5", "whatever"}}));
  EXPECT_FALSE(VerifyHashes("abd", {{"sha256", sha256_abc}}));
  EXPECT_FALSE(VerifyHashes("abc", {{"sha256", sha256_abc}, {"sha512", "00"}}));
  auto none = VerifyHashes("abc", {{"md5", "x"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no supported hash algorithm (sha256, sha512)");
}

}  // namespace
}  // namespace orvix::tuf
