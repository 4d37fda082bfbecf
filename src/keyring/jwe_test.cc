/*
 * Tests for the JWE Encrypt and Decrypt pair, driven only through those two functions. The helpers
 * split a compact token at its dots, base64url-decode one segment, change it and join the token
 * again. Each test can therefore edit one header member or flip one bit of one segment and check
 * which error Decrypt reports. Together the tests pin the token layout (five segments, no padding,
 * fixed byte lengths), the exact "jwe: " error texts, the accepted iteration-count range and the
 * order of checks, such as the range check running before any key derivation.
 */
#include "keyring/jwe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"
#include "keyring/encoding.h"

namespace orvix::keyring {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kPassword[] = "fig or melon";

// Segments come back in compact order, and the tests index them that way: 0 protected header, 1
// encrypted key, 2 IV, 3 ciphertext, 4 tag.
std::vector<std::string> Parts(const std::string& token) {
  std::vector<std::string> out;
  for (std::string_view p : base::SplitString(token, '.')) out.emplace_back(p);
  return out;
}

// Inverse of Parts: pieces are joined with single dots and no leading or trailing dot, so
// Join(Parts(t)) gives a well-formed token back unchanged.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '.';
    out += parts[i];
  }
  return out;
}

// A decode failure is recorded as a test failure, and "{}" is parsed instead so the test can go
// on; a JSON parse error would still throw.
nlohmann::json Header(const std::string& token) {
  auto text = Base64UrlDecode(Parts(token)[0]);
  EXPECT_TRUE(text.has_value());
  return nlohmann::json::parse(text.value_or("{}"));
}

// The token with its protected header replaced; the rest is kept as it is.
std::string WithHeader(const std::string& token, const nlohmann::json& header) {
  auto parts = Parts(token);
  // The header is serialized again with dump(), so member order and spacing may differ from the
  // original bytes; any byte change in this authenticated segment is enough to alter the tag
  // check.
  parts[0] = Base64UrlEncode(header.dump());
  return Join(parts);
}

// Flips one bit in the decoded bytes of a segment.
std::string FlipBit(const std::string& token, size_t segment, size_t byte) {
  auto parts = Parts(token);
  auto bytes = Base64UrlDecode(parts[segment]);
  EXPECT_TRUE(bytes.has_value());
  std::string b = bytes.value_or("");
  // The index wraps with modulo, so byte 11 hits the last byte of a 12-byte IV and stays inside a
  // 16-byte tag; flipping only the low bit leaves every other byte as it was.
  b[byte % b.size()] ^= 0x01;
  parts[segment] = Base64UrlEncode(b);
  return Join(parts);
}

// Every token made here carries an extra "created" member in its protected header, which the
// header test reads back.
std::string MakeToken(std::string_view plaintext = "secret value") {
  auto token = Encrypt(plaintext, kPassword, {{"created", "2024-01-02T03:04:05Z"}});
  EXPECT_TRUE(token.has_value()) << token.error().Text();
  return token.value_or("");
}

TEST(JweTest, RoundTrip) {
  // The plaintexts cover the empty string, one byte, an embedded NUL with 0xff, a 100000-byte
  // value and plain text; the explicit length 5 keeps the NUL inside the string.
  std::string binary("a\0b\xff\n", 5);
  for (const std::string& plain : {std::string(), std::string("x"), binary,
                                   std::string(100000, 'z'), std::string("secret value")}) {
    std::string token = MakeToken(plain);
    auto back = Decrypt(token, kPassword);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(JweTest, HeaderHasAlgorithmsCountSaltAndExtraMembers) {
  std::string token = MakeToken();
  // Compact form has five segments, and no '=' may appear because segments are unpadded base64url.
  EXPECT_EQ(Parts(token).size(), 5u);
  EXPECT_EQ(token.find('='), std::string::npos);
  nlohmann::json header = Header(token);
  EXPECT_EQ(header["alg"], "PBES2-HS256+A128KW");
  EXPECT_EQ(header["enc"], "A256GCM");
  EXPECT_EQ(header["p2c"], 8192);
  EXPECT_EQ(header["created"], "2024-01-02T03:04:05Z");
  // Worked sizes: the salt is 16 bytes. The encrypted key is 40 bytes because AES key wrap adds 8
  // bytes to the 32-byte A256GCM content key. The IV is the 12 bytes GCM uses, and the tag is 16
  // bytes.
  auto salt = Base64UrlDecode(header["p2s"].get<std::string>());
  ASSERT_TRUE(salt.has_value());
  EXPECT_EQ(salt->size(), 16u);
  EXPECT_EQ(Base64UrlDecode(Parts(token)[1])->size(), 40u);
  EXPECT_EQ(Base64UrlDecode(Parts(token)[2])->size(), 12u);
  EXPECT_EQ(Base64UrlDecode(Parts(token)[4])->size(), 16u);
}

TEST(JweTest, FreshRandomnessEveryTime) {
  std::string a = MakeToken("same");
  std::string b = MakeToken("same");
  // Two encryptions of the same text must differ in salt, wrapped key and IV, so each token gets
  // its own randomness.
  EXPECT_NE(Header(a)["p2s"], Header(b)["p2s"]);
  EXPECT_NE(Parts(a)[1], Parts(b)[1]);
  EXPECT_NE(Parts(a)[2], Parts(b)[2]);
}

TEST(JweTest, ExtraHeaderMustBeObjectWithoutReservedMembers) {
  // A null extra header adds no members. An array is refused, and a reserved member is refused
  // with its name quoted in the error.
  EXPECT_TRUE(Encrypt("x", kPassword, nullptr).has_value());
  auto not_object = Encrypt("x", kPassword, nlohmann::json::array({1}));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().Text(), "jwe: extra header must be a JSON object");
  auto reserved = Encrypt("x", kPassword, {{"p2c", 1}});
  ASSERT_FALSE(reserved.has_value());
  EXPECT_EQ(reserved.error().Text(), "jwe: extra header must not set \"p2c\"");
}

TEST(JweTest, WrongPasswordFailsAtKeyUnwrap) {
  // The password differs in one word, so PBKDF2 derives another wrapping key and the key unwrap
  // integrity check fails before any content is decrypted.
  auto r = Decrypt(MakeToken(), "fig or lemon");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: key unwrap failed: wrong password or damaged key");
}

TEST(JweTest, TamperedPartsFailCleanly) {
  std::string token = MakeToken("a secret worth protecting");
  struct Case {
    size_t segment;
    std::string want;
  };
  // Damage to segment 1 surfaces at key unwrap. Damage to the IV, ciphertext or tag surfaces as a
  // GCM tag mismatch, because the content key still unwraps correctly and only authentication
  // fails.
  for (const Case& c :
       {Case{1, "jwe: key unwrap failed: wrong password or damaged key"}, Case{2, "jwe: bad tag"},
        Case{3, "jwe: bad tag"}, Case{4, "jwe: bad tag"}}) {
    // Bytes 0, 5 and 11 lie inside every segment here: the plaintext is 25 bytes, and GCM keeps
    // the ciphertext the same length.
    for (size_t byte : {0u, 5u, 11u}) {
      auto r = Decrypt(FlipBit(token, c.segment, byte), kPassword);
      ASSERT_FALSE(r.has_value()) << c.segment << " " << byte;
      EXPECT_EQ(r.error().Text(), c.want) << c.segment << " " << byte;
    }
  }
}

TEST(JweTest, TamperedHeaderFailsAuthentication) {
  std::string token = MakeToken();
  nlohmann::json header = Header(token);
  // Only a non-reserved member changes. The protected header is GCM additional authenticated data,
  // so decryption fails at the tag rather than at a header check.
  header["created"] = "1999-01-01T00:00:00Z";
  auto r = Decrypt(WithHeader(token, header), kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: bad tag");
}

TEST(JweTest, UnsupportedAlgorithms) {
  std::string token = MakeToken();
  nlohmann::json header = Header(token);
  // Each block starts again from the original header and changes one member, so only one check
  // fires at a time; the unsupported alg and enc values are quoted in the error.
  header["alg"] = "dir";
  auto r = Decrypt(WithHeader(token, header), kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: unsupported algorithm \"dir\"");

  header = Header(token);
  header["enc"] = "A128CBC-HS256";
  r = Decrypt(WithHeader(token, header), kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: unsupported content encryption \"A128CBC-HS256\"");

  header = Header(token);
  // A zip member and a crit list each get their own error rather than being ignored.
  header["zip"] = "DEF";
  r = Decrypt(WithHeader(token, header), kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: unsupported compression");

  header = Header(token);
  header["crit"] = {"exp"};
  r = Decrypt(WithHeader(token, header), kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: unsupported critical header parameters");
}

TEST(JweTest, IterationCountOutsideBoundsIsRefusedAtOnce) {
  std::string token = MakeToken();
  // The first three counts lie above 1000000: one past the bound, a 32-bit-sized value and the
  // largest unsigned 64-bit value. The last three lie below 1000: one short, zero and a negative.
  // Each must fail in under 100 ms, which holds only if the range check runs before PBKDF2.
  const nlohmann::json counts[] = {
      nlohmann::json(1000001), nlohmann::json(2000000000), nlohmann::json(UINT64_MAX),
      nlohmann::json(999),     nlohmann::json(0),          nlohmann::json(-8192),
  };
  for (const nlohmann::json& count : counts) {
    nlohmann::json header = Header(token);
    header["p2c"] = count;
    auto start = std::chrono::steady_clock::now();
    auto r = Decrypt(WithHeader(token, header), kPassword);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << count;
    EXPECT_THAT(r.error().Text(), StartsWith("jwe: p2c out of range: ")) << count;
    EXPECT_THAT(r.error().Text(), HasSubstr("not in [1000, 1000000]"));
    EXPECT_LT(took, std::chrono::milliseconds(100)) << count;
  }
  // A fractional number and a numeric string are refused by their type before any range check.
  for (const nlohmann::json& count : {nlohmann::json(8192.5), nlohmann::json("8192")}) {
    nlohmann::json header = Header(token);
    header["p2c"] = count;
    auto r = Decrypt(WithHeader(token, header), kPassword);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "jwe: p2c must be an integer");
  }
}

TEST(JweTest, IterationCountAtLowerBoundReachesKeyDerivation) {
  // The bound itself is accepted: the changed count derives another key, so the unwrap fails
  // instead of the range check.
  std::string token = MakeToken();
  nlohmann::json header = Header(token);
  header["p2c"] = 1000;
  auto r = Decrypt(WithHeader(token, header), kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: key unwrap failed: wrong password or damaged key");
}

TEST(JweTest, MalformedTokensFailWithJweErrors) {
  std::string token = MakeToken();
  auto parts = Parts(token);
  // Builds a token with one segment replaced and the other four kept genuine, so only that
  // segment's check can fire.
  auto replaced = [&](size_t i, std::string value) {
    auto p = parts;
    p[i] = std::move(value);
    return Join(p);
  };
  nlohmann::json header = Header(token);
  // Passing null removes the member, and any other value replaces it.
  auto header_with = [&](const char* key, nlohmann::json value) {
    nlohmann::json h = header;
    if (value.is_null()) {
      h.erase(key);
    } else {
      h[key] = std::move(value);
    }
    return WithHeader(token, h);
  };
  // Cases follow the order in which Decrypt checks: segment count (empty input gives 1 part, an
  // extra ".x" gives 6), header decoding and parsing, required members, then each segment's
  // base64url and length. A padded segment with '=' counts as invalid base64url.
  const std::pair<std::string, std::string> cases[] = {
      {"", "jwe: malformed compact serialization: expected 5 parts, got 1"},
      {"a.b", "jwe: malformed compact serialization: expected 5 parts, got 2"},
      {token + ".x", "jwe: malformed compact serialization: expected 5 parts, got 6"},
      {"....", "jwe: malformed protected header: "},
      {replaced(0, "e30="), "jwe: malformed protected header: invalid base64url"},
      {replaced(0, Base64UrlEncode("{\"alg\":")), "jwe: malformed protected header: "},
      {replaced(0, Base64UrlEncode("[1,2]")), "jwe: malformed protected header: not an object"},
      {replaced(0, Base64UrlEncode("{}")), "jwe: missing alg header"},
      {header_with("alg", 5), "jwe: missing alg header"},
      {header_with("enc", nullptr), "jwe: missing enc header"},
      {header_with("p2c", nullptr), "jwe: missing p2c header"},
      {header_with("p2s", nullptr), "jwe: missing p2s header"},
      {header_with("p2s", "a+b"), "jwe: malformed p2s header: invalid base64url"},
      {header_with("p2s", Base64UrlEncode("1234567")), "jwe: p2s header too short"},
      {replaced(1, "!!"), "jwe: malformed encrypted key: invalid base64url"},
      {replaced(1, Base64UrlEncode(std::string(32, 'k'))), "jwe: bad encrypted key length"},
      {replaced(2, "a"), "jwe: malformed iv: invalid base64url"},
      {replaced(2, Base64UrlEncode("short")), "jwe: bad iv length"},
      {replaced(3, "a=b"), "jwe: malformed ciphertext: invalid base64url"},
      {replaced(4, "*"), "jwe: malformed tag: invalid base64url"},
      {replaced(4, ""), "jwe: bad tag length"},
      {replaced(4, Base64UrlEncode(std::string(17, 't'))), "jwe: bad tag length"},
  };
  // Expected texts are prefixes, so a parser message may follow "malformed protected header: ".
  // Worked lengths: a 7-byte salt is below the minimum, and a 32-byte encrypted key is 8 short of
  // 40. The 5-byte IV is not 12, and both 0- and 17-byte tags differ from 16. A non-string alg
  // counts as missing.
  for (const auto& [input, want] : cases) {
    auto r = Decrypt(input, kPassword);
    ASSERT_FALSE(r.has_value()) << input;
    EXPECT_THAT(r.error().Text(), StartsWith(want)) << input;
  }
}

TEST(JweTest, EmptyPasswordAndCiphertextStillAuthenticate) {
  // Both password and plaintext are empty, yet a token is still produced and decrypts back to "".
  auto token = Encrypt("", "", nullptr);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  auto back = Decrypt(*token, "");
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, "");
  auto parts = Parts(*token);
  // One byte replacing the empty ciphertext must fail the tag, since GCM authenticates the
  // ciphertext length as well as its bytes.
  parts[3] = Base64UrlEncode("x");
  auto r = Decrypt(Join(parts), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "jwe: bad tag");
}

}  // namespace
}  // namespace orvix::keyring
