/*
 * Tests the string helpers with fixed tables and one seeded random round trip. The duration tests
 * pin exact texts and error messages, and FormattedDurationsParseBack checks on 20000 values that
 * ParseDuration undoes FormatDuration exactly. The UTF-8 table checks both the output and the
 * replaced flag. The Sprintf and Errorf tests cover each verb, missing arguments and the wrapping
 * of a cause.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <random>

namespace orvix::base {
namespace {

using namespace std::chrono_literals;

TEST(StringsTest, FormatDuration) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},
      {1500ns, "1.5µs"},  {250ms, "250ms"},
      {1500ms, "1.5s"},   {90s, "1m30s"},
      {5400s, "1h30m0s"}, {-2s, "-2s"},
      {3600s, "1h0m0s"},  {1234567891ns, "1.234567891s"},
      {100ms, "100ms"},
  };
  // The nanosecond count is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(StringsTest, ParseDuration) {
  struct {
    const char* text;
    std::chrono::nanoseconds want;
  } ok[] = {{"90s", 90s},    {"15m", 15min},   {"1h30m", 90min},
            {"1.5h", 90min}, {"300ms", 300ms}, {"-2s", -2s},
            {"0", 0ns},      {"2us", 2us},     {"1h2m3s4ms", 1h + 2min + 3s + 4ms}};
  for (const auto& c : ok) {
    auto r = ParseDuration(c.text);
    // ASSERT stops before *r is dereferenced when parsing failed.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Exact texts, so changes to Quote or to the message wording show up here.
  EXPECT_EQ(ParseDuration("10").error().Text(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("5y").error().Text(), "time: unknown unit \"y\" in duration \"5y\"");
  EXPECT_EQ(ParseDuration("").error().Text(), "time: invalid duration \"\"");
  EXPECT_FALSE(ParseDuration("s").has_value());
  EXPECT_FALSE(ParseDuration("1..5s").has_value());
  EXPECT_FALSE(ParseDuration("99999999999h").has_value());
}

TEST(StringsTest, FormattedDurationsParseBack) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 20000; ++i) {
    // The shift is 0 to 62, and gen() >> (1 + shift) is always below 2^63, so the value fits int64
    // and magnitudes range from 0 or 1 up to about 292 years.
    int shift = static_cast<int>(gen() % 63);
    auto d =
        std::chrono::nanoseconds(static_cast<int64_t>(gen() >> (1 + shift)) * (gen() % 2 ? 1 : -1));
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.has_value()) << FormatDuration(d);
    ASSERT_EQ(*r, d) << FormatDuration(d);
  }
}

TEST(StringsTest, SplitString) {
  using V = std::vector<std::string_view>;
  // Empty text gives one empty piece, and a trailing separator gives a trailing empty piece.
  EXPECT_EQ(SplitString("", ':'), V{""});
  EXPECT_EQ(SplitString("a::b", ':'), (V{"a", "", "b"}));
  EXPECT_EQ(SplitString("/usr/bin:", ':'), (V{"/usr/bin", ""}));
}

TEST(StringsTest, ToValidUTF8ReplacesOnlyWhatIsInvalid) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool replaced;
  };
  for (const Case& c : std::vector<Case>{
           {"plain ascii", "plain ascii", false},
           {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
            "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", false},
           {"a\xFF"
            "b",
            "a" + r + "b", true},
           {"\xC0\xAF", r + r, true},                  // overlong "/"
           {"\xED\xA0\x80", r + r + r, true},          // a surrogate
           {"\xF4\x90\x80\x80", r + r + r + r, true},  // above U+10FFFF
           {"cut \xE2\x82", "cut " + r + r, true},
       }) {
    // The flag starts as the opposite of the expected value, so a ToValidUTF8 that never wrote it
    // would fail.
    bool replaced = !c.replaced;
    EXPECT_EQ(ToValidUTF8(c.in, &replaced), c.out) << c.in;
    EXPECT_EQ(replaced, c.replaced) << c.in;
  }
}

TEST(StringsTest, QuoteEscapes) {
  EXPECT_EQ(Quote("plain"), "\"plain\"");
  EXPECT_EQ(Quote("a \"b\"\\\n\t"), R"("a \"b\"\\\n\t")");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(Quote("héllo"), "\"héllo\"");
}

TEST(StringsTest, SprintfVerbs) {
  EXPECT_EQ(Sprintf("%s owned by someone other than root UID=%d", "/x", 1000),
            "/x owned by someone other than root UID=1000");
  // true prints "true", 1.5 through %f gets six decimals, and %% prints one percent sign.
  EXPECT_EQ(Sprintf("%q and %v, %f%%", "a b", true, 1.5), "\"a b\" and true, 1.500000%");
  // The "+" in %+v is ignored and the vector prints as "[a b]"; %s has no argument left.
  EXPECT_EQ(Sprintf("%+v %s", std::vector<std::string>{"a", "b"}), "[a b] %!s(MISSING)");
  EXPECT_EQ(Sprintf("took %v", std::chrono::milliseconds(1500)), "took 1.5s");
  EXPECT_EQ(Sprintf("100%"), "100%");
}

TEST(StringsTest, ErrorfKeepsTheWrappedCause) {
  Error cause = Error::FromErrno(ENOENT, "open /w/temp");
  // %w writes the cause's text and also keeps it as the cause, which IsNotExist and Is then find.
  Error e = Errorf("failed to create required directory %s %w", "/w/temp", cause);
  EXPECT_EQ(e.Text(),
            "failed to create required directory /w/temp open /w/temp: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  EXPECT_TRUE(e.Is(cause));
  Error plain = Errorf("no cause %s", "here");
  // Without %w in the pattern no cause is kept.
  EXPECT_FALSE(plain.Unwrap().has_value());
}

}  // namespace
}  // namespace orvix::base
