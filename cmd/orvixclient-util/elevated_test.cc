/*
 * Tests the checks that stand between an elevated manifest step and its run as root. These cover
 * refusing bad options, finding the work-directory paths a step names, and mapping each such path
 * to a copy of signed bytes that an earlier step wrote. They also cover rewriting the step to run
 * on those copies, running it with a fixed environment, and replacing a file with a root-owned
 * copy that carries a capability. SignedCopiesTest builds its SignedCopies from
 * WritesOf(SampleProfile()) with a fetch callback that records each artifact and writes its bytes
 * from an in-memory map. Tests that need root skip themselves otherwise.
 */
#include "orvixclient-util/elevated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "compression/test_zip.h"
#include "core/filepath.h"
#include "core/test_support.h"
#include "orvixclient-util/test_capability.h"

namespace orvix::utilcmd {
namespace {

namespace fs = std::filesystem;
using core::testing::ReadFile;
using core::testing::ScratchDir;
using core::testing::WriteFile;
using testing::CapabilityOf;
using ::testing::HasSubstr;

// Work directory for the path tests; it is never created on disk, because those calls only match
// step text against it.
constexpr char kW[] = "/w";

// Every step built here is marked Elevated, and its arguments default to none.
manifest::ExecAction Step(std::string command, std::vector<std::string> args = {}) {
  return {.Command = std::move(command), .Args = std::move(args), .Elevated = true};
}

// Each refusal is matched by a substring of the error text. The two passing checks at the end show
// that any_flag with an existing work dir is enough, and that set_cap passes with the allowed
// capability and an existing path.
TEST(ElevatedOptionsTest, RefusalsBeforeAnythingIsFetched) {
  ScratchDir dir;
  // A real file, so that set_cap cases which reach the path check have something to find.
  WriteFile(dir.Sub("bin"), "x");
  const ElevatedOptions ok = {.any_flag = true, .work_dir = dir.path()};
  struct Case {
    const char* name;
    ElevatedOptions options;
    const char* error;
  };
  ElevatedOptions no_flags;
  ElevatedOptions no_work_dir = ok;
  no_work_dir.work_dir = "";
  ElevatedOptions other_cap = ok;
  other_cap.set_cap = true;
  other_cap.path = dir.Sub("bin");
  other_cap.capability = "cap_sys_admin+ep";
  // Each case copies the one before and changes a single field, so each fails for one reason only:
  // missing_path carries the allowed capability, leaving its path as the only fault.
  ElevatedOptions empty_cap = other_cap;
  empty_cap.capability = "";
  ElevatedOptions missing_path = other_cap;
  missing_path.capability = kAllowedCapability;
  missing_path.path = dir.Sub("nothing");
  const Case cases[] = {
      {"no flags", no_flags, "no flags have been set"},
      {"no work dir", no_work_dir, "work-dir flag cannot be empty"},
      {"other capability", other_cap, "\"cap_sys_admin+ep\" capability is not available to use"},
      {"empty capability", empty_cap, "\"\" capability is not available to use"},
      {"missing path", missing_path, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = CheckElevatedOptions(c.options);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
  }
  EXPECT_TRUE(CheckElevatedOptions(ok).ok());
  // Pointing missing_path back at the existing file makes it pass, which proves it failed only for
  // its path.
  ElevatedOptions set_cap = missing_path;
  set_cap.path = dir.Sub("bin");
  EXPECT_TRUE(CheckElevatedOptions(set_cap).ok());
}

TEST(NamedWorkPathsTest, PathsBelowTheWorkDirectoryAreFoundAndClimbingNamesRefused) {
  // text indexes the command as 0 and the arguments from 1, so "--pkg=..." is text 2. Its offset
  // is 6, the length of "--pkg=". "/etc/x" lies outside /w and is not reported.
  auto named = NamedWorkPaths(
      Step("/w/temp/p/1.0.0/install.sh", {"-y", "--pkg=/w/temp/p/1.0.0/a.deb", "/etc/x"}), kW);
  ASSERT_TRUE(named) << named.error().Text();
  ASSERT_EQ(named->size(), 2u);
  EXPECT_EQ((*named)[0].text, 0u);
  EXPECT_EQ((*named)[0].rel, "temp/p/1.0.0/install.sh");
  EXPECT_EQ((*named)[1].text, 2u);
  EXPECT_EQ((*named)[1].offset, 6u);
  EXPECT_EQ((*named)[1].rel, "temp/p/1.0.0/a.deb");

  // A shell line: each path ends where the shell syntax begins.
  auto line = NamedWorkPaths(
      Step("/bin/sh", {"-c", "cp '/w/temp/p/1.0.0/a.conf' /etc/a.conf&&/w/plugins/p/x|tee"}), kW);
  ASSERT_TRUE(line) << line.error().Text();
  ASSERT_EQ(line->size(), 2u);
  EXPECT_EQ((*line)[0].rel, "temp/p/1.0.0/a.conf");
  // The opening quote is not part of the path: "cp '" puts it at offset 4, and
  // "/w/temp/p/1.0.0/a.conf" is 22 characters. "/w/plugins/p/x" stops at "|" and is 14 characters.
  EXPECT_EQ((*line)[0].offset, 4u);
  EXPECT_EQ((*line)[0].length, 22u);
  EXPECT_EQ((*line)[1].rel, "plugins/p/x");
  EXPECT_EQ((*line)[1].length, 14u);

  // Another directory that merely begins like it is not the work directory.
  auto other = NamedWorkPaths(Step("/wx/tool", {"--dir=/wide"}), kW);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  // Refused forms: a ".." climb, the work directory itself, "/w/" with an empty rest, a doubled
  // slash and a "." component.
  for (const char* bad : {"/w/temp/p/../../../etc/shadow", "/w", "/w/", "/w/temp//x", "/w/./temp/x",
                          "/w/temp/x; rm -rf /w/plugins"}) {
    SCOPED_TRACE(bad);
    auto r = NamedWorkPaths(Step("sh", {bad}), kW);
    if (std::string(bad).find(';') != std::string::npos) {
      // Clean enough as a name; it will simply not match any signed content.
      ASSERT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("which is not signed repository content"));
  }
}

// The profile of a plugin that downloads a script and an archive and unpacks the archive.
manifest::Profile SampleProfile() {
  // The steps are at positions {phase, index}: preinstallation downloads at {0,0} and {0,1} and
  // runs the script at {0,2}. The installation runs the tool at {1,0}, unzips at {1,1} and runs it
  // again at {1,2}, so tests can probe either side of a write.
  manifest::Profile p;
  p.Preinstallation.push_back({.Download = manifest::Download{.Target = "/w/temp/p/1.0.0/setup.sh",
                                                              .Artifact = "p/setup.sh"}});
  p.Preinstallation.push_back({.Download = manifest::Download{.Target = "/w/temp/p/1.0.0/pkg.zip",
                                                              .Artifact = "p/pkg.zip"}});
  p.Preinstallation.push_back({.Exec = Step("sh", {"/w/temp/p/1.0.0/setup.sh"})});
  p.Installation.push_back({.Exec = Step("sh", {"/w/plugins/p/1.0.0/bin/tool"})});
  p.Installation.push_back({.Unzip = manifest::UnzipAction{.Zip = "/w/temp/p/1.0.0/pkg.zip",
                                                           .Dir = "/w/plugins/p/1.0.0"}});
  p.Installation.push_back({.Exec = Step("sh", {"/w/plugins/p/1.0.0/bin/tool"})});
  return p;
}

class SignedCopiesTest : public ::testing::Test {
 protected:
  // scratch_ is declared before copies_, so it is constructed first, which the initializer needs
  // for scratch_.path(). The callback checks the root it is given and writes the artifact's bytes
  // to target; artifacts_.at throws for a name missing from the map.
  SignedCopiesTest()
      : copies_(WritesOf(SampleProfile(), kW), scratch_.path(),
                [this](const manifest::Download& step, const std::string& target,
                       const std::string& root) -> base::Status {
                  fetched_.push_back(step.Artifact);
                  EXPECT_EQ(root, scratch_.path());
                  WriteFile(target, artifacts_.at(step.Artifact));
                  return {};
                }) {}

  ScratchDir scratch_;
  // The archive holds bin/tool with mode 0755, and the unzip at {1,1} places it under
  // plugins/p/1.0.0.
  std::map<std::string, std::string> artifacts_ = {
      {"p/setup.sh", "echo signed\n"},
      {"p/pkg.zip", compression::testing::ZipBytes(
                        {compression::testing::File("bin/tool", "echo tool\n", 0755)})}};
  std::vector<std::string> fetched_;
  SignedCopies copies_;
};

TEST_F(SignedCopiesTest, DownloadsAndArchiveEntriesMapToTheirSignedBytes) {
  // CopyOf(rel, position, text) returns the path of the signed copy under the scratch root. The
  // setup script was downloaded at {0,0}, before {0,2}, so it counts.
  auto script = copies_.CopyOf("temp/p/1.0.0/setup.sh", {0, 2}, "x");
  ASSERT_TRUE(script) << script.error().Text();
  EXPECT_EQ(*script, scratch_.Sub("temp/p/1.0.0/setup.sh"));
  EXPECT_EQ(ReadFile(*script), "echo signed\n");

  // The tool is read out of the unpacked archive, which is why this call fetches pkg.zip.
  auto tool = copies_.CopyOf("plugins/p/1.0.0/bin/tool", {1, 2}, "x");
  ASSERT_TRUE(tool) << tool.error().Text();
  EXPECT_EQ(ReadFile(*tool), "echo tool\n");
  // Each artifact once, however often it is named.
  ASSERT_TRUE(copies_.CopyOf("plugins/p/1.0.0/bin/tool", {1, 2}, "x"));
  // Artifacts are fetched lazily, in the order of first request, and a repeated CopyOf fetches
  // nothing new.
  EXPECT_EQ(fetched_, (std::vector<std::string>{"p/setup.sh", "p/pkg.zip"}));
}

// Only a write at a strictly earlier position counts: {0,0} is the download's own position and is
// still refused.
TEST_F(SignedCopiesTest, WhatNoEarlierStepWroteIsNotSigned) {
  struct Case {
    const char* rel;
    StepPosition at;
  };
  const Case cases[] = {
      {"temp/p/1.0.0/setup.sh", {0, 0}},      // downloaded only later
      {"plugins/p/1.0.0/bin/tool", {1, 0}},   // unpacked only later
      {"plugins/p/1.0.0/bin/other", {1, 2}},  // not in the archive
      {"temp/p/1.0.0/planted.sh", {1, 2}},    // never downloaded
      {"plugins/p", {1, 2}},                  // above the unpacked tree
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = copies_.CopyOf(c.rel, c.at, std::string("/w/") + c.rel);
    ASSERT_FALSE(r);
    // The error names the third argument of CopyOf, not rel.
    EXPECT_EQ(r.error().Text(), std::string("elevated step names /w/") + c.rel +
                                    ", which is not signed repository content");
  }
}

TEST_F(SignedCopiesTest, TheStepRunsOnCopiesAndABareCommandIsLookedUpInTheFixedPath) {
  // Every named work path is replaced by its copy's path, and the bare "sh" resolves to whichever
  // of the two fixed locations exists on the host.
  auto on = StepOnCopies(Step("sh", {"-e", "/w/temp/p/1.0.0/setup.sh"}), {0, 2}, kW, copies_);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_THAT(on->Command, ::testing::AnyOf("/usr/bin/sh", "/bin/sh"));
  EXPECT_EQ(on->Args, (std::vector<std::string>{"-e", scratch_.Sub("temp/p/1.0.0/setup.sh")}));

  auto line = StepOnCopies(
      Step("/bin/sh", {"-c", "sh /w/temp/p/1.0.0/setup.sh && /w/plugins/p/1.0.0/bin/tool -v"}),
      {1, 2}, kW, copies_);
  ASSERT_TRUE(line) << line.error().Text();
  // Inside a shell line only the path text is replaced, and the surrounding syntax is kept
  // verbatim.
  EXPECT_EQ(line->Args[1], "sh " + scratch_.Sub("temp/p/1.0.0/setup.sh") + " && " +
                               scratch_.Sub("plugins/p/1.0.0/bin/tool") + " -v");
  // One unsigned path in the line refuses the whole step.
  auto mixed = StepOnCopies(
      Step("/bin/sh", {"-c", "sh /w/temp/p/1.0.0/setup.sh; sh /w/temp/p/1.0.0/planted.sh"}), {1, 2},
      kW, copies_);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().Text(),
            "elevated step names /w/temp/p/1.0.0/planted.sh, which is not signed repository "
            "content");
}

// $PLUGIN_DIR(d) in a step of p: the files below d's directory come from d's own signed
// manifest at its installed version, fetched only when the step names them; the directory of a
// component p does not declare as a dependency stays unsigned.
TEST_F(SignedCopiesTest, FilesOfADeclaredDependencyMapToItsOwnSignedContent) {
  // DependencyWrites asks for a dependency's signed profile only when the step names a path under
  // plugins/<dependency>/<installed version>.
  const base::ComponentID d = *base::ComponentID::Parse("d");
  const base::ComponentID q = *base::ComponentID::Parse("q");
  manifest::Profile p = SampleProfile();
  // The "*" constraint accepts any version, so the installed 2.0.0 decides which tree is mapped.
  p.Dependencies.push_back({.ID = d, .Version = *semver::Constraint::Parse("*")});
  const manifest::InstalledVersions installed = {{d, *semver::Version::Parse("2.0.0")},
                                                 {q, *semver::Version::Parse("1.0.0")}};
  std::vector<std::string> asked;
  auto signed_profile = [&](const base::ComponentID& id,
                            const semver::Version& v) -> base::Result<manifest::Profile> {
    asked.push_back(id.str() + "@" + v.String());
    manifest::Profile dp;
    dp.Preinstallation.push_back({.Download = manifest::Download{
                                      .Target = "/w/temp/d/2.0.0/d.zip", .Artifact = "d/d.zip"}});
    dp.Installation.push_back({.Unzip = manifest::UnzipAction{.Zip = "/w/temp/d/2.0.0/d.zip",
                                                              .Dir = "/w/plugins/d/2.0.0"}});
    return dp;
  };
  artifacts_["d/d.zip"] =
      compression::testing::ZipBytes({compression::testing::File("bin/helper", "echo d\n", 0755)});

  // Not named: nothing is asked for.
  auto none = DependencyWrites(Step("sh", {"/w/plugins/p/1.0.0/bin/tool"}), p, installed, kW,
                               signed_profile);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(asked.empty());

  const manifest::ExecAction step = Step("sh", {"/w/plugins/d/2.0.0/bin/helper"});
  auto writes = DependencyWrites(step, p, installed, kW, signed_profile);
  ASSERT_TRUE(writes) << writes.error().Text();
  EXPECT_EQ(asked, std::vector<std::string>{"d@2.0.0"});
  ASSERT_EQ(writes->size(), 2u);
  // The dependency's two phases sit at negative phase numbers, before p's phase 0, so every step
  // of p comes after them.
  EXPECT_EQ((*writes)[0].at, (StepPosition{-2, 0}));
  EXPECT_EQ((*writes)[1].at, (StepPosition{-1, 0}));

  // Dependency writes and p's own writes go into one SignedCopies, so a step can name paths of
  // both.
  std::vector<Write> all = *writes;
  for (Write& w : WritesOf(p, kW)) all.push_back(std::move(w));
  SignedCopies copies(all, scratch_.path(), [this](const manifest::Download& dl,
                                                   const std::string& target,
                                                   const std::string&) -> base::Status {
    WriteFile(target, artifacts_.at(dl.Artifact));
    return {};
  });
  // Even the first step of p sees the dependency as installed.
  auto on = StepOnCopies(step, {0, 0}, kW, copies);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(on->Args[0], scratch_.Sub("plugins/d/2.0.0/bin/helper"));
  EXPECT_EQ(ReadFile(on->Args[0]), "echo d\n");

  // q is installed but not a dependency of p; d's other versions are not what is installed.
  for (const char* other : {"/w/plugins/q/1.0.0/bin/helper", "/w/plugins/d/1.0.0/bin/helper"}) {
    SCOPED_TRACE(other);
    auto w = DependencyWrites(Step("sh", {other}), p, installed, kW, signed_profile);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_TRUE(w->empty());
    auto refused = StepOnCopies(Step("sh", {other}), {1, 2}, kW, copies);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), std::string("elevated step names ") + other +
                                          ", which is not signed repository content");
  }
  EXPECT_EQ(asked.size(), 1u);

  // The dependency's signed manifest cannot be had: the step does not run.
  auto failed = DependencyWrites(
      step, p, installed, kW,
      [](const base::ComponentID&, const semver::Version&) -> base::Result<manifest::Profile> {
        return base::Error("manifest not found");
      });
  ASSERT_FALSE(failed);
  // A failed lookup is wrapped as "dependency <id> <version>: " followed by the cause.
  EXPECT_EQ(failed.error().Text(), "dependency d 2.0.0: manifest not found");
}

TEST(RunStepTest, TheExitCodeIsPassedOnAndTheEnvironmentIsFixed) {
  // Setting LD_PRELOAD and BASH_ENV in this process shows that the child does not inherit them.
  // The script writes its environment, uid and working directory to "$0", which is the path of
  // "seen" passed after the -c line.
  if (::geteuid() != 0) GTEST_SKIP() << "a step runs as root";
  ScratchDir dir;
  ::setenv("LD_PRELOAD", "/nonexistent.so", 1);
  ::setenv("BASH_ENV", "/nonexistent.sh", 1);
  auto s = RunStep(Step(
      "/bin/sh", {"-c", "env > \"$0\"; id -u >> \"$0\"; pwd >> \"$0\"; exit 3", dir.Sub("seen")}));
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("BASH_ENV");
  // The script's exit status 3 comes back as the error's ExitCode; uid 0 and cwd "/" end the file.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().ExitCode(), 3);
  const std::string seen = ReadFile(dir.Sub("seen"));
  EXPECT_THAT(seen, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
  EXPECT_THAT(seen, HasSubstr("HOME=/root\n"));
  EXPECT_THAT(seen, HasSubstr("LANG=C\n"));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("LD_PRELOAD")));
  EXPECT_THAT(seen, ::testing::Not(HasSubstr("BASH_ENV")));
  EXPECT_THAT(seen, ::testing::EndsWith("\n0\n/\n"));

  EXPECT_TRUE(RunStep(Step("/bin/true")).ok());
  auto killed = RunStep(Step("/bin/sh", {"-c", "kill -9 $$"}));
  ASSERT_FALSE(killed.ok());
  // A child killed by signal 9 is reported as 128 + 9 = 137.
  EXPECT_EQ(killed.error().ExitCode(), 128 + 9);
}

class ReplaceWithCapabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signed source is 0600 and the target 0640, so the 0755 seen afterwards is set by the
    // call, not copied from either file.
    if (::geteuid() != 0) GTEST_SKIP() << "setting a file capability needs root";
    fs::create_directories(dir_.Sub("w/bin"));
    WriteFile(dir_.Sub("signed"), "signed bytes\n", 0600);
    WriteFile(dir_.Sub("w/bin/tool"), "agent's bytes\n", 0640);
  }

  ScratchDir dir_;
};

TEST_F(ReplaceWithCapabilityTest, ARootOwnedCopyOfTheSignedBytesCarriesTheCapability) {
  // The last argument is the owner the target must have; the case with 65534 fails with "not to
  // the caller".
  auto s = ReplaceWithCapability(dir_.Sub("w/bin/tool"), dir_.Sub("signed"), kAllowedCapability, 0);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ReadFile(dir_.Sub("w/bin/tool")), "signed bytes\n");
  EXPECT_EQ(CapabilityOf(dir_.Sub("w/bin/tool")), "cap_net_raw=ep");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.Sub("w/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Sub("w/bin")), fs::directory_iterator()), 1);
}

// A symlink, a directory and a FIFO are each refused as not regular. A path through a directory
// symlink fails with the loop error, so intermediate links are not followed. Afterwards the
// target's bytes, its missing capability and the link are all unchanged.
TEST_F(ReplaceWithCapabilityTest, LinksFilesOfOtherKindsAndForeignDirectoriesAreRefused) {
  fs::create_symlink(dir_.Sub("w/bin/tool"), dir_.Sub("w/bin/link"));
  fs::create_directory_symlink(dir_.Sub("w/bin"), dir_.Sub("w/linked-dir"));
  fs::create_directories(dir_.Sub("w/bin/subdir"));
  ASSERT_EQ(::mkfifo(dir_.Sub("w/bin/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    uid_t owner;
    const char* error;
  };
  const Case cases[] = {
      {dir_.Sub("w/bin/link"), 0, "is not a regular file"},
      {dir_.Sub("w/linked-dir/tool"), 0, "too many levels of symbolic links"},
      {dir_.Sub("w/bin/subdir"), 0, "is not a regular file"},
      {dir_.Sub("w/bin/fifo"), 0, "is not a regular file"},
      {dir_.Sub("w/bin/tool"), 65534, "not to the caller"},
      {dir_.Sub("w/bin/missing"), 0, "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = ReplaceWithCapability(c.path, dir_.Sub("signed"), kAllowedCapability, c.owner);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
  }
  EXPECT_EQ(ReadFile(dir_.Sub("w/bin/tool")), "agent's bytes\n");
  EXPECT_EQ(CapabilityOf(dir_.Sub("w/bin/tool")), "");
  EXPECT_EQ(fs::read_symlink(dir_.Sub("w/bin/link")), dir_.Sub("w/bin/tool"));
}

}  // namespace
}  // namespace orvix::utilcmd
