#include "plugincert/pem.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orvix::plugincert {
namespace {

TEST(PemTest, DecodesTheFirstWellFormedBlock) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> type;  // nullopt: no block
    std::string bytes;
    std::string rest;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", "CERTIFICATE",
       "hello", ""},
      {"text before and after", "junk\n-----BEGIN X-----\naGk=\n-----END X-----\nmore", "X", "hi",
       "more"},
      {"crlf and split lines", "-----BEGIN X-----\r\naGVs\r\nbG8=\r\n-----END X-----\r\n", "X",
       "hello", ""},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", "X", "", ""},
      {"headers",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n"
       "-----END RSA PRIVATE KEY-----\n",
       "RSA PRIVATE KEY", "hi", ""},
      {"broken first block is skipped",
       "-----BEGIN A-----\n!!!\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", "B",
       "hi", ""},
      {"end of another type", "-----BEGIN A-----\naGk=\n-----END B-----\n", std::nullopt, "", ""},
      {"begin not at a line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", std::nullopt, "",
       ""},
      {"no block", "just text", std::nullopt, "", ""},
      {"empty", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    std::string_view rest = "unset";
    auto block = DecodePem(c.text, &rest);
    ASSERT_EQ(block.has_value(), c.type.has_value()) << c.name;
    if (!block) continue;
    EXPECT_EQ(block->type, *c.type) << c.name;
    EXPECT_EQ(block->bytes, c.bytes) << c.name;
    EXPECT_EQ(rest, c.rest) << c.name;
  }
}

TEST(PemTest, EncodesSixtyFourColumnLinesThatDecodeBack) {
  const std::string bytes(100, '\x7f');
  const std::string pem = EncodePem("CERTIFICATE", bytes);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  for (std::string_view rest = pem; !rest.empty();) {
    const size_t eol = rest.find('\n');
    EXPECT_LE(eol, 64u);
    rest.remove_prefix(eol + 1);
  }
  auto block = DecodePem(pem);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->bytes, bytes);
  EXPECT_FALSE(block->has_headers);
}

}  // namespace
}  // namespace orvix::plugincert
