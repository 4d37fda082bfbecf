/*
 * Tests YamlFields' leniency and its error texts through a small local record decoded from YAML
 * text. Decode reads each field and one nested section in order and returns the reader's single
 * status, so each failure case checks only the first error.
 */
#include "config/yaml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvix::config {
namespace {

using namespace std::chrono_literals;

// Each default differs from the test inputs, so a field that decoding did not touch is visible.
struct Record {
  std::string name = "default";
  int count = 7;
  bool on = false;
  std::chrono::nanoseconds every = 1min;
  std::optional<std::string> maybe;
  int nested = 1;
  int untouched = 2;
};

base::Status Decode(const std::string& text, Record& r) {
  auto node = ParseYaml(text);
  if (!node) return node.error();
  YamlFields f(*node);
  f.Read("name", r.name);
  f.Read("count", r.count);
  f.Read("on", r.on);
  f.Read("every", r.every);
  f.Read("maybe", r.maybe);
  f.Section("section", [&](YamlFields& s) {
    s.Read("nested", r.nested);
    s.Read("untouched", r.untouched);
  });
  return f.status();
}

TEST(YamlFieldsTest, LenientDecodingKeepsAbsentValues) {
  Record r;
  // The key unknown is ignored. count and untouched are absent and keep 7 and 2. The empty string
  // '' sets maybe to "" rather than clearing it.
  ASSERT_TRUE(
      Decode("name: x\nunknown: 1\nevery: 1h30m\nsection:\n  nested: 5\nmaybe: ''\n", r).ok());
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.count, 7);
  EXPECT_EQ(r.every, 90min);
  EXPECT_EQ(r.nested, 5);
  EXPECT_EQ(r.untouched, 2);
  EXPECT_EQ(r.maybe, "");
  Record bare;
  ASSERT_TRUE(Decode("every: 1500\n", bare).ok());
  EXPECT_EQ(bare.every, 1500ns) << "a bare integer counts nanoseconds";
}

TEST(YamlFieldsTest, WrongTypesFail) {
  // Each case expects one error. The overflow case fails because 99999999999 is beyond int. The
  // unclosed flow sequence fails in ParseYaml before any field is read.
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"count: many\n", "yaml: cannot decode \"many\" into integer of field count"},
      {"on: perhaps\n", "yaml: cannot decode \"perhaps\" into boolean of field on"},
      {"every: soon\n", "yaml: cannot decode \"soon\" into duration of field every"},
      {"section: 3\n", "yaml: cannot decode \"3\" into section of field section"},
      {"section:\n  nested: [1]\n", "into integer of field section.nested"},
      {"count: 99999999999\n", "into integer of field count"},
      {"name: [a, b\n", "yaml: "},
  };
  for (const auto& c : cases) {
    Record r;
    auto s = Decode(c.text, r);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_THAT(s.error().Text(), ::testing::HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace orvix::config
