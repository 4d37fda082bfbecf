/*
 * Checks exact canonical output for a table of inputs, then the two refusals: floating-point
 * numbers anywhere, and nesting past the depth limit, each with its full wrapped error text.
 */
#include "tuf/canonical_json.h"

#include <gtest/gtest.h>

namespace orvix::tuf {
namespace {

using nlohmann::json;

TEST(CanonicalJsonTest, Forms) {
  struct Case {
    json in;
    std::string want;
  };
  const Case cases[] = {
      {json::parse(R"({"b": 1, "a": [true, false, null], "A": {}})"),
       R"({"A":{},"a":[true,false,null],"b":1})"},
      // Only quote and backslash are escaped; control characters and UTF-8 pass as they are.
      {json("q\"b\\n\n\t\x01é"), "\"q\\\"b\\\\n\n\t\x01é\""},
      {json(-5), "-5"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {json::parse(R"({"z": {"y": [1, {"b": "", "a": 0}]}})"), R"({"z":{"y":[1,{"a":0,"b":""}]}})"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalJson(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CanonicalJsonTest, RefusesFloats) {
  auto got = CanonicalJson(json::parse(R"({"a": [1.5]})"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "canonical JSON: floating-point numbers are not allowed");
}

TEST(CanonicalJsonTest, RefusesDeepNesting) {
  nlohmann::json deep = 1;
  // deep[0] holds 1 inside 64 arrays, so 1 sits at depth 64 and passes. The full value adds a 65th
  // array and fails.
  for (int i = 0; i < 65; ++i) deep = nlohmann::json::array({deep});
  EXPECT_TRUE(CanonicalJson(deep[0]));
  auto got = CanonicalJson(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "canonical JSON: nested too deeply");
}

}  // namespace
}  // namespace orvix::tuf
