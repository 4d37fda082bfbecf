/*
 * Checks ParseIDToken against tokens built in the test. Token wraps a payload between a fixed
 * header and a signature segment, and the parser inspects neither of them. The cases reach each of
 * the reader's three error prefixes.
 */
#include "registration/id_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace orvix::registration {
namespace {

using ::testing::StartsWith;

std::string Seg(const std::string& raw) { return base::Base64UrlEncode(raw); }
std::string Token(const std::string& payload) {
  return Seg(R"({"alg":"HS256"})") + "." + Seg(payload) + ".c2ln";
}

TEST(ParseIDTokenTest, ReadsTheClaimsWithoutCheckingTheSignature) {
  auto t = ParseIDToken(
      Token(R"({"orvix":{"orvix_client_id":"c-9","extra":1},"iat":1700000000,"exp":1700003600,)"
            R"("sub":"x"})"));
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->OrvixClientID, "c-9");
  EXPECT_EQ(t->Exp - t->Iat, 3600);
  // Payload lengths that need one and two padding characters decode alike.
  for (std::string pad : {"", " ", "  ", "   "}) {
    auto p = ParseIDToken(Token(R"({"exp":5)" + pad + "}"));
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->Exp, 5);
  }
}

TEST(ParseIDTokenTest, MalformedTokensFailWithTheirReason) {
  struct Case {
    std::string token;
    std::string error;
  };
  // Each case trips one check, in the parser's order: segment count, base64 characters, length or
  // padding position, JSON syntax, top-level type, then claim types.
  std::vector<Case> cases = {
      {"", "invalid idToken format"},
      {"a.b", "invalid idToken format"},
      {"a.b.c.d", "invalid idToken format"},
      {"h.!!!!.s", "decode idToken: "},
      {"h.abcde.s", "decode idToken: "},  // a length no base64 text has
      {"h.YQ=a.s", "decode idToken: "},   // padding in the middle
      {Token("not json"), "unmarshal idToken: "},
      {Token("[1,2]"), "unmarshal idToken: "},
      {Token(R"({"exp":"soon"})"), "unmarshal idToken: "},
      {Token(R"({"orvix":{"orvix_client_id":7}})"), "unmarshal idToken: "},
      {Token(R"({"orvix":"c-1"})"), "unmarshal idToken: "},
  };
  for (const auto& c : cases) {
    auto t = ParseIDToken(c.token);
    ASSERT_FALSE(t) << c.token;
    // Only the prefix is compared, since the cause after it comes from the base64 or JSON step.
    EXPECT_THAT(t.error().Text(), StartsWith(c.error)) << c.token;
  }
}

}  // namespace
}  // namespace orvix::registration
