/*
 * Tests the manifest reader, writer and profile selector through their public functions: Parse on
 * one full document and on tables of accepted and refused inputs, Marshal and Clone for exact text
 * and round trips, and ResolveProfiles and ResolveProfile against a constraint table. It also
 * covers GetSystemAttributes, HashCmd, ExecutableStarter::Command and WatchdogType. Most tests
 * loop over a table of cases and attach the case name or text to each failure, so a new input is
 * one more row. MustParse and Matches wrap Parse so that a failure reports the parser's own error
 * text. The only state the tests share is the process environment, to which one starter test adds
 * a variable.
 */
#include "manifest/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "core/files.h"

namespace orvix::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A document that uses every key once: a repository download, a download with a URL, a plain exec,
// a forced dependency, an unzip, an elevated exec and a starter with both watchdogs, then a second
// profile holding only a name. Macros such as $TEMP_DIR stay as written, because Parse does not
// expand them.
constexpr char kFull[] = R"(schema-version: "1"
id: acme.metrics
display-name: ACME metrics
version: 1.4.0-rc.1+build.7
subscribe-message-topics: [alerts, config]
profiles:
  - name: linux-deb
    constraints:
      os: [linux]
      any:
        pkgmgr: [dpkg, rpm]
      none:
        arch: s390x
    preinstallation:
      - download:
          target: $TEMP_DIR/pkg.zip
          artifact: acme.metrics/1.4.0/pkg.zip
      - download:
          target: $TEMP_DIR/extra.bin
          url: https://downloads.example.com/extra.bin
          artifact: extra
      - exec:
          command: /bin/true
    dependencies:
      - id: acme.base
        version: "*"
        force-stop: true
    installation:
      - unzip:
          zip: $TEMP_DIR/pkg.zip
          dir: $PLUGIN_DIR
      - exec:
          command: $PLUGIN_DIR/setup
          args: [--mode, install]
          elevated: true
    starters:
      - executable:
          exe: $PLUGIN_DIR/bin/metrics
          args: [--port, $PLUGIN_SVC_PORT]
          dir: $PLUGIN_DIR
          env: [LOG=$LOGS_DIR]
          certificates: stdio
          watchdogs: [process, health]
  - name: fallback
)";

// Records a non-fatal failure with the parser's text and returns a default Manifest, so the caller
// goes on and its own ASSERTs stop the test on missing parts such as the version.
Manifest MustParse(std::string_view text) {
  auto m = Parse(text);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? *m : Manifest();
}

// Each field is checked as written, including the pre-release and build parts of the version and
// an absent url that reads as empty.
TEST(ParseTest, ReadsEveryField) {
  Manifest m = MustParse(kFull);
  EXPECT_EQ(m.SchemaVersion, "1");
  EXPECT_EQ(m.ID.str(), "acme.metrics");
  EXPECT_EQ(m.DisplayName, "ACME metrics");
  ASSERT_TRUE(m.Version);
  EXPECT_EQ(m.Version->String(), "1.4.0-rc.1+build.7");
  EXPECT_THAT(m.SubscribeMessageTopics, ElementsAre("alerts", "config"));
  ASSERT_EQ(m.Profiles.size(), 2u);

  const Profile& p = m.Profiles[0];
  EXPECT_EQ(p.Name, "linux-deb");
  // Three top-level entries in document order: os, any and none.
  ASSERT_EQ(p.Constraints.entries.size(), 3u);
  EXPECT_EQ(p.Constraints.entries[0].first, "os");
  EXPECT_EQ(p.Constraints.entries[0].second.kind, ConstraintValue::Kind::kList);

  ASSERT_EQ(p.Preinstallation.size(), 3u);
  ASSERT_TRUE(p.Preinstallation[0].Download);
  EXPECT_FALSE(p.Preinstallation[0].Exec);
  EXPECT_EQ(p.Preinstallation[0].Download->Target, "$TEMP_DIR/pkg.zip");
  // The first download has no url key, so URL is empty and only the artifact names what to fetch.
  EXPECT_EQ(p.Preinstallation[0].Download->URL, "");
  EXPECT_EQ(p.Preinstallation[0].Download->Artifact, "acme.metrics/1.4.0/pkg.zip");
  EXPECT_EQ(p.Preinstallation[1].Download->URL, "https://downloads.example.com/extra.bin");
  ASSERT_TRUE(p.Preinstallation[2].Exec);
  EXPECT_EQ(p.Preinstallation[2].Exec->Command, "/bin/true");
  // elevated was left out, so it keeps its default of false.
  EXPECT_FALSE(p.Preinstallation[2].Exec->Elevated);

  ASSERT_EQ(p.Dependencies.size(), 1u);
  EXPECT_EQ(p.Dependencies[0].ID.str(), "acme.base");
  EXPECT_EQ(p.Dependencies[0].Version.String(), "*");
  EXPECT_TRUE(p.Dependencies[0].ForceStop);

  ASSERT_EQ(p.Installation.size(), 2u);
  ASSERT_TRUE(p.Installation[0].Unzip);
  EXPECT_EQ(p.Installation[0].Unzip->Dir, "$PLUGIN_DIR");
  ASSERT_TRUE(p.Installation[1].Exec);
  EXPECT_THAT(p.Installation[1].Exec->Args, ElementsAre("--mode", "install"));
  EXPECT_TRUE(p.Installation[1].Exec->Elevated);

  ASSERT_EQ(p.Starters.size(), 1u);
  ASSERT_TRUE(p.Starters[0].Executable);
  const ExecutableStarter& e = *p.Starters[0].Executable;
  EXPECT_EQ(e.Binary, "$PLUGIN_DIR/bin/metrics");
  EXPECT_THAT(e.Arguments, ElementsAre("--port", "$PLUGIN_SVC_PORT"));
  EXPECT_EQ(e.Directory, "$PLUGIN_DIR");
  EXPECT_THAT(e.EnvironmentVariables, ElementsAre("LOG=$LOGS_DIR"));
  EXPECT_EQ(e.Certificates, "stdio");
  EXPECT_THAT(e.Watchdogs, ElementsAre(Watchdog::kProcess, Watchdog::kHealth));
  EXPECT_TRUE(e.HasProcessWatchdog());
  EXPECT_TRUE(e.HasHealthWatchdog());

  // A profile with only a name equals a default Profile with that name, so Parse fills in no
  // optional part of its own.
  EXPECT_EQ(m.Profiles[1], Profile{.Name = "fallback"});
}

// Inputs at the edge of what Parse accepts. An empty profiles list passes, although an absent or
// null one is refused; numbers and booleans fill text fields; a starter written as {} has no
// executable; the http scheme check ignores case; and a dependency version of ' * ' counts as '*'.
TEST(ParseTest, AcceptsMinimalForms) {
  struct Case {
    const char* name;
    const char* yaml;
  } cases[] = {
      {"no id, empty profile list", "version: 1.0.0\nprofiles: []\n"},
      {"null profile entry", "version: 1.0.0\nprofiles: [~]\n"},
      {"scalars of any kind in text fields",
       "version: 1.0.0\nschema-version: 1\ndisplay-name: true\nprofiles: [{name: 2.5}]\n"},
      {"yes/no booleans",
       "version: 1.0.0\nprofiles:\n- installation:\n  - exec: {command: x, elevated: yes}\n"},
      {"starter without executable", "version: 1.0.0\nprofiles:\n- starters: [{}]\n"},
      {"http url in any case",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - download: {target: t, url: "
       "'HTTP://h/x'}\n"},
      {"dependency version with spaces",
       "version: 1.0.0\nprofiles:\n- dependencies: [{id: a, version: ' * '}]\n"},
  };
  // EXPECT keeps the loop going after a failure, so one run reports every rejected row.
  for (const auto& c : cases) {
    auto m = Parse(c.yaml);
    EXPECT_TRUE(m) << c.name << ": " << (m ? "" : m.error().Text());
  }
}

// Each row pins the whole error text, or with prefix only its start. The rows show that the
// version is checked first: the empty document reports an empty version, not missing profiles.
// Errors from the YAML layer carry the line of the offending node, and duplicates name both lines;
// semantic errors such as "invalid manifest format" carry no line.
TEST(ParseTest, RejectsInvalidDocuments) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* error;  // the whole text, or with `prefix` its beginning
    bool prefix = false;
  } cases[] = {
      {"missing version", "profiles: []\n",
       "parsing version from string : invalid semantic version \"\": empty version"},
      {"malformed version", "version: 1.2\nprofiles: []\n",
       "parsing version from string 1.2: invalid semantic version \"1.2\": expected "
       "MAJOR.MINOR.PATCH"},
      {"leading v", "version: v1.2.3\nprofiles: []\n",
       "parsing version from string v1.2.3: ", true},
      {"missing profiles", "version: 1.0.0\n", "profiles section cannot be empty"},
      {"null profiles", "version: 1.0.0\nprofiles: ~\n", "profiles section cannot be empty"},
      {"empty document", "", "parsing version from string : ", true},
      {"invalid id", "id: 9lives\nversion: 1.0.0\nprofiles: []\n", "invalid id 9lives: invalid ID"},
      {"unknown top-level key", "version: 1.0.0\nprofiles: []\nextra: 1\n",
       "yaml: line 3: field extra not found in type manifest.Manifest"},
      {"unknown profile key", "version: 1.0.0\nprofiles:\n- nme: x\n",
       "yaml: line 3: field nme not found in type manifest.Profile"},
      {"unknown starter key",
       "version: 1.0.0\nprofiles:\n- starters:\n  - executable: {exe: a, x: 1}\n",
       "yaml: line 4: field x not found in type manifest.ExecutableStarter"},
      {"unknown download key",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - download: {target: a, sha: 1}\n",
       "yaml: line 4: field sha not found in type manifest.Download"},
      {"duplicate top-level key", "version: 1.0.0\nversion: 1.0.1\nprofiles: []\n",
       "yaml: line 2: mapping key \"version\" already defined at line 1"},
      {"duplicate key deep in constraints",
       "version: 1.0.0\nprofiles:\n- constraints:\n    any:\n      os: linux\n      os: x\n",
       "yaml: line 6: mapping key \"os\" already defined at line 5"},
      {"duplicate key in a step",
       "version: 1.0.0\nprofiles:\n- installation:\n  - exec:\n      command: a\n      command: "
       "b\n",
       "yaml: line 6: mapping key \"command\" already defined at line 5"},
      {"preinstallation with two keys",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - download: {target: a}\n    exec: "
       "{command: b}\n",
       "invalid manifest format"},
      {"preinstallation with unzip",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - unzip: {}\n", "invalid manifest format"},
      {"empty preinstallation entry", "version: 1.0.0\nprofiles:\n- preinstallation: [{}]\n",
       "invalid manifest format"},
      {"scalar preinstallation entry", "version: 1.0.0\nprofiles:\n- preinstallation: [exec]\n",
       "invalid manifest format"},
      {"installation with download",
       "version: 1.0.0\nprofiles:\n- installation:\n  - download: {target: a}\n",
       "invalid manifest format"},
      {"installation with two keys",
       "version: 1.0.0\nprofiles:\n- installation:\n  - exec: {command: a}\n    unzip: {zip: b}\n",
       "invalid manifest format"},
      {"ftp download url",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - download: {target: a, url: "
       "'ftp://h/x'}\n",
       "download URL scheme is not http or https"},
      {"absolute path as url",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - download: {target: a, url: /x}\n",
       "download URL scheme is not http or https"},
      {"relative url",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - download: {target: a, url: x/y}\n",
       "parse \"x/y\": invalid URI for request"},
      {"url without host",
       "version: 1.0.0\nprofiles:\n- preinstallation:\n  - download: {target: a, url: "
       "'http:///x'}\n",
       "download URL \"http:///x\" has no host"},
      {"dependency with exact version",
       "version: 1.0.0\nprofiles:\n- dependencies: [{id: a, version: 1.2.3}]\n",
       "only '*' dependency version is supported"},
      {"dependency with a range",
       "version: 1.0.0\nprofiles:\n- dependencies: [{id: a, version: '>=1.0'}]\n",
       "only '*' dependency version is supported"},
      {"dependency with broken version",
       "version: 1.0.0\nprofiles:\n- dependencies: [{id: a, version: '>=x.1'}]\n",
       "parsing version >=x.1: improper constraint: >=x.1: ", true},
      {"dependency without version", "version: 1.0.0\nprofiles:\n- dependencies: [{id: a}]\n",
       "parsing version : improper constraint: : empty range"},
      {"dependency with invalid id",
       "version: 1.0.0\nprofiles:\n- dependencies: [{id: a., version: '*'}]\n",
       "invalid id a.: invalid ID"},
      {"invalid watchdog",
       "version: 1.0.0\nprofiles:\n- starters:\n  - executable: {watchdogs: [process, ping]}\n",
       "invalid watchdog type: ping"},
      {"mapping for a text field", "version: 1.0.0\nprofiles:\n- name: {a: b}\n",
       "yaml: line 3: cannot unmarshal !!map into string"},
      {"text for a list", "version: 1.0.0\nsubscribe-message-topics: a\nprofiles: []\n",
       "yaml: line 2: cannot unmarshal !!str `a` into []string"},
      {"quoted boolean",
       "version: 1.0.0\nprofiles:\n- installation:\n  - exec: {command: x, elevated: 'true'}\n",
       "yaml: line 4: cannot unmarshal !!str `true` into bool"},
      {"number for a boolean",
       "version: 1.0.0\nprofiles:\n- dependencies: [{id: a, version: '*', force-stop: 1}]\n",
       "yaml: line 3: cannot unmarshal !!int `1` into bool"},
      {"profiles not a list", "version: 1.0.0\nprofiles: {a: 1}\n",
       "yaml: line 2: cannot unmarshal !!map into []manifest.Profile"},
      {"document not a mapping", "- a\n",
       "yaml: line 1: cannot unmarshal !!seq into manifest.Manifest"},
      {"constraints not a mapping", "version: 1.0.0\nprofiles:\n- constraints: [os]\n",
       "yaml: line 3: cannot unmarshal !!seq into manifest.Constraints"},
      {"integer key in a nested operator",
       "version: 1.0.0\nprofiles:\n- constraints:\n    any: {1: linux}\n",
       "constraints: keys must be strings"},
      {"boolean key at top level", "version: 1.0.0\nprofiles:\n- constraints: {true: x}\n",
       "constraints: keys must be strings"},
      {"list key", "version: 1.0.0\nprofiles:\n- constraints:\n    all: {[a]: b}\n",
       "constraints: keys must be strings"},
      {"mistagged scalar", "version: 1.0.0\nprofiles:\n- constraints: {os: !!int abc}\n",
       "yaml: line 3: cannot decode !!str `abc` as a !!int"},
      {"syntax error", "version: [1.0.0\n", "yaml: ", true},
      {"invalid UTF-8", "version: \xff\n", "yaml: invalid UTF-8 at offset 9"},
      {"overlong UTF-8", "version: \xc0\xaf\n", "yaml: invalid UTF-8 at offset 9"},
      {"UTF-16 surrogate", "version: \xed\xa0\x80\n", "yaml: invalid UTF-8 at offset 9"},
      {"raw control character", "version: 1.0.0\x01\n", "yaml: control character at offset 14"},
      {"raw C1 control character", "version: \xc2\x80\n", "yaml: control character at offset 9"},
      {"self-referencing alias", "version: 1.0.0\nprofiles: &a [*a]\n", "yaml: ", true},
  };
  // ASSERT_FALSE stops at the first document that was accepted, before error() would be read from
  // a parsed value.
  for (const auto& c : cases) {
    auto m = Parse(c.yaml);
    ASSERT_FALSE(m) << c.name;
    if (c.prefix) {
      EXPECT_THAT(m.error().Text(), ::testing::StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(m.error().Text(), c.error) << c.name;
    }
  }
}

// Mappings short and long (the strict check searches a short one in order and indexes a long
// one): a repeated key is found wherever it stands, with both lines; keys that differ pass.
TEST(ParseTest, RepeatedKeysAreFoundInMappingsOfEveryLength) {
  // Pads indices below 10 with a zero so that every key has the same width: 3 gives k03 and 12
  // gives k12.
  auto key = [](int i) { return std::string(i < 10 ? "k0" : "k") + std::to_string(i); };
  // The counts run from one key to forty, so both the short and the long kinds of mapping named
  // above are reached.
  for (int keys : {1, 2, 16, 17, 40}) {
    std::string yaml = "version: 1.0.0\nprofiles:\n- constraints:\n";  // keys from line 4
    for (int i = 0; i < keys; ++i) yaml += "    " + key(i) + ": x\n";
    SCOPED_TRACE(keys);
    EXPECT_TRUE(Parse(yaml).has_value());
    // The repeated key is the first, the middle and the last one; with a single key all three are
    // k00.
    for (int repeated : {0, keys / 2, keys - 1}) {
      const std::string text = yaml + "    " + key(repeated) + ": y\n";
      auto m = Parse(text);
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(),
                base::Sprintf("yaml: line %d: mapping key %q already defined at line %d", 4 + keys,
                              key(repeated), 4 + repeated));
    }
  }
  // Keys that are not scalars are compared by their text too.
  auto lists = Parse("version: 1.0.0\nprofiles:\n- constraints:\n    all: {[a]: b, [a]: c}\n");
  ASSERT_FALSE(lists);
  EXPECT_THAT(lists.error().Text(), HasSubstr("already defined at line 4"));
  // Text beyond ASCII, tabs and CRLF line ends are fine.
  auto text = Parse(
      "version: 1.0.0\r\ndisplay-name: \"Mesures \xc3\xa9\t\xe2\x82\xac\"\r\nprofiles: []\r\n");
  // gtest builds the streamed message only on failure, so error() is never read from a parsed
  // value.
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(text->DisplayName, "Mesures \xc3\xa9\t\xe2\x82\xac");
}

// Each level is a list of ten aliases to the level before, so a0 holds 10 scalars and a8 stands
// for 10^9. The document has neither version nor profiles, yet the error is the size error, so the
// size limit is hit before any field is decoded.
TEST(ParseTest, BillionLaughsIsRefused) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Builds levels a1 to a8, each an anchored list of the previous alias followed by nine more
  // copies of it.
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 0; j < 9; ++j) yaml += ", " + prev;
    yaml += "]\n";
  }
  auto m = Parse(yaml);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "yaml: document too large");
}

// Shows what the writer leaves out and what it keeps. display-name is written even when empty,
// while an empty id, name, url, args or env is left out. A dependency with a default Version is
// written as "*" with force-stop false, and a Profile with nothing set becomes {}.
TEST(MarshalTest, WritesKeysInOrderAndLeavesOutEmptyParts) {
  Manifest m;
  m.SchemaVersion = "1";
  m.Version = *semver::Version::Parse("2.0.0");
  Profile p;
  p.Preinstallation.push_back({.Download = Download{.Target = "t", .Artifact = "a"}});
  p.Preinstallation.push_back(
      {.Download = Download{.Target = "t2", .URL = "https://h/x", .Artifact = "a2"}});
  // A default-constructed constraint is written as "*", which is the one value Parse accepts on
  // the way back.
  p.Dependencies.push_back({.ID = *base::ComponentID::Parse("dep"), .Version = {}});
  p.Starters.push_back(
      {.Executable = ExecutableStarter{.Binary = "bin", .Watchdogs = {Watchdog::kHealth}}});
  // The second, empty profile checks the flow form written for a mapping with no keys.
  m.Profiles = {p, Profile{}};
  auto text = Marshal(m);
  // The message is built only on failure, so error() is read only from a failed result.
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"(schema-version: "1"
display-name: ""
version: 2.0.0
profiles:
  - preinstallation:
      - download:
          target: t
          artifact: a
      - download:
          target: t2
          url: https://h/x
          artifact: a2
    dependencies:
      - id: dep
        version: "*"
        force-stop: false
    starters:
      - executable:
          exe: bin
          watchdogs:
            - health
  - {}
)");
}

TEST(MarshalTest, Failures) {
  // A default Manifest has no Version.
  Manifest m;
  auto text = Marshal(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "manifest version is missing");

  m.Version = semver::Version(1, 0, 0);
  m.Profiles.push_back(
      {.Starters = {{.Executable = ExecutableStarter{.Watchdogs = {static_cast<Watchdog>(7)}}}}});
  text = Marshal(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "unknown watchdog type: 7");

  // Clone goes through Marshal, so it fails with the same cause, only prefixed.
  auto copy = Clone(m);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().Text(), "failed to clone manifest: unknown watchdog type: 7");
}

// Written text parses back equal and writes out unchanged. The fuzz target checks the same
// property on arbitrary bytes.
TEST(MarshalTest, RoundTripKeepsEverything) {
  Manifest m = MustParse(kFull);
  auto text = Marshal(m);
  ASSERT_TRUE(text) << text.error().Text();
  Manifest back = MustParse(*text);
  EXPECT_EQ(back, m) << *text;
  auto again = Marshal(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

TEST(MarshalTest, RoundTripKeepsScalarKinds) {
  // Text that looks like a number or boolean stays text, plain numbers stay numbers.
  Manifest m = MustParse(R"(version: 1.0.0
display-name: "null"
profiles:
  - name: "123"
    constraints:
      os: "1"
      arch: 1
      pkgmgr: [~, "true", true, 0x1F, 1.5e3, "", 'it''s: quoted']
      any:
        service-manager: {nested: [x]}
)");
  auto text = Marshal(m);
  ASSERT_TRUE(text);
  Manifest back = MustParse(*text);
  EXPECT_EQ(back, m) << *text;
  // The entries keep document order: os, arch, pkgmgr, any.
  const auto& entries = back.Profiles[0].Constraints.entries;
  // os: "1" was quoted, so it is a string; arch: 1 was plain, so it is kOther and would never
  // match a host.
  EXPECT_EQ(entries[0].second.kind, ConstraintValue::Kind::kString);
  EXPECT_EQ(entries[1].second.kind, ConstraintValue::Kind::kOther);
  const auto& items = entries[2].second.items;
  // The seven items are null, a quoted true, a plain true, a hex number, an exponent, a quoted
  // empty string and a single-quoted string.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].kind, ConstraintValue::Kind::kNull);
  EXPECT_EQ(items[1].kind, ConstraintValue::Kind::kString);
  EXPECT_EQ(items[2].kind, ConstraintValue::Kind::kOther);
  EXPECT_EQ(items[3].kind, ConstraintValue::Kind::kOther);
  EXPECT_EQ(items[4].kind, ConstraintValue::Kind::kOther);
  EXPECT_EQ(items[5].kind, ConstraintValue::Kind::kString);
  // Inside single quotes the doubled quote reads as one, and the colon is kept as text.
  EXPECT_EQ(items[6].text, "it's: quoted");
}

TEST(CloneTest, IsAnEqualIndependentCopy) {
  Manifest m = MustParse(kFull);
  auto copy = Clone(m);
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(*copy, m);
  // Renaming the copy leaves the source as it was parsed, so the two share no profile data.
  copy->Profiles[0].Name = "changed";
  EXPECT_EQ(m.Profiles[0].Name, "linux-deb");
}

// Profile selection.

Attributes LinuxHost(std::string arch = "amd64", std::string pkgmgr = "dpkg") {
  // All four keys that GetSystemAttributes produces. arch and pkgmgr are parameters, so a row can
  // describe a different host.
  return {{"os", "linux"}, {"arch", arch}, {"pkgmgr", pkgmgr}, {"service-manager", "systemd"}};
}

// Wraps one constraints block in a manifest with a single profile and reports whether that profile
// is selected.
bool Matches(const std::string& constraints_yaml, const Attributes& attrs) {
  std::string yaml = "version: 1.0.0\nprofiles:\n  - constraints:\n";
  // Each line is indented six spaces under constraints, so rows can write nested operators with
  // their own relative indentation.
  for (std::string_view line : base::SplitString(constraints_yaml, '\n')) {
    yaml += "      " + std::string(line) + "\n";
  }
  auto m = Parse(yaml);
  EXPECT_TRUE(m) << yaml << (m ? "" : m.error().Text());
  if (!m) return false;
  return ResolveProfiles(*m, attrs).size() == 1;
}

// The rows walk through the rules of Constraints::Holds. At the top level a list folds by
// conjunction, so pkgmgr: [rpm, dpkg] fails on either host, since one attribute cannot equal both;
// under any it folds by disjunction and passes. Likewise os: [linux, 1] fails because 1 is kOther
// and counts as false in conjunction, while any: os: [1, linux] passes on linux.
TEST(ProfileSelectionTest, ConstraintTable) {
  // A host with no pkgmgr or service-manager entry, for the rows where an absent attribute reads
  // as "".
  Attributes no_pkgmgr = {{"os", "linux"}, {"arch", "amd64"}};
  struct Case {
    const char* constraints;
    Attributes attrs;
    bool want;
  } cases[] = {
      {"os: [linux]", LinuxHost(), true},
      {"os: linux", LinuxHost(), true},
      {"os: windows", LinuxHost(), false},
      {"os: [linux, windows]", LinuxHost(), false},  // top level: every element must equal
      {"pkgmgr: [rpm, dpkg]", LinuxHost("amd64", "rpm"), false},
      {"pkgmgr: [rpm, dpkg]", LinuxHost("amd64", "dpkg"), false},
      {"any:\n  pkgmgr: [rpm, dpkg]", LinuxHost("amd64", "rpm"), true},
      {"any:\n  pkgmgr: [rpm, dpkg]", LinuxHost("amd64", "dpkg"), true},
      {"any:\n  pkgmgr: [rpm, dpkg]", LinuxHost("amd64", "unknown"), false},
      {"none:\n  os: linux\n  arch: amd64", LinuxHost("amd64"), false},
      {"none:\n  os: linux\n  arch: amd64", LinuxHost("arm64"), true},
      {"pkgmgr: ''", no_pkgmgr, true},  // an absent attribute reads as ""
      {"pkgmgr: dpkg", no_pkgmgr, false},
      {"any:\n  pkgmgr: ['', rpm]", no_pkgmgr, true},
      {"os: []", LinuxHost(), true},  // nothing to fold
      {"any:\n  os: []", LinuxHost(), false},
      {"os: 1", {{"os", "1"}}, false},  // only strings compare
      {"os: '1'", {{"os", "1"}}, true},
      {"os: true", {{"os", "true"}}, false},
      {"os: [linux, 1]", LinuxHost(), false},
      {"any:\n  os: [1, linux]", LinuxHost(), true},
      {"os: {a: b}", LinuxHost(), false},
      {"os: ~", {{"os", ""}}, false},
      {"all: {}", LinuxHost(), true},  // empty groups
      {"any: {}", LinuxHost(), false},
      {"none: {}", LinuxHost(), false},
      {"all: x", LinuxHost(), true},  // operators with non-mapping values count as empty groups
      {"any: [os]", LinuxHost(), false},
      {"none: linux", LinuxHost(), false},
      {"all:\n  os: linux\n  arch: amd64", LinuxHost(), true},
      {"all:\n  os: linux\n  arch: arm64", LinuxHost(), false},
      {"any:\n  os: windows\n  arch: amd64", LinuxHost(), true},
      {"any:\n  os: windows\n  all:\n    arch: amd64\n    pkgmgr: dpkg", LinuxHost(), true},
      {"any:\n  os: windows\n  all:\n    arch: amd64\n    pkgmgr: rpm", LinuxHost(), false},
      {"any:\n  none:\n    os: linux", LinuxHost(), false},
      {"none:\n  any:\n    arch: [arm64, s390x]", LinuxHost(), true},
      {"os: linux\nnone:\n  pkgmgr: rpm\nservice-manager: systemd", LinuxHost(), true},
      {"os: linux\nservice-manager: init", LinuxHost(), false},
  };
  // The rows have no names, so the constraint text labels each failure.
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(c.constraints, c.attrs), c.want) << c.constraints;
  }
}

// An absent constraints key and an empty constraints mapping both hold on every host.
TEST(ProfileSelectionTest, ProfilesWithoutConstraintsMatchEveryHost) {
  Manifest m = MustParse(R"(version: 1.0.0
profiles:
  - name: a
  - name: rpm-only
    constraints: {pkgmgr: rpm}
  - name: b
    constraints: {}
)");
  auto profiles = ResolveProfiles(m, LinuxHost());
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].Name, "a");
  EXPECT_EQ(profiles[1].Name, "b");
  // With no attributes at all, rpm-only compares "" with rpm and fails, while the other two still
  // match.
  EXPECT_EQ(ResolveProfiles(m, {}).size(), 2u);

  // On an rpm host all three match; ResolveProfile returns the first in manifest order and counts
  // all of them.
  ProfileMatch match = ResolveProfile(m, LinuxHost("amd64", "rpm"));
  EXPECT_EQ(match.count, 3u);
  ASSERT_TRUE(match.profile);
  EXPECT_EQ(match.profile->Name, "a");

  // When no profile matches, profile is empty and count is zero.
  Manifest none = MustParse("version: 1.0.0\nprofiles: [{constraints: {os: windows}}]\n");
  match = ResolveProfile(none, LinuxHost());
  EXPECT_EQ(match.count, 0u);
  EXPECT_FALSE(match.profile);
}

// Meets the GetSystemAttributes template only through these two methods; a returned std::string
// satisfies the requirement that the result convert to string_view.
struct FakeFacts {
  std::string PkgMgr() const { return "rpm"; }
  std::string ServiceManager() const { return "init"; }
};

TEST(SystemAttributesTest, NamesTheHost) {
  // os and arch do not depend on the facts; only pkgmgr and service-manager are taken from them.
  Attributes a = GetSystemAttributes(FakeFacts());
  EXPECT_EQ(a.at("os"), "linux");
  EXPECT_EQ(a.at("arch"), BuildArch());
  EXPECT_EQ(a.at("pkgmgr"), "rpm");
  EXPECT_EQ(a.at("service-manager"), "init");
  EXPECT_EQ(a.size(), 4u);
#if defined(__x86_64__)
  // The exact architecture word is pinned only on x86-64 and AArch64 builds; other builds rely on
  // the BuildArch comparison above.
  EXPECT_EQ(BuildArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(BuildArch(), "arm64");
#endif
}

// The space after the command is always written, so a command with no arguments hashes "cmd " and
// an empty command hashes a single space. An empty argument adds one more space between its
// neighbours, as the rows show.
TEST(HashCmdTest, HashesCommandSpaceArguments) {
  struct Case {
    ExecAction action;
    std::string text;
  } cases[] = {
      {{.Command = "/bin/setcap"}, "/bin/setcap "},
      {{.Command = "a", .Args = {"b"}}, "a b"},
      {{.Command = "a", .Args = {"b c", "", "d"}}, "a b c  d"},
      {{.Command = "", .Args = {}}, " "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HashCmd(c.action), core::Sha256Hex(c.text)) << c.text;
  }
  // Known value: SHA-256 of "ls ".
  EXPECT_EQ(HashCmd({.Command = "ls"}),
            "a57e32f7ac3a30948da8018e25ad191634fa21e3905aa9d41701dffe705250e2");
}

TEST(ExecutableStarterTest, CommandCarriesEverything) {
  ExecutableStarter e{.Binary = "/opt/p/bin",
                      .Arguments = {"-a", "b"},
                      .Directory = "/opt/p",
                      .EnvironmentVariables = {"FOO=1", "PATH=/override"}};
  // Set before Command is built; the test then looks for it in the resulting environment. It stays
  // set for the rest of the process.
  setenv("ORVIX_MANIFEST_TEST_VAR", "x", 1);
  core::Command cmd = e.Command();
  EXPECT_EQ(cmd.path(), "/opt/p/bin");
  EXPECT_THAT(cmd.args(), ElementsAre("-a", "b"));
  EXPECT_EQ(cmd.dir(), "/opt/p");
  ASSERT_TRUE(cmd.env());
  const auto& env = *cmd.env();
  // At least the test variable and the two manifest entries.
  ASSERT_GE(env.size(), 3u);
  EXPECT_THAT(env, ::testing::Contains("ORVIX_MANIFEST_TEST_VAR=x"));
  // The manifest's entries come last, so they win over the agent's.
  EXPECT_EQ(env[env.size() - 2], "FOO=1");
  EXPECT_EQ(env.back(), "PATH=/override");
  // No watchdogs are listed, so both checks are false.
  EXPECT_FALSE(e.HasProcessWatchdog());
  EXPECT_FALSE(e.HasHealthWatchdog());
}

// Runs a real shell. Standard output and standard error go to separate handlers line by line, and
// GREETING is given through EnvironmentVariables.
TEST(ExecutableStarterTest, CommandRunsWithOutputHandlers) {
  ExecutableStarter e{.Binary = "/bin/sh",
                      .Arguments = {"-c", "echo \"$GREETING\"; echo oops >&2"},
                      .Directory = "/",
                      .EnvironmentVariables = {"GREETING=hello"}};
  std::vector<std::string> out, err;
  // Each handler receives a line without its newline, as the expected "hello" shows.
  core::Command cmd = e.Command([&](std::string_view l) { out.emplace_back(l); },
                                [&](std::string_view l) { err.emplace_back(l); });
  auto status = cmd.Run();
  // The outer check covers running the command at all; Success then checks how the child itself
  // ended.
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->Success());
  EXPECT_THAT(out, ElementsAre("hello"));
  EXPECT_THAT(err, ElementsAre("oops"));
}

TEST(WatchdogTest, Words) {
  EXPECT_EQ(WatchdogType(Watchdog::kProcess), "process");
  EXPECT_EQ(WatchdogType(Watchdog::kHealth), "health");
  // A value outside the enum gives an empty word here, while Marshal refuses the same value with
  // an error.
  EXPECT_EQ(WatchdogType(static_cast<Watchdog>(9)), "");
}

}  // namespace
}  // namespace orvix::manifest
