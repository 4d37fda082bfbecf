/*
 * Unit tests for the metadata helpers: expiry timestamps, path-pattern and hash-prefix delegation
 * matching, and the exact error text that the readers report for bad common fields, envelopes,
 * targets and delegations. The table-driven tests start from one valid document and change a
 * single field per case, so each expected message belongs to that one change.
 */
#include "tuf/metadata.h"

#include <gtest/gtest.h>

namespace orvix::tuf {
namespace {

using nlohmann::json;

TEST(MetadataTest, Expires) {
  auto t = ParseExpires("2030-01-02T03:04:05Z");
  ASSERT_TRUE(t);
  // 1893553445 is the count of seconds since the Unix epoch for that UTC instant, and formatting
  // it back must reproduce the same string byte for byte.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*t), 1893553445);
  EXPECT_EQ(FormatExpires(*t), "2030-01-02T03:04:05Z");
  // Only the exact YYYY-MM-DDTHH:MM:SSZ form is accepted: a missing Z, fractional seconds, a space
  // separator, month 13, a numeric offset, an empty string and plain garbage must all fail.
  for (const char* bad : {"2030-01-02T03:04:05", "2030-01-02T03:04:05.5Z", "2030-01-02 03:04:05Z",
                          "2030-13-02T03:04:05Z", "2030-01-02T03:04:05+00:00", "", "x"}) {
    EXPECT_FALSE(ParseExpires(bad)) << bad;
  }
}

TEST(MetadataTest, PathPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*", "file.txt", true},
      {"*", "dir/file.txt", false},  // "*" stays within one element
      {"dir/*", "dir/file.txt", true},
      {"dir/*", "dir/sub/file.txt", false},
      {"dir/*/file.txt", "dir/sub/file.txt", true},
      {"*/*", "a/b", true},
      {"a/?.txt", "a/b.txt", true},
      {"a/?.txt", "a/bc.txt", false},
      {"a/[bc].txt", "a/c.txt", true},
      {"a/[!bc].txt", "a/c.txt", false},
      {"comp/1.0.0/manifest.yaml", "comp/1.0.0/manifest.yaml", true},
      {"comp/*", "comp", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchPathPattern(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  }
}

TEST(MetadataTest, HashPrefixDelegation) {
  DelegatedRole r;
  r.name = "bins";
  // sha256("abc") = ba7816bf...
  r.path_hash_prefixes = std::vector<std::string>{"00", "ba78"};
  EXPECT_TRUE(r.IsDelegatedPath("abc"));
  r.path_hash_prefixes = std::vector<std::string>{"ba79"};
  EXPECT_FALSE(r.IsDelegatedPath("abc"));
}

// Builds a valid timestamp body and overlays the patch with merge_patch, so each case replaces
// just the fields it names and keeps the rest valid.
json Signed(json body) {
  json s = {{"_type", "timestamp"},
            {"spec_version", "1.0.31"},
            {"version", 1},
            {"expires", "2030-01-01T00:00:00Z"},
            {"meta", {{"snapshot.json", {{"version", 1}}}}}};
  s.merge_patch(body);
  return s;
}

TEST(MetadataTest, CommonFieldErrors) {
  struct Case {
    json patch;
    std::string error;
  };
  // The version checks are strict about JSON type: the string "1" and the float 1.0 are both
  // refused, even though both denote one.
  const Case cases[] = {
      {{{"_type", "snapshot"}}, "expected _type \"timestamp\", got \"snapshot\""},
      {{{"spec_version", "2.0.0"}}, "unsupported spec_version \"2.0.0\""},
      {{{"spec_version", "1"}}, "invalid spec_version \"1\""},
      {{{"spec_version", "1.x.0"}}, "invalid spec_version \"1.x.0\""},
      {{{"version", 0}}, "invalid version 0"},
      {{{"version", "1"}}, "field \"version\" missing or not an integer"},
      {{{"version", 1.0}}, "field \"version\" missing or not an integer"},
      {{{"expires", "soon"}}, "invalid expires \"soon\""},
      {{{"meta", {{"other.json", {{"version", 1}}}}}}, "meta must hold exactly \"snapshot.json\""},
      {{{"meta", {{"snapshot.json", {{"version", 1}, {"length", -1}}}}}},
       "meta \"snapshot.json\": negative length"},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamp(Signed(c.patch));
    ASSERT_FALSE(t) << c.patch.dump();
    EXPECT_EQ(t.error().Text(), c.error);
  }
  // A two-part spec_version such as "1.0" is accepted, while the one-part "1" above is refused.
  EXPECT_TRUE(ParseTimestamp(Signed({{"spec_version", "1.0"}})));
}

TEST(MetadataTest, EnvelopeErrors) {
  for (const char* bad : {"", "[]", "{\"signed\":{}}", R"({"signed":{},"signatures":[1]})",
                          R"({"signed":{"a":1.5},"signatures":[]})", "{\"signed\":"}) {
    EXPECT_FALSE(ParseEnvelope(bad)) << bad;
  }
  // The canonical form sorts object keys and drops whitespace, so the input order "b","a" comes
  // out as {"a":2,"b":1}.
  auto env = ParseEnvelope(R"({"signatures":[{"keyid":"k","sig":"00"}],"signed":{"b":1,"a":2}})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->canonical, R"({"a":2,"b":1})");
  ASSERT_EQ(env->signatures.size(), 1u);
  EXPECT_EQ(env->signatures[0].keyid, "k");

  // Key IDs in a signature list are unique; other clients refuse the file otherwise.
  auto twice = ParseEnvelope(
      R"({"signatures":[{"keyid":"k","sig":"00"},{"keyid":"k","sig":"01"}],"signed":{}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "duplicate key ID \"k\" in signatures");
}

TEST(MetadataTest, TargetsAndDelegations) {
  json s = json::parse(R"({
    "_type": "targets", "spec_version": "1.0.0", "version": 3,
    "expires": "2030-01-01T00:00:00Z",
    "targets": {"a/b.txt": {"length": 3, "hashes": {"sha256": "00"}, "custom": {"x": 1}}},
    "delegations": {"keys": {}, "roles": [
      {"name": "r1", "keyids": [], "threshold": 1, "terminating": true, "paths": ["a/*"]}]}
  })");
  auto t = ParseTargets(s);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->version, 3);
  EXPECT_EQ(t->targets.at("a/b.txt").length, 3u);
  EXPECT_EQ(t->targets.at("a/b.txt").custom["x"], 1);
  ASSERT_TRUE(t->delegations);
  EXPECT_TRUE(t->delegations->roles[0].terminating);

  struct Case {
    const char* pointer;
    json value;
    std::string error;
  };
  // In a JSON pointer "~1" stands for "/", so "a~1b.txt" addresses the target "a/b.txt"; the last
  // case appends a second role with the name of the first.
  const Case cases[] = {
      {"/targets/a~1b.txt/hashes", json::object(), "target \"a/b.txt\": empty hashes"},
      {"/targets/a~1b.txt/length", -3, "target \"a/b.txt\": negative length"},
      {"/delegations/roles/0/path_hash_prefixes", json::array(),
       "delegations: delegated role \"r1\" needs exactly one of \"paths\" and "
       "\"path_hash_prefixes\""},
      {"/delegations/roles/0/name", "snapshot",
       "delegations: delegated role may not be named \"snapshot\""},
      {"/delegations/roles/0/threshold", 0,
       "delegations: delegated role \"r1\": invalid threshold 0"},
      {"/delegations/roles/0/keyids", json::array({"k", "k"}),
       "delegations: delegated role \"r1\": duplicate key IDs in role"},
      {"/delegations/roles/1", json::parse(R"({"name": "r1", "keyids": [], "threshold": 1,
        "terminating": false, "paths": []})"),
       "delegations: duplicate role \"r1\""},
  };
  for (const auto& c : cases) {
    // Each case starts again from the valid document, so only its own change can cause the error.
    json bad = s;
    bad[json::json_pointer(c.pointer)] = c.value;
    auto got = ParseTargets(bad);
    ASSERT_FALSE(got) << c.pointer;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace orvix::tuf
