/*
 * Tests the macro resolver and the Profile expansion methods against a fixed setup: plugin "p",
 * instance "i1", version "1.2.3-rc.1", work directory "/w", port "7001", and one installed
 * component "other" at "2.0.0+b1". The resolver tests check each macro's value, the
 * first-occurrence rule, the field lists and the error texts. The profile tests parse small YAML
 * manifests and run the phase methods. They check expanded fields and path validation errors, and
 * that a failed expansion is logged and leaves later fields untouched.
 */
#include "manifest/macros.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/filepath.h"
#include "log/capture.h"
#include "manifest/manifest.h"

namespace orvix::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// These helpers dereference the parse result unchecked, so they are only for inputs known to be
// valid.
base::ComponentID ID(std::string_view s) { return *base::ComponentID::Parse(s); }
base::InstanceID Instance(std::string_view s) { return *base::InstanceID::Parse(s); }
semver::Version Ver(std::string_view s) { return *semver::Version::Parse(s); }

const InstalledVersions& Installed() {
  // The build metadata "+b1" is kept, so the $PLUGIN_DIR(other) cases also show the version
  // written out in full.
  static const InstalledVersions installed = {{ID("other"), Ver("2.0.0+b1")}};
  return installed;
}

// An empty log_dir selects the work directory's log tree, which gives "/w/log/plugins/p/i1" for
// $LOGS_DIR.
MacroResolver Resolver(std::string_view log_dir = "") {
  auto r = NewMacroResolver(ID("p"), Instance("i1"), Ver("1.2.3-rc.1"), "/w", Installed(), "7001",
                            log_dir);
  EXPECT_TRUE(r);
  return std::move(r).value();
}

TEST(MacroResolverTest, ExpandsEachMacro) {
  // Captures at debug level, which is the word the $LOG_LEVEL case expects.
  log::LogCapture capture(log::Level::kDebug);
  struct Case {
    std::string text;
    std::vector<Macro> macros;
    std::string want;
  } cases[] = {
      {"$TEMP_DIR/pkg.zip", {Macro::kTempDir}, "/w/temp/p/1.2.3-rc.1/pkg.zip"},
      {"$PLUGIN_DIR/bin", {Macro::kPluginDir}, "/w/plugins/p/1.2.3-rc.1/bin"},
      {"$PLUGIN_DIR(other)/bin", {Macro::kPluginDir}, "/w/plugins/other/2.0.0+b1/bin"},
      {"$PLUGIN_SVC_PORT", {Macro::kPluginSvcPort}, "7001"},
      {"$LOGS_DIR", {Macro::kLogsDir}, "/w/log/plugins/p/i1"},
      {"$OUTBOX_DIR", {Macro::kOutboxDir}, "/w/outbox/p"},
      {"$PLUGIN_STORAGE_DIR", {Macro::kPluginStorageDir}, "/w/plugin-storage/p"},
      {"$PLUGIN_STORAGE_DIR(x.y)", {Macro::kPluginStorageDir}, "/w/plugin-storage/x.y"},
      {"$PLUGIN_INSTANCE_ID", {Macro::kPluginInstanceID}, "i1"},
      {"$GLOBAL_STORAGE_DIR", {Macro::kGlobalStorageDir}, "/w/plugin-storage"},
      {"$PLUGIN_INSTANCE_STORAGE_DIR",
       {Macro::kPluginInstanceStorageDir},
       "/w/plugin-storage/p/i1"},
      {"--log-level=$LOG_LEVEL", {Macro::kLogLevel}, "--log-level=debug"},
      {"$SETCAP", {Macro::kSetcap}, "set-cap"},
      // Every occurrence is replaced.
      {"$TEMP_DIR:$TEMP_DIR", {Macro::kTempDir}, "/w/temp/p/1.2.3-rc.1:/w/temp/p/1.2.3-rc.1"},
      // The first occurrence decides the value of all.
      {"$PLUGIN_STORAGE_DIR(x) $PLUGIN_STORAGE_DIR",
       {Macro::kPluginStorageDir},
       "/w/plugin-storage/x /w/plugin-storage/x"},
      {"$PLUGIN_STORAGE_DIR $PLUGIN_STORAGE_DIR(x)",
       {Macro::kPluginStorageDir},
       "/w/plugin-storage/p /w/plugin-storage/p"},
      {"$PLUGIN_DIR(other):$PLUGIN_DIR",
       {Macro::kPluginDir},
       "/w/plugins/other/2.0.0+b1:/w/plugins/other/2.0.0+b1"},
      // An empty argument is no argument; the parentheses stay.
      {"$PLUGIN_DIR()", {Macro::kPluginDir}, "/w/plugins/p/1.2.3-rc.1()"},
      // Only the listed macros are expanded, in the order listed.
      {"$TEMP_DIR $OUTBOX_DIR", {Macro::kOutboxDir}, "$TEMP_DIR /w/outbox/p"},
      {"$SETCAP $PLUGIN_DIR",
       {Macro::kTempDir, Macro::kPluginDir, Macro::kOutboxDir, Macro::kSetcap},
       "set-cap /w/plugins/p/1.2.3-rc.1"},
      {"no macros here", {Macro::kTempDir}, "no macros here"},
      {"$PLUGIN_INSTANCE_ID/$PLUGIN_INSTANCE_STORAGE_DIR", kStarterArgsMacros,
       "i1//w/plugin-storage/p/i1"},
  };
  // One resolver serves all cases, so cached values carry across them; this works only because
  // every case expects the same argument-free value for a given macro.
  MacroResolver r = Resolver();
  for (const auto& c : cases) {
    auto got = r.Resolve(c.text, c.macros);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(MacroResolverTest, ConfiguredLogDirectory) {
  // A configured log directory replaces "/w/log" as the base.
  MacroResolver r = Resolver("/var/log/agent");
  auto got = r.Resolve("$LOGS_DIR", {Macro::kLogsDir});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/var/log/agent/plugins/p/i1");
}

TEST(MacroResolverTest, LogLevelWords) {
  struct Case {
    log::Level level;
    const char* word;
  } cases[] = {{log::Level::kPanic, "fatal"}, {log::Level::kFatal, "fatal"},
               {log::Level::kError, "error"}, {log::Level::kWarning, "warn"},
               {log::Level::kInfo, "info"},   {log::Level::kDebug, "debug"},
               {log::Level::kTrace, "trace"}};
  for (const auto& c : cases) {
    // Each case needs its own capture and a resolver made after it, so that the first $LOG_LEVEL
    // lookup reads that case's level.
    log::LogCapture capture(c.level);
    MacroResolver r = Resolver();  // values are cached per resolver
    auto got = r.Resolve("$LOG_LEVEL", {Macro::kLogLevel});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.word);
  }
}

TEST(MacroResolverTest, Failures) {
  MacroResolver r = Resolver();
  // "missing" parses as an ID but is not in Installed(), so the lookup fails, not the parse.
  auto got = r.Resolve("$PLUGIN_DIR(missing)/bin", {Macro::kPluginDir});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "\"missing\" plugin is not installed");

  // "9lives" fits the argument pattern but fails ID parsing; the message quotes the whole input
  // text.
  got = r.Resolve("$PLUGIN_DIR(9lives)/bin", {Macro::kPluginDir});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "could not resolve \"$PLUGIN_DIR(9lives)/bin\" macro for \"p\" plugin: invalid ID");

  // In place, what came before the failing macro stays expanded.
  std::string text = "$TEMP_DIR/$PLUGIN_DIR(missing)";
  // $TEMP_DIR is expanded first; $PLUGIN_DIR then fails, so only its occurrence stays raw.
  auto s = r.ResolveInPlace(text, {Macro::kTempDir, Macro::kPluginDir});
  EXPECT_FALSE(s);
  EXPECT_EQ(text, "/w/temp/p/1.2.3-rc.1/$PLUGIN_DIR(missing)");
}

TEST(MacroResolverTest, RelativeWorkDirectoryIsMadeAbsolute) {
  // A default instance and an empty installed set; "work" is resolved against the current
  // directory.
  auto r = NewMacroResolver(ID("p"), {}, Ver("1.0.0"), "work", {}, "", "");
  ASSERT_TRUE(r);
  auto cwd = core::AbsolutePath(".");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(r->WorkDir(), *cwd + "/work");
  auto got = r->Resolve("$LOGS_DIR", {Macro::kLogsDir});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *cwd + "/work/log/plugins/p");  // no instance: no last element
}

// Pins the order of the field lists, since ResolveInPlace expands them in list order.
TEST(MacroResolverTest, FieldMacroLists) {
  EXPECT_THAT(kExecCommandMacros,
              ElementsAre(Macro::kTempDir, Macro::kPluginDir, Macro::kOutboxDir, Macro::kSetcap));
  EXPECT_THAT(kUnzipDirMacros, ElementsAre(Macro::kTempDir, Macro::kPluginDir));
  EXPECT_THAT(kStarterDirMacros, ElementsAre(Macro::kPluginDir, Macro::kPluginInstanceID));
  EXPECT_EQ(kStarterArgsMacros.size(), 9u);
  EXPECT_EQ(MacroName(Macro::kPluginInstanceStorageDir), "$PLUGIN_INSTANCE_STORAGE_DIR");
}

// Profile expansion.

Profile ParseProfile(std::string_view profile_yaml) {
  // Wraps the profile entries in a minimal manifest whose version matches the one the helpers
  // pass; on a parse failure the test is marked failed and a default Profile is returned.
  std::string yaml = "version: 1.2.3-rc.1\nprofiles:\n";
  yaml += profile_yaml;
  auto m = Parse(yaml);
  EXPECT_TRUE(m) << (m ? "" : m.error().Text());
  return m ? m->Profiles.at(0) : Profile();
}

// The install phases run without an instance and with an empty port; none of the lists for these
// fields include $PLUGIN_SVC_PORT anyway.
base::Status Preinstall(Profile& p) {
  return p.ResolvePreinstallation(ID("p"), {}, Ver("1.2.3-rc.1"), "/w", "", "", Installed());
}
base::Status Install(Profile& p) {
  return p.ResolveInstallation(ID("p"), {}, Ver("1.2.3-rc.1"), "/w", "", "", Installed());
}
// Starters get instance "i1" and port "7001", matching the resolver tests.
base::Status Start(Profile& p) {
  return p.ResolveStarters(ID("p"), Instance("i1"), Ver("1.2.3-rc.1"), "/w", "7001", "",
                           Installed());
}

TEST(ProfileResolveTest, Preinstallation) {
  Profile p = ParseProfile(R"(- preinstallation:
    - download: {target: $TEMP_DIR/pkg.zip, artifact: $TEMP_DIR}
    - exec:
        command: $SETCAP
        args: [$OUTBOX_DIR, $PLUGIN_DIR(other), $PLUGIN_SVC_PORT]
)");
  ASSERT_TRUE(Preinstall(p));
  EXPECT_EQ(p.Preinstallation[0].Download->Target, "/w/temp/p/1.2.3-rc.1/pkg.zip");
  EXPECT_EQ(p.Preinstallation[0].Download->Artifact, "$TEMP_DIR");  // not a macro field
  EXPECT_EQ(p.Preinstallation[1].Exec->Command, "set-cap");
  // $SETCAP is in the command list and $PLUGIN_SVC_PORT is not in the args list, so the last arg
  // stays literal.
  EXPECT_THAT(p.Preinstallation[1].Exec->Args,
              ElementsAre("/w/outbox/p", "/w/plugins/other/2.0.0+b1", "$PLUGIN_SVC_PORT"));
}

TEST(ProfileResolveTest, DownloadTargetsMustStayInTheTemporaryDirectory) {
  // The first target lies in another plugin's temp tree, the second resolves to "/w/temp/p/ok"
  // inside the root, and the third climbs out to "/etc/passwd".
  Profile p = ParseProfile(R"(- preinstallation:
    - download: {target: /w/temp/OTHERPLUGIN/file}
    - download: {target: $TEMP_DIR/../../p/ok}
    - download: {target: $TEMP_DIR/../../../etc/passwd}
)");
  auto s = Preinstall(p);
  ASSERT_FALSE(s);
  // The root is the plugin's temp tree without the version, and only rejected paths are listed, in
  // step order.
  EXPECT_EQ(s.error().Text(),
            "invalid paths: [/w/temp/OTHERPLUGIN/file outside: /w/temp/p, "
            "/w/temp/p/1.2.3-rc.1/../../../etc/passwd outside: /w/temp/p]");

  // Calling the validator directly with the same roots gives the same two entries, each tagged
  // with its field.
  core::ErrDisallowedPaths errs =
      ValidatePreinstallationPaths(p.Preinstallation, "/w/temp/p", "/w/plugins");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs.paths()[0].source, "download.target");
  EXPECT_THAT(errs.paths()[0].expected_roots, ElementsAre("/w/temp/p"));
}

TEST(ProfileResolveTest, Installation) {
  // The second step's directory belongs to another plugin but lies under the plugins root, so it
  // passes; the third step has no directory and is skipped.
  Profile p = ParseProfile(R"(- installation:
    - unzip: {zip: $TEMP_DIR/pkg.zip, dir: $PLUGIN_DIR}
    - unzip: {zip: a.zip, dir: /w/plugins/OTHER/1.0.0}
    - unzip: {zip: b.zip}
    - unzip: {zip: c.zip, dir: $TEMP_DIR/x}
    - exec: {command: $PLUGIN_DIR/setup, args: [$TEMP_DIR, $SETCAP]}
)");
  ASSERT_TRUE(Install(p));
  EXPECT_EQ(p.Installation[0].Unzip->Zip, "/w/temp/p/1.2.3-rc.1/pkg.zip");
  EXPECT_EQ(p.Installation[0].Unzip->Dir, "/w/plugins/p/1.2.3-rc.1");
  EXPECT_EQ(p.Installation[3].Unzip->Dir, "/w/temp/p/1.2.3-rc.1/x");
  EXPECT_EQ(p.Installation[4].Exec->Command, "/w/plugins/p/1.2.3-rc.1/setup");
  // $SETCAP is not in the exec args list, so only the command list expands it.
  EXPECT_THAT(p.Installation[4].Exec->Args, ElementsAre("/w/temp/p/1.2.3-rc.1", "$SETCAP"));
}

TEST(ProfileResolveTest, UnzipDirectoriesMustStayInTheTree) {
  // The plugins root itself is accepted, so only the first two steps are reported.
  Profile p = ParseProfile(R"(- installation:
    - unzip: {zip: a.zip, dir: /etc}
    - unzip: {zip: b.zip, dir: /w/temp/q}
    - unzip: {zip: c.zip, dir: /w/plugins}
)");
  auto s = Install(p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "invalid paths: [/etc outside: /w/temp/p or /w/plugins, /w/temp/q outside: /w/temp/p "
            "or /w/plugins]");
  core::ErrDisallowedPaths errs =
      ValidateInstallationPaths(p.Installation, "/w/temp/p", "/w/plugins");
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs.paths()[1].source, "unzip.dir");
}

TEST(ProfileResolveTest, FailedExecExpansionKeepsTheRestAsItWas) {
  log::LogCapture capture;
  Profile p = ParseProfile(R"(- installation:
    - exec: {command: $TEMP_DIR/$PLUGIN_DIR(missing), args: [$TEMP_DIR]}
    - exec: {command: run, args: [$TEMP_DIR, $PLUGIN_DIR(gone), $TEMP_DIR]}
    - unzip: {zip: $TEMP_DIR/a.zip, dir: $PLUGIN_DIR(gone)}
)");
  // Step 0's command keeps the $TEMP_DIR expansion done before its failure, and its args are never
  // touched. Step 1 stops at its second arg. The unzip zip expands but its dir fails.
  auto s = Install(p);
  // The unexpanded unzip directory is relative, so it is outside the tree.
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("$PLUGIN_DIR(gone) outside:"));
  EXPECT_EQ(p.Installation[0].Exec->Command, "/w/temp/p/1.2.3-rc.1/$PLUGIN_DIR(missing)");
  EXPECT_THAT(p.Installation[0].Exec->Args, ElementsAre("$TEMP_DIR"));
  EXPECT_THAT(p.Installation[1].Exec->Args,
              ElementsAre("/w/temp/p/1.2.3-rc.1", "$PLUGIN_DIR(gone)", "$TEMP_DIR"));
  EXPECT_EQ(p.Installation[2].Unzip->Zip, "/w/temp/p/1.2.3-rc.1/a.zip");
  EXPECT_TRUE(capture.Contains("Could not resolve macros in exec action section"));
  EXPECT_TRUE(capture.Contains("Could not resolve macros in args in exec action section"));
  EXPECT_TRUE(capture.Contains("Could not resolve macros in unzip action"));
  EXPECT_TRUE(capture.Contains("level=error"));
  // The error text sits inside a quoted log field, so its own quotes appear escaped.
  EXPECT_TRUE(capture.Contains("\\\"missing\\\" plugin is not installed"));
}

TEST(ProfileResolveTest, Starters) {
  Profile p = ParseProfile(R"(- starters:
    - executable:
        exe: $PLUGIN_DIR/bin/agent
        args: [--port=$PLUGIN_SVC_PORT, $LOGS_DIR, $PLUGIN_STORAGE_DIR(shared), $TEMP_DIR]
        env: [ID=$PLUGIN_INSTANCE_ID, DATA=$PLUGIN_INSTANCE_STORAGE_DIR, ALL=$GLOBAL_STORAGE_DIR,
              OUT=$OUTBOX_DIR]
    - executable:
        exe: bin/tool
        dir: $PLUGIN_DIR/$PLUGIN_INSTANCE_ID
    - executable:
        exe: $PLUGIN_DIR(other)/run
    - {}
)");
  ASSERT_TRUE(Start(p));
  const ExecutableStarter& a = *p.Starters[0].Executable;
  EXPECT_EQ(a.Directory, "/w/plugins/p/1.2.3-rc.1/bin");  // defaulted from exe
  EXPECT_EQ(a.Binary, "/w/plugins/p/1.2.3-rc.1/bin/agent");
  // $TEMP_DIR is not among the starter argument macros, so it stays literal.
  EXPECT_THAT(a.Arguments, ElementsAre("--port=7001", "/w/log/plugins/p/i1",
                                       "/w/plugin-storage/shared", "$TEMP_DIR"));
  EXPECT_THAT(a.EnvironmentVariables, ElementsAre("ID=i1", "DATA=/w/plugin-storage/p/i1",
                                                  "ALL=/w/plugin-storage", "OUT=/w/outbox/p"));
  const ExecutableStarter& b = *p.Starters[1].Executable;
  // A given directory is expanded with the directory list, which includes $PLUGIN_INSTANCE_ID.
  EXPECT_EQ(b.Directory, "/w/plugins/p/1.2.3-rc.1/i1");
  EXPECT_EQ(b.Binary, "/w/plugins/p/1.2.3-rc.1/i1/bin/tool");  // relative to its directory
  const ExecutableStarter& c = *p.Starters[2].Executable;
  EXPECT_EQ(c.Binary, "/w/plugins/other/2.0.0+b1/run");
  // A starter without an executable is skipped, not treated as an error.
  EXPECT_FALSE(p.Starters[3].Executable);
}

TEST(ProfileResolveTest, RelativeProgramWithoutDirectory) {
  // With no directory, the parent of "tool" is "."; the binary is then joined to it and made
  // absolute from the current directory.
  Profile p = ParseProfile("- starters: [{executable: {exe: tool}}]\n");
  ASSERT_TRUE(Start(p));
  auto cwd = core::AbsolutePath(".");
  ASSERT_TRUE(cwd);
  EXPECT_EQ(p.Starters[0].Executable->Directory, ".");
  EXPECT_EQ(p.Starters[0].Executable->Binary, *cwd + "/tool");
}

TEST(ProfileResolveTest, FailedStarterExpansionLeavesTheRest) {
  struct Case {
    const char* starter;
    const char* log;
    ExecutableStarter want;
  } cases[] = {
      {"{exe: $PLUGIN_DIR(missing)/x, args: [$PLUGIN_SVC_PORT]}",
       "Could not resolve macros in executable starter",
       {.Binary = "$PLUGIN_DIR(missing)/x",
        .Arguments = {"$PLUGIN_SVC_PORT"},
        .Directory = "$PLUGIN_DIR(missing)"}},
      {"{exe: $PLUGIN_DIR(missing)/x, dir: /opt, args: [$PLUGIN_SVC_PORT]}",
       "Could not resolve macros in executable starter",
       {.Binary = "$PLUGIN_DIR(missing)/x",
        .Arguments = {"$PLUGIN_SVC_PORT"},
        .Directory = "/opt"}},
      {"{exe: /bin/x, args: [$PLUGIN_SVC_PORT, $PLUGIN_DIR(missing), $PLUGIN_SVC_PORT], env: "
       "[A=$PLUGIN_SVC_PORT]}",
       "Could not resolve macros in arguments in executable starter",
       {.Binary = "/bin/x",
        .Arguments = {"7001", "$PLUGIN_DIR(missing)", "$PLUGIN_SVC_PORT"},
        .Directory = "/bin",
        .EnvironmentVariables = {"A=$PLUGIN_SVC_PORT"}}},
      {"{exe: /bin/x, env: [A=$PLUGIN_SVC_PORT, B=$PLUGIN_DIR(9x), C=$PLUGIN_SVC_PORT]}",
       "Could not resolve macros in environmental variables in executable starter",
       {.Binary = "/bin/x",
        .Directory = "/bin",
        .EnvironmentVariables = {"A=7001", "B=$PLUGIN_DIR(9x)", "C=$PLUGIN_SVC_PORT"}}},
  };
  // Each case starts a fresh capture and profile. The first case fails at the defaulted directory,
  // so binary and args stay raw, and the second fails at the binary. The third fails at its second
  // argument, leaving its third argument and the env raw, and the fourth fails at its second env
  // entry.
  for (const auto& c : cases) {
    log::LogCapture capture;
    Profile p = ParseProfile(std::string("- starters:\n  - executable: ") + c.starter + "\n");
    // Expansion failures are only logged, so Start still succeeds.
    ASSERT_TRUE(Start(p));
    EXPECT_EQ(*p.Starters[0].Executable, c.want) << c.starter;
    EXPECT_TRUE(capture.Contains(c.log)) << c.starter << "\n" << capture.Text();
  }
}

}  // namespace
}  // namespace orvix::manifest
