/*
 * Checks that each accepted text form parses to the same bytes and prints back canonically, the
 * error texts, and the version and variant bits of random UUIDs.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace orvix::base {
namespace {

TEST(UUIDTest, ParseForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const std::string& text : {canonical, "{" + canonical + "}", "urn:uuid:" + canonical,
                                  std::string("6BA7B8109DAD11D180B400C04FD430C8")}) {
    auto id = ParseUUID(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error().Text();
    EXPECT_EQ(UUIDString(*id), canonical);
  }
  EXPECT_EQ(ParseUUID("abc").error().Text(), "invalid UUID length: 3");
  EXPECT_EQ(ParseUUID("6ba7b810x9dad-11d1-80b4-00c04fd430c8").error().Text(),
            "invalid UUID format");
  EXPECT_EQ(ParseUUID("6ba7b810-9dad-11d1-80b4-00c04fd430cg").error().Text(),
            "invalid UUID format");
}

TEST(UUIDTest, RandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = NewRandomUUID();
    ASSERT_TRUE(id.has_value());
    std::string text = UUIDString(*id);
    // Character 14 is the version nibble; character 19 has top bits 10, so it is 8, 9, a or b.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
    EXPECT_TRUE(ParseUUID(text).has_value());
    seen.insert(text);
  }
  // All 100 random texts must differ.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace orvix::base
