// The outcome file of "update" and the rollback copy of the programs.
#include "orvixclient-util/update.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/test_support.h"
#include "deploy/selfupdate.h"

namespace orvix::utilcmd {
namespace {

namespace fs = std::filesystem;

// Each case feeds one status and target through SaveErrorToFile and reads the file back. An ok
// status always gives status 1 with no message, and an error gives status 5 with its text, with or
// without a target.
TEST(SaveErrorToFileTest, RecordsEveryOutcome) {
  struct Case {
    std::string name;
    base::Status err;
    std::optional<semver::Version> target;
    deploy::UpdateInfo want;
  };
  const std::vector<Case> cases = {
      {"success, nothing to install", {}, std::nullopt, {.DeploymentStatus = 1}},
      {"success",
       {},
       *semver::Version::Parse("1.2.0"),
       {.TargetVersion = "1.2.0", .DeploymentStatus = 1}},
      // Not a deployment error, yet never a success.
      {"configuration error",
       base::Error("open config.yaml: permission denied"),
       std::nullopt,
       {.Message = "open config.yaml: permission denied", .DeploymentStatus = 5}},
      {"failed step",
       base::Error("Failed to preinstall component"),
       *semver::Version::Parse("1.2.0"),
       {.TargetVersion = "1.2.0",
        .Message = "Failed to preinstall component",
        .DeploymentStatus = 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::ScratchDir dir;
    // Each case uses a fresh directory, so no case reads a file an earlier case wrote.
    SaveErrorToFile(dir.path(), c.err, c.target);
    auto got = deploy::ReadUpdateInfo(dir.path());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + "/target-version.txt").c_str(), &st), 0);
    // The file mode checked here is the one WriteUpdateInfoAt sets.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // Ownership is checked only on hosts where the agent user exists; elsewhere the owner passed
    // on is nullopt.
    if (struct passwd* pw = ::getpwnam(kAgentUser); pw != nullptr) {
      EXPECT_EQ(st.st_uid, pw->pw_uid);
    }
  }
}

// The work directory is a symlink to a directory owned by an unrelated uid, so both O_NOFOLLOW and
// the owner check would refuse it.
TEST(SaveErrorToFileTest, NeverWritesThroughALinkedWorkDirectory) {
  core::testing::ScratchDir dir;
  fs::create_directory(dir.Sub("elsewhere"));
  ::chown(dir.Sub("elsewhere").c_str(), 12345, 12345);
  fs::create_directory_symlink(dir.Sub("elsewhere"), dir.Sub("w"));
  SaveErrorToFile(dir.Sub("w"), {}, std::nullopt);
  EXPECT_FALSE(fs::exists(dir.Sub("elsewhere/target-version.txt")));
}

// Empty options give an empty work directory, which RunUpdate rejects before it loads any
// configuration or writes any file.
TEST(UpdateTest, EmptyWorkDirWritesNothing) {
  EXPECT_EQ(RunUpdate({}).error().Text(), "work-dir flag cannot be empty");
}

// Save runs only on a directory owned by root, so this test runs as root.
TEST(ProgramRollbackTest, KeepsModeOwnerAndSetUIDAndPutsThemBack) {
  core::testing::ScratchDir dir;
  const std::string bin = dir.Sub("bin");
  fs::create_directory(bin);
  ::chmod(bin.c_str(), 0755);
  core::testing::WriteFile(bin + "/orvixclient", "old agent", 0755);
  core::testing::WriteFile(bin + "/orvixclient-util", "old util", 0755);
  // The set-user-ID bit is set after the write; restoring this exact 04755 is the point of copying
  // the owner before the mode.
  ASSERT_EQ(::chmod((bin + "/orvixclient-util").c_str(), 04755), 0);
  core::testing::WriteFile(bin + "/README", "not a program", 0644);

  auto saved = ProgramRollback::Save(bin);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->programs(), (std::vector<std::string>{"orvixclient", "orvixclient-util"}));
  struct stat st;
  ASSERT_EQ(::stat((bin + "/.rollback").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  // Straight after Save every program matches its copy.
  EXPECT_FALSE(saved->Changed());
  // A half-done update: one program replaced, the other gone.
  core::testing::WriteFile(bin + "/orvixclient.new", "broken", 0755);
  fs::rename(bin + "/orvixclient.new", bin + "/orvixclient");
  fs::remove(bin + "/orvixclient-util");
  // The agent differs in size and the utility is missing, so either change alone would make
  // Changed return true.
  EXPECT_TRUE(saved->Changed());
  ASSERT_TRUE(saved->Restore().ok());
  EXPECT_EQ(core::testing::ReadFile(bin + "/orvixclient"), "old agent");
  EXPECT_EQ(core::testing::ReadFile(bin + "/orvixclient-util"), "old util");
  ASSERT_EQ(::stat((bin + "/orvixclient-util").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_FALSE(fs::exists(bin + "/.rollback"));

  // A second Save over the same directory starts from the cleared copy directory; Discard then
  // removes it without touching the programs.
  auto again = ProgramRollback::Save(bin);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(again->Discard().ok());
  EXPECT_FALSE(fs::exists(bin + "/.rollback"));
}

TEST(ProgramRollbackTest, RefusesADirectoryOthersCanChange) {
  core::testing::ScratchDir dir;
  fs::create_directory(dir.Sub("bin"));
  ::chmod(dir.Sub("bin").c_str(), 0777);
  EXPECT_FALSE(ProgramRollback::Save(dir.Sub("bin")).has_value());
}

}  // namespace
}  // namespace orvix::utilcmd
