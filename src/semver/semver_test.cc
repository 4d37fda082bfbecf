/*
 * Tests the semantic-version parser and the constraint checker through their public calls. Strict
 * and lenient parsing are checked together with the error text of each rejection, and every
 * accepted text must print back unchanged. Version order is checked over pre-release identifiers
 * and over build metadata, which takes no part in it. Constraint matching covers comparators,
 * wildcards, tilde, caret, hyphen ranges, conjunctions joined by commas or spaces, and '||'
 * alternatives. The helper V parses strictly and records a non-fatal failure instead of stopping,
 * so the test goes on and reports the wrong value it then sees.
 */
#include "semver/semver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace orvix::semver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses a version for test setup. On failure it records an expectation naming the text and the
// parser's message, then returns a default-constructed Version so the caller can keep going.
Version V(std::string_view text) {
  auto v = Version::Parse(text);
  // error() is read only when parsing failed; the conditional avoids touching it on success.
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().Text());
  return v ? *v : Version();
}

TEST(VersionTest, ParsesComponents) {
  // Pre-release identifiers may contain hyphens ('x-y'). Build metadata may keep leading zeros
  // ('0007'), unlike the numeric pre-release identifier '01', which RejectsInvalidText shows is
  // refused.
  Version v = V("1.22.333-rc.1.x-y+build.0007.sha-1");
  EXPECT_EQ(v.Major(), 1u);
  EXPECT_EQ(v.Minor(), 22u);
  EXPECT_EQ(v.Patch(), 333u);
  EXPECT_THAT(v.PrereleaseIdentifiers(), ::testing::ElementsAre("rc", "1", "x-y"));
  EXPECT_EQ(v.Prerelease(), "rc.1.x-y");
  EXPECT_EQ(v.Metadata(), "build.0007.sha-1");
  EXPECT_TRUE(v.IsPrerelease());
  // Core() keeps only MAJOR.MINOR.PATCH and drops both the pre-release and the metadata.
  EXPECT_EQ(v.Core().String(), "1.22.333");
}

TEST(VersionTest, CanonicalTextRoundTrips) {
  // Each text must print back exactly as given. This includes the largest 64-bit unsigned major
  // number and a numeric pre-release identifier too long for 64 bits.
  for (const char* text :
       {"0.0.0", "1.2.3", "10.20.30", "1.1.2-prerelease+meta", "1.0.0-alpha.beta.1",
        "1.0.0-0A.is.legal", "1.2.3----RC-SNAPSHOT.12.9.1--.12+788", "2.0.0+build.1848",
        "18446744073709551615.0.0", "1.0.0-99999999999999999999999"}) {
    EXPECT_EQ(V(text).String(), text);
  }
}

// Each bad text must fail with a message that starts with the common prefix and contains the
// case's reason. Reasons are substrings, so cases such as the leading or trailing space only pin
// the part that matters.
TEST(VersionTest, RejectsInvalidText) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "empty version"},
      {"1", "expected MAJOR.MINOR.PATCH"},
      {"1.2", "expected MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "more than three version numbers"},
      {"v1.2.3", "major version \"v1\" is not a number"},
      {" 1.2.3", "is not a number"},
      {"1.2.3 ", "is not a number"},
      {"01.2.3", "major version 01 has a leading zero"},
      {"1.02.3", "minor version 02 has a leading zero"},
      {"1.2.03", "patch version 03 has a leading zero"},
      {"1..3", "empty minor version"},
      {"1.2.", "empty patch version"},
      {"1.2.x", "patch version \"x\" is not a number"},
      {"-1.2.3", "expected MAJOR.MINOR.PATCH"},
      {"1.2.3-", "empty pre-release identifier"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3-01", "numeric pre-release identifier 01 has a leading zero"},
      {"1.2.3-a_b", "invalid character \"_\" in pre-release"},
      {"1.2.3+", "empty build metadata identifier"},
      {"1.2.3+a..b", "empty build metadata identifier"},
      {"1.2.3+a+b", "invalid character \"+\" in build metadata"},
      {"1.2.3-é", "invalid character"},
      {"18446744073709551616.0.0", "major version 18446744073709551616 is too large"},
      {"1.99999999999999999999.0", "is too large"},
  };
  for (const auto& c : cases) {
    auto v = Version::Parse(c.text);
    // ASSERT ends the test at the first accepted text, because reading error() of a successful
    // result is not allowed.
    ASSERT_FALSE(v) << c.text;
    EXPECT_THAT(v.error().Text(), StartsWith("invalid semantic version \"")) << c.text;
    EXPECT_THAT(v.error().Text(), HasSubstr(c.reason)) << c.text;
  }
}

// ParseLenient accepts a leading 'v' or 'V' and fills a missing minor or patch number with 0. The
// cases show it still refuses a pre-release or metadata after a shortened version, a doubled or
// bare 'v', a non-numeric part and a leading zero.
TEST(VersionTest, LenientParsingFillsMissingNumbers) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"v1.2.3", "1.2.3"},          {"V1.2.3", "1.2.3"},   {"1.2", "1.2.0"},  {"v1", "1.0.0"},
      {"1.2.3-rc.1", "1.2.3-rc.1"}, {"1.2-rc.1", nullptr}, {"1+b", nullptr},  {"v", nullptr},
      {"vv1.2.3", nullptr},         {"1.x", nullptr},      {"01.2", nullptr},
  };
  for (const auto& c : cases) {
    auto v = Version::ParseLenient(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(v) << c.text;
    } else {
      // ASSERT stops before the next line dereferences a failed result.
      ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
      EXPECT_EQ(v->String(), c.want);
    }
  }
}

// Every ordered pair is compared, and <, == and > must agree with the index order, so the chain is
// strictly increasing. Example: i=4 "1.0.0-beta.2" against j=5 "1.0.0-beta.11" expects a < b,
// because numeric identifiers compare as numbers and not as text.
TEST(VersionTest, PrecedenceChainOfTheStandard) {
  const std::vector<std::string> chain = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                                          "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                                          "1.1.0",       "1.2.0",         "1.10.0",
                                          "2.0.0-0",     "2.0.0",         "10.0.0"};
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      Version a = V(chain[i]);
      Version b = V(chain[j]);
      EXPECT_EQ(a < b, i < j) << chain[i] << " < " << chain[j];
      EXPECT_EQ(a == b, i == j) << chain[i] << " == " << chain[j];
      EXPECT_EQ(a > b, i > j) << chain[i] << " > " << chain[j];
    }
  }
  // Sorting a shuffled copy restores the chain.
  std::vector<Version> shuffled;
  for (const auto& t : chain) shuffled.push_back(V(t));
  // A fixed seed gives the same shuffle on every run, so any failure can be reproduced.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
  // std::sort needs only operator<. Since no two entries are equal, the sorted order is unique and
  // must match the chain.
  std::sort(shuffled.begin(), shuffled.end());
  for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(shuffled[i].String(), chain[i]);
}

TEST(VersionTest, PrecedenceDetails) {
  // Numeric identifiers compare as numbers, even beyond 64 bits.
  EXPECT_LT(V("1.0.0-2"), V("1.0.0-10"));
  EXPECT_LT(V("1.0.0-9999999999999999999"), V("1.0.0-99999999999999999999"));
  // Numeric below alphanumeric; alphanumeric in ASCII order.
  EXPECT_LT(V("1.0.0-999"), V("1.0.0-a"));
  // 'Z' sorts before 'a' because ASCII places all uppercase letters before lowercase ones.
  EXPECT_LT(V("1.0.0-Z"), V("1.0.0-a"));
  // '1a' is alphanumeric, not numeric, so it compares as text, and '1' is below 'a' in ASCII.
  EXPECT_LT(V("1.0.0-1a"), V("1.0.0-a"));
  // Numbers of the version proper compare numerically.
  EXPECT_LT(V("1.2.0"), V("1.10.0"));
  EXPECT_LT(V("1.0.9"), V("1.0.10"));
  EXPECT_LT(V("9.0.0"), V("18446744073709551615.0.0"));
  // Build metadata does not take part.
  EXPECT_EQ(V("1.0.0+a"), V("1.0.0+b"));
  EXPECT_EQ(V("1.0.0-rc.1+a"), V("1.0.0-rc.1"));
  EXPECT_NE(V("1.0.0+a").String(), V("1.0.0+b").String());
}

TEST(ConstraintTest, ChecksVersions) {
  // The cases show how partial versions are read. "1.2" means any 1.2.x, so ">1.2" rejects 1.2.9,
  // "<=1.2" accepts 1.2.99 and "!=1.2" rejects the whole 1.2 line. Caret keeps the leftmost
  // non-zero number: "^0.2.3" stays within 0.2.x and "^0.0.3" allows only 0.0.3. In a hyphen range
  // the upper end is partial and inclusive, so "1 - 2" accepts 2.9.9.
  struct Case {
    const char* constraint;
    const char* version;
    bool want;
  } cases[] = {
      {"*", "0.0.0", true},
      {"*", "999.1.2", true},
      {"x", "3.4.5", true},
      {"*", "1.0.0-beta", false},  // ranges skip pre-releases
      {"1.2.3", "1.2.3", true},
      {"1.2.3", "1.2.3+build.5", true},
      {"1.2.3", "1.2.4", false},
      {"=1.2.3", "1.2.3", true},
      {"= 1.2.3", "1.2.3", true},
      {"v1.2.3", "1.2.3", true},
      {"1.2", "1.2.0", true},
      {"1.2", "1.2.9", true},
      {"1.2", "1.3.0", false},
      {"1.2.x", "1.2.7", true},
      {"1.x", "1.9.0", true},
      {"1.x", "2.0.0", false},
      {"1", "1.5.5", true},
      {">1.2.3", "1.2.4", true},
      {">1.2.3", "1.2.3", false},
      {">1.2", "1.2.9", false},
      {">1.2", "1.3.0", true},
      {">=1.2.3", "1.2.3", true},
      {">=1.2.3", "1.2.2", false},
      {">=1.2", "1.2.0", true},
      {"<1.2.3", "1.2.2", true},
      {"<1.2.3", "1.2.3", false},
      {"<1.2", "1.1.99", true},
      {"<1.2", "1.2.0", false},
      {"<=1.2.3", "1.2.3", true},
      {"<=1.2.3", "1.2.4", false},
      {"<=1.2", "1.2.99", true},
      {"<=1.2", "1.3.0", false},
      {"!=1.2.3", "1.2.3", false},
      {"!=1.2.3", "1.2.4", true},
      {"!=1.2", "1.2.5", false},
      {"!=1.2", "1.3.0", true},
      {"!=1.2", "1.1.0", true},
      {">*", "1.0.0", false},
      {"<*", "0.0.0", false},
      {">=*", "0.0.1", true},
      {">= 1.2, < 2.0", "1.2.0", true},
      {">= 1.2, < 2.0", "1.10.0", true},
      {">= 1.2, < 2.0", "2.0.0", false},
      {">= 1.2, < 2.0", "1.1.0", false},
      {">=1.2 <2.0", "1.5.0", true},
      {">=1.2,<2.0", "2.0.1", false},
      {">1.0.0<2.0.0", "1.5.0", true},
      {"<1.0 || >=2.0", "0.9.0", true},
      {"<1.0 || >=2.0", "1.5.0", false},
      {"<1.0 || >=2.0", "2.0.0", true},
      {"1.2.3 || 1.2.5", "1.2.5", true},
      {"1.2.3 || 1.2.5", "1.2.4", false},
      {"~1.2.3", "1.2.3", true},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"~1.2.3", "1.2.2", false},
      {"~1.2", "1.2.0", true},
      {"~1.2", "1.3.0", false},
      {"~1", "1.9.9", true},
      {"~1", "2.0.0", false},
      {"~>1.2", "1.2.4", true},
      {"^1.2.3", "1.9.0", true},
      {"^1.2.3", "1.2.2", false},
      {"^1.2.3", "2.0.0", false},
      {"^1.2", "1.2.0", true},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.3", true},
      {"^0.0.3", "0.0.4", false},
      {"^0.0", "0.0.9", true},
      {"^0.0", "0.1.0", false},
      {"^0", "0.9.9", true},
      {"^0", "1.0.0", false},
      {"1.2 - 2.3.4", "1.2.0", true},
      {"1.2 - 2.3.4", "2.3.4", true},
      {"1.2 - 2.3.4", "2.3.5", false},
      {"1 - 2", "2.9.9", true},
      {"1 - 2", "3.0.0", false},
      {"1 - 2", "0.9.9", false},
      // Pre-releases: only when a comparator names one of the same numbers.
      {">=1.0.0-alpha", "1.0.0-beta", true},
      {">=1.0.0-alpha", "1.0.1-beta", false},
      {">=1.0.0-alpha", "1.0.1", true},
      {"^1.3.0-alpha", "1.3.0-beta", true},
      {"^1.3.0-alpha", "1.4.0-beta", false},
      {"<2.0.0", "2.0.0-rc.1", false},
      {"1.0.0-rc.1", "1.0.0-rc.1", true},
      {"!=1.0.0-rc.1", "1.0.0-rc.2", true},
      {">=1.0.0-rc.1 <1.0.0", "1.0.0-rc.2", true},
  };
  for (const auto& c : cases) {
    auto constraint = Constraint::Parse(c.constraint);
    // The table holds only valid constraints, and the following lines dereference the result.
    ASSERT_TRUE(constraint) << c.constraint << ": " << constraint.error().Text();
    EXPECT_EQ(constraint->Check(V(c.version)), c.want) << c.constraint << " on " << c.version;
    // String() must return the exact text that was parsed, including spacing such as "= 1.2.3" and
    // ", ".
    EXPECT_EQ(constraint->String(), c.constraint);
  }
}

TEST(ConstraintTest, IncludingPrereleaseDropsTheRule) {
  auto c = Constraint::Parse(">=1.0.0 <2.0.0");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Check(V("1.5.0-beta")));
  EXPECT_TRUE(c->CheckIncludingPrerelease(V("1.5.0-beta")));
  // 2.0.0-beta is below 2.0.0 by precedence, so it passes "<2.0.0" once the pre-release rule is
  // dropped.
  EXPECT_TRUE(c->CheckIncludingPrerelease(V("2.0.0-beta")));  // below 2.0.0 by precedence
  // 1.0.0-beta is below 1.0.0, so it fails ">=1.0.0" by precedence alone.
  EXPECT_FALSE(c->CheckIncludingPrerelease(V("1.0.0-beta")));
}

TEST(ConstraintTest, DefaultIsAnyRelease) {
  // A default-constructed constraint prints as "*" and, like "*", accepts releases only.
  Constraint c;
  EXPECT_EQ(c.String(), "*");
  EXPECT_TRUE(c.Check(V("0.0.0")));
  EXPECT_TRUE(c.Check(V("7.8.9")));
  EXPECT_FALSE(c.Check(V("7.8.9-rc")));
}

// Every text must be refused, and the message must begin with "improper constraint: " followed by
// the text itself and a colon. The refused texts include a partial version with a pre-release
// ("1.2-beta"), a number past 64 bits, and a caret whose upper end would have to step past the
// largest major number.
TEST(ConstraintTest, RejectsImproperText) {
  for (const char* text : {"",
                           "   ",
                           ",",
                           "||",
                           "1.0 ||",
                           "|| 1.0",
                           "1.0 | 2.0",
                           ">=",
                           ">= ,1.0",
                           "=>1.0",
                           "==1.0",
                           ">>1.0",
                           "1.x.3",
                           "01.2",
                           "1.2.3.4",
                           "1.2-beta",
                           "~1.2.x-beta",
                           "1.0 -",
                           "- 1.0",
                           ">1.0 - 2.0",
                           "1.0 - <2.0",
                           "1.0 - 2.0 - 3.0",
                           "abc",
                           "1.2.3-",
                           "x.1",
                           "18446744073709551616",
                           "^18446744073709551615"}) {
    auto c = Constraint::Parse(text);
    ASSERT_FALSE(c) << "'" << text << "'";
    EXPECT_THAT(c.error().Text(), StartsWith(std::string("improper constraint: ") + text + ":"))
        << text;
  }
}

TEST(ConstraintTest, WildcardUpperEndAtTheLimit) {
  // The last version number cannot be stepped past; a full version can still be used.
  auto c = Constraint::Parse(">=18446744073709551615.0.0");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Check(V("18446744073709551615.0.1")));
}

}  // namespace
}  // namespace orvix::semver
