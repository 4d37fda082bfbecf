/*
 * Checks the base64 forms the keyring uses against known vectors and malformed input, and checks
 * that the file-name mapping escapes only '%' and '/' and reverses exactly.
 */
#include "keyring/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace orvix::keyring {
namespace {

TEST(Base64Test, StandardVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, plain);
  }
}

TEST(Base64Test, StandardRejectsMalformed) {
  // Wrong padding counts, padding in the middle, missing padding and url-alphabet characters must
  // all be refused by the standard form.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Zg", "Zm9vYg=a", "====", "Zm-_"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64Test, UrlRoundTripOfEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Prefixes of 0, 37, 74, 111, 148, 185 and 222 bytes have lengths 0, 1, 2, 0, 1, 2, 0 mod 3, so
  // every padding case is covered.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string part = all.substr(0, n);
    std::string encoded = Base64UrlEncode(part);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos) << encoded;
    auto decoded = Base64UrlDecode(encoded);
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(*decoded, part);
  }
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64Test, UrlRejectsPaddingAndForeignCharacters) {
  // The url form takes no padding and no whitespace, and it refuses lengths that are 1 mod 4, such
  // as "Z" and "Zm9vY".
  for (const char* bad : {"Zg==", "Zm8=", "a+b/", "Z", "Zm9vY", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
  }
}

TEST(FileNameTest, EncodesSlashAndPercentOnly) {
  EXPECT_EQ(EncodeFileName("quorvane.orvixclient.access-token"),
            "quorvane.orvixclient.access-token");
  EXPECT_EQ(EncodeFileName("a/b%c d"), "a%2Fb%25c d");
  EXPECT_EQ(EncodeFileName("%2F"), "%252F");
}

TEST(FileNameTest, DecodeReversesEncode) {
  // Keys that already look like escapes must survive, because encoding turns their '%' into "%25"
  // before decoding sees them.
  for (const char* key : {"", "plain", "a/b", "%", "%%2F//", "x%25y", "100% sure/ok"}) {
    EXPECT_EQ(DecodeFileName(EncodeFileName(key)), key) << key;
  }
  // Hex digits of either case are accepted when decoding.
  EXPECT_EQ(DecodeFileName("a%2fb"), "a/b");
  // Other escapes and broken ones are left as they are.
  EXPECT_EQ(DecodeFileName("%41%2"), "%41%2");
  EXPECT_EQ(DecodeFileName("%"), "%");
  EXPECT_EQ(DecodeFileName("%zz"), "%zz");
}

}  // namespace
}  // namespace orvix::keyring
