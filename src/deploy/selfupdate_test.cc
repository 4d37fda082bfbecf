// The agent's self-update against an in-memory repository, with a stand-in utility program (a
// root-owned set-user-ID script, as the real one must be) that records its arguments and
// leaves an outcome file as told.
#include "deploy/selfupdate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/client_status.h"
#include "core/directories.h"
#include "core/test_support.h"
#include "deploy/service.h"
#include "deploy/test_support.h"
#include "log/logger.h"

namespace orvix::deploy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Notice;

constexpr char kAgent[] = "quorvane.orvixclient";
const manifest::Attributes kHost = {{"os", "linux"}, {"arch", "amd64"}};

std::string AgentManifest(const std::string& version, const std::string& artifact) {
  return "schema-version: \"1\"\nid: quorvane.orvixclient\nversion: " + version +
         "\nprofiles:\n  - name: linux\n    constraints:\n      os: linux\n"
         "    preinstallation:\n      - download:\n          target: $TEMP_DIR/agent.zip\n"
         "          artifact: " +
         artifact + "\n";
}

// The expected encoding shows the keys in alphabetical order, so a change to the field order in
// EncodeUpdateInfo would break this exact comparison.
TEST(UpdateInfoTest, RoundTripsAndReplacesBadUTF8) {
  UpdateInfo info{.TargetVersion = "1.2.3", .Message = "boom", .DeploymentStatus = 5};
  auto back = DecodeUpdateInfo(EncodeUpdateInfo(info));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, info);
  EXPECT_EQ(EncodeUpdateInfo(info),
            R"({"DeploymentStatus":5,"Message":"boom","TargetVersion":"1.2.3"})");
  // The byte 0xff cannot start a UTF-8 sequence, and the round trip turns it into the three-byte
  // replacement character instead of failing the decode.
  auto bad = DecodeUpdateInfo(EncodeUpdateInfo({.Message = "a\xff"}));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Message, "a\xEF\xBF\xBD");
  // Both text that is not JSON and a JSON array are rejected, so the decoder requires a JSON
  // object.
  EXPECT_FALSE(DecodeUpdateInfo("not json").has_value());
  EXPECT_FALSE(DecodeUpdateInfo("[1]").has_value());
}

// The outcome path in W is a symlink to a file outside W, so writing through it would overwrite
// that file; the write must replace the link itself.
TEST(UpdateInfoTest, WriteReplacesALinkInsteadOfFollowingIt) {
  core::testing::ScratchDir dir;
  const std::string victim = dir.Sub("victim");
  core::testing::WriteFile(victim, "keep", 0644);
  fs::create_directory(dir.Sub("w"));
  fs::create_symlink(victim, dir.Sub("w/target-version.txt"));
  // The ok() result and the owner checks below hold only where the test process may change a
  // file's owner, because WriteUpdateInfo reports a failed ownership change.
  ASSERT_TRUE(
      WriteUpdateInfo(dir.Sub("w"), {.DeploymentStatus = 1}, FileOwner{.uid = 65534, .gid = 65534})
          .ok());
  // The link's target still holds "keep", so the writer did not open the file through the link.
  EXPECT_EQ(core::testing::ReadFile(victim), "keep");
  struct stat st;
  ASSERT_EQ(::lstat(dir.Sub("w/target-version.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 also keeps the set-user-ID, set-group-ID and sticky bits, so the check demands
  // exactly 0660 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  auto read = ReadUpdateInfo(dir.Sub("w"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->DeploymentStatus, 1);
  // Nothing but the outcome file is left in W.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Sub("w")), fs::directory_iterator()), 1);
}

// The link points at a valid success record, so a failed read can only come from refusing to
// follow the link.
TEST(UpdateInfoTest, ReadRefusesALink) {
  core::testing::ScratchDir dir;
  core::testing::WriteFile(dir.Sub("real"), EncodeUpdateInfo({.DeploymentStatus = 1}));
  fs::create_directory(dir.Sub("w"));
  fs::create_symlink(dir.Sub("real"), dir.Sub("w/target-version.txt"));
  EXPECT_FALSE(ReadUpdateInfo(dir.Sub("w")).has_value());
}

class SelfUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    bin_ = dir_.Sub("bin");
    fs::create_directories(bin_);
    // The fixture's work directory is rooted in the scratch directory, and bin_ becomes the
    // Service's program_dir, where the utility is looked up.
    ASSERT_TRUE(wd_.Init(dir_.path(), bin_).ok());
    NewService();
  }
  void TearDown() override {
    // The context is cancelled before Close so that any run or timer still waiting is released
    // first; ShutdownEndsTheWait relies on the same order.
    wd_.cancel();
    svc_->Close();
  }

  // The default "init" makes the utility get the "update" subcommand; "systemd" makes it get
  // "systemd-run-update", as CommandDependsOnTheServiceManager checks.
  void NewService(std::string service_manager = "init") {
    svc_ = std::make_unique<Service>(
        ServiceOptions{.ctx = wd_.ctx,
                       .paths = *wd_.paths,
                       .downloader = &repo_,
                       .notifier = &notifier_,
                       .status = &status_,
                       .program_dir = bin_,
                       .attributes = [] { return kHost; },
                       .clock = &clock_,
                       .version = "1.0.0",
                       .service_manager = std::move(service_manager),
                       .disk_free = [this](const std::string&) -> base::Result<uint64_t> {
                         // Setting free_error_ makes the free-space probe fail, which the
                         // free_space_unknown stop case uses.
                         if (free_error_) return base::Error("error reading disk free space: test");
                         return free_;
                       }});
  }

  // A newer agent whose package has `size` bytes.
  void Publish(const std::string& version, size_t size = 100) {
    // The artifact is a repository-relative name, so the repository can report its size; an
    // address-only artifact, as in package_named_by_address_only, has no known size.
    const std::string artifact = std::string(kAgent) + "/" + version + "/agent.zip";
    repo_.AddManifest(kAgent, version, AgentManifest(version, artifact));
    repo_.AddArtifact(artifact, std::string(size, 'x'));
  }

  // The utility: "version" prints a line; otherwise it records its arguments, then runs `body`.
  void InstallUtil(const std::string& body) {
    const std::string path = bin_ + "/orvixclient-util";
    // The "version" query exits before the arguments are recorded, so the args file exists only if
    // the update itself was started; several tests check exactly that.
    core::testing::WriteFile(path,
                             "#!/bin/sh\nif [ \"$1\" = version ]; then echo 1.0.0; exit 0; fi\n"
                             "echo \"$@\" > " +
                                 dir_.Sub("args") + "\n" + body + "\n",
                             0755);
    // This adds the set-user-ID bit after the file is written with mode 0755.
    ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
  }
  std::string WriteOutcome(int status, const std::string& message) {
    // The encoded record is placed inside single quotes in the shell script, so a message
    // containing a single quote would break the generated script.
    return "printf '%s' '" +
           EncodeUpdateInfo(
               {.TargetVersion = "1.1.0", .Message = message, .DeploymentStatus = status}) +
           "' > " + wd_.w + "/target-version.txt";
  }

  std::vector<Notice> Agent() const { return notifier_.For(kAgent); }
  std::vector<std::string> Statuses() const { return status_.Events(); }
  bool OutcomeExists() const {
    // symlink_status makes a link at the outcome path count as present even when its target is
    // missing.
    return fs::exists(fs::symlink_status(wd_.w + "/target-version.txt"));
  }

  core::testing::ScratchDir dir_;
  std::string bin_;
  testing::WorkDir wd_;
  testing::FakeRepository repo_;
  testing::RecordingNotifier notifier_;
  base::RecordingClientStatusSetter status_;
  base::FakeClock clock_;
  // The default of 1 << 30 bytes (1 GiB) of free space is far more than any package published
  // here.
  uint64_t free_ = 1 << 30;
  bool free_error_ = false;
  std::unique_ptr<Service> svc_;
  AutoUpdateLog log_;
};

const Notice kStarted{kAgent, DeploymentStatus::kInProgress, "Auto update started"};
Notice Failed(const std::string& text) { return {kAgent, DeploymentStatus::kFailed, text}; }

// When the published version equals the running "1.0.0", no status flag is touched and the utility
// is never invoked.
TEST_F(SelfUpdateTest, CurrentVersionStartsNothing) {
  Publish("1.0.0");
  InstallUtil("exit 0");
  svc_->RunAutoUpdate(log_);
  EXPECT_THAT(Agent(), ElementsAre(Notice{kAgent, DeploymentStatus::kUpToDate,
                                          "Client is already in the latest version"}));
  EXPECT_FALSE(fs::exists(dir_.Sub("args")));
  EXPECT_THAT(Statuses(), IsEmpty());
}

struct StopCase {
  std::string name;
  std::function<void(SelfUpdateTest&)> arrange;
  std::string text;
};

class SelfUpdateStopTest : public SelfUpdateTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SelfUpdateStopTest, StopsAfterTheStartAreFailures) {
  const StopCase& c = GetParam();
  // In the no_utility case the utility is left uninstalled, so the Service finds no program to
  // run.
  if (c.name != "no_utility") InstallUtil("exit 0");
  c.arrange(*this);
  svc_->RunAutoUpdate(log_);
  EXPECT_THAT(Agent(), ElementsAre(kStarted, Failed(c.text)));
  // Every stop after the start follows the same flag sequence: the failed flag is cleared,
  // updating is set then cleared, and update_failed is set last.
  EXPECT_THAT(Statuses(), ElementsAre("clear update_failed", "set updating", "clear updating",
                                      "set update_failed"));
  EXPECT_FALSE(fs::exists(dir_.Sub("args")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateStopTest,
    ::testing::Values(
        StopCase{"free_space_exactly_one_and_a_half_times",
                 [](SelfUpdateTest& t) {
                   // A 1000-byte package with exactly 1500 bytes free is 1.5 times the size, and
                   // it is refused; OneByteMoreThanNeededStartsTheUpdate shows that 1501 bytes is
                   // enough, so the free space must be strictly greater than 1.5 times the package
                   // size.
                   t.Publish("1.1.0", 1000);
                   t.free_ = 1500;
                 },
                 "Not enough free disk space"},
        StopCase{"package_named_by_address_only",
                 [](SelfUpdateTest& t) {
                   t.repo_.AddManifest(kAgent, "1.1.0",
                                       AgentManifest("1.1.0", "https://example/x.zip"));
                 },
                 "Could not get size of the Orvix Client download packages"},
        StopCase{"no_profile_for_this_host",
                 [](SelfUpdateTest& t) {
                   std::string m = AgentManifest("1.1.0", "a.zip");
                   // The value 9 is the length of "os: linux", and its first match is the profile
                   // constraint, so the only profile now requires windows and no profile fits this
                   // linux host.
                   m.replace(m.find("os: linux"), 9, "os: windows");
                   t.repo_.AddManifest(kAgent, "1.1.0", m);
                 },
                 "Cannot resolve profile for Orvix Client"},
        StopCase{"free_space_unknown",
                 [](SelfUpdateTest& t) {
                   t.Publish("1.1.0");
                   t.free_error_ = true;
                 },
                 "Could not get free disk space before auto-update"},
        StopCase{"no_utility", [](SelfUpdateTest& t) { t.Publish("1.1.0"); },
                 "Auto update failed to start: failed to get orvixclient-util for updating"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// The package is 1000 bytes and 1501 bytes are free, which is one byte above the 1500 refused in
// the stop case.
TEST_F(SelfUpdateTest, OneByteMoreThanNeededStartsTheUpdate) {
  Publish("1.1.0", 1000);
  free_ = 1501;
  InstallUtil(WriteOutcome(1, ""));
  svc_->RunAutoUpdate(log_);
  EXPECT_THAT(Agent(), ElementsAre(kStarted, Notice{kAgent, DeploymentStatus::kUpToDate,
                                                    "Auto update finished"}));
  // A success record is consumed: once it has been reported, the file is removed.
  EXPECT_FALSE(OutcomeExists());
  EXPECT_THAT(Statuses(), ElementsAre("clear update_failed", "set updating", "clear updating"));
}

TEST_F(SelfUpdateTest, TheOutcomeFileDecidesNotTheExitStatus) {
  struct Case {
    std::string name;
    std::string body;
    Notice last;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"exit 0, failure recorded", WriteOutcome(5, "step 2 failed") + "\nexit 0",
       Failed("Auto update failed to finish: step 2 failed"), true},
      {"exit 1, success recorded",
       WriteOutcome(1, "") + "\nexit 1",
       {kAgent, DeploymentStatus::kUpToDate, "Auto update finished"},
       false},
      {"exit 1, nothing recorded", "exit 1",
       Failed("Auto update failed to finish, orvixclient-util exited unexpectedly with err: exit "
              "status 1"),
       false},
      {"exit 0, nothing recorded (an old success file is removed first)", "exit 0",
       Failed("Auto update failed to finish, orvixclient-util exited unexpectedly with err: "),
       false},
      {"exit 0, record does not decode", "echo garbage > " + std::string("$W/target-version.txt"),
       Failed("Auto update failed to finish, orvixclient-util exited unexpectedly with err: "),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The notifier is destroyed and rebuilt in place, so each case starts with an empty record of
    // notices while the same fixture and Service are reused.
    notifier_.~RecordingNotifier();
    new (&notifier_) testing::RecordingNotifier();
    fs::remove(wd_.w + "/target-version.txt");
    // Each case starts from an old success record, so the second notice is always the report of
    // that earlier update, before this run's utility starts.
    core::testing::WriteFile(wd_.w + "/target-version.txt",
                             EncodeUpdateInfo({.DeploymentStatus = 1}), 0660);
    Publish("1.1.0");
    InstallUtil("W=" + wd_.w + "\n" + c.body);
    svc_->RunAutoUpdate(log_);
    // The old outcome is reported before it is removed; then this run's decides.
    auto got = Agent();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], kStarted);
    EXPECT_EQ(got[1], (Notice{kAgent, DeploymentStatus::kUpToDate,
                              "Detected successful update of Orvix Client"}));
    EXPECT_EQ(got[2].status, c.last.status);
    // When the utility exits 0 without a usable record, the text ends with "err: " and may have
    // more after it, so only that prefix is matched; every other text must match exactly.
    if (c.last.text.ends_with("with err: ")) {
      EXPECT_THAT(got[2].text, HasSubstr(c.last.text));
    } else {
      EXPECT_EQ(got[2].text, c.last.text);
    }
    // A failure record or an undecodable file is left in W; a success record is removed, and a
    // case with nothing recorded leaves nothing behind.
    EXPECT_EQ(OutcomeExists(), c.stays);
  }
}

TEST_F(SelfUpdateTest, CommandDependsOnTheServiceManager) {
  Publish("1.1.0");
  InstallUtil(WriteOutcome(1, ""));
  // Each manager gets a fresh Service, because service_manager is fixed when the Service is built.
  for (const std::string manager : {"init", "systemd"}) {
    SCOPED_TRACE(manager);
    svc_->Close();
    NewService(manager);
    svc_->RunAutoUpdate(log_);
    const std::string sub = manager == "systemd" ? "systemd-run-update" : "update";
    // The args file holds the utility's whole argument line, with the log directory under W, and
    // the log level taken from the process logger.
    EXPECT_EQ(core::testing::ReadFile(dir_.Sub("args")),
              sub + " -config-file " + wd_.paths->ConfigFile() + " -dynamic-config " +
                  wd_.paths->DynamicConfig() + " -work-dir " + wd_.w + " -log-level " +
                  std::string(log::LevelName(log::Logger()->level())) + " -log-dir " + wd_.w +
                  "/log\n");
  }
}

TEST_F(SelfUpdateTest, ShutdownEndsTheWaitAndCloseDoesNotDeadlock) {
  Publish("1.1.0");
  InstallUtil("echo $$ > " + dir_.Sub("pid") + "\nexec sleep 30");
  std::thread run([this] { svc_->RunAutoUpdate(log_); });
  // The pid file can exist before the echo has written to it, so the loop also waits until it is
  // non-empty.
  while (!fs::exists(dir_.Sub("pid")) || core::testing::ReadFile(dir_.Sub("pid")).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t pid = std::stoi(core::testing::ReadFile(dir_.Sub("pid")));
  // The utility runs in a session of its own, so the agent's stop does not reach it.
  EXPECT_EQ(::getsid(pid), pid);
  wd_.cancel();
  svc_->Close();
  run.join();
  // Cancelling and closing end RunAutoUpdate while the utility is still sleeping; only the start
  // notice is sent, and no finish or failure follows.
  EXPECT_THAT(Agent(), ElementsAre(kStarted));
  ::kill(pid, SIGKILL);
}

TEST_F(SelfUpdateTest, PreviousOutcomeIsReported) {
  const std::string file = wd_.w + "/target-version.txt";
  core::testing::WriteFile(
      file, EncodeUpdateInfo({.TargetVersion = "1.1.0", .Message = "bad", .DeploymentStatus = 5}),
      0660);
  // A failure record is reported on every check, twice here, and it stays in W, so each later
  // check reports it again.
  svc_->CheckPreviousUpdate();
  svc_->CheckPreviousUpdate();
  const Notice failed{kAgent, DeploymentStatus::kFailed,
                      "Detected failed update of Orvix Client to version: 1.1.0, caused by: bad"};
  EXPECT_THAT(Agent(), ElementsAre(failed, failed));
  EXPECT_TRUE(OutcomeExists());

  core::testing::WriteFile(
      file, EncodeUpdateInfo({.TargetVersion = "1.1.0", .DeploymentStatus = 1}), 0660);
  svc_->CheckPreviousUpdate();
  EXPECT_EQ(Agent().back(), (Notice{kAgent, DeploymentStatus::kUpToDate,
                                    "Detected successful update of Orvix Client"}));
  // A success record is reported once and then removed.
  EXPECT_FALSE(OutcomeExists());
}

TEST_F(SelfUpdateTest, AMissingOutcomeIsLookedForOnceMoreAMinuteLater) {
  svc_->CheckPreviousUpdate();
  EXPECT_THAT(Agent(), IsEmpty());
  // When no record exists at the first check, one timer waits on the clock for a second look.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  core::testing::WriteFile(wd_.w + "/target-version.txt",
                           EncodeUpdateInfo({.TargetVersion = "1.1.0", .DeploymentStatus = 1}),
                           0660);
  // At 59 seconds the timer has not fired; the next second reaches one minute.
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_THAT(Agent(), IsEmpty());
  clock_.Advance(std::chrono::seconds(1));
  // The second look runs on another thread, so the loop polls for its notice for up to 500 × 10
  // ms, or 5 seconds.
  for (int i = 0; i < 500 && Agent().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(Agent(), ElementsAre(Notice{kAgent, DeploymentStatus::kUpToDate,
                                          "Detected successful update of Orvix Client"}));
}

TEST_F(SelfUpdateTest, CloseStopsTheSecondLook) {
  svc_->CheckPreviousUpdate();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  svc_->Close();
  // Close cancels the pending timer, so nothing is left waiting on the clock.
  EXPECT_EQ(clock_.Waiters(), 0u);
}

// A dry run only reports what it finds: a newer version gives kUpdateAvailable, the same version
// gives kUpToDate, a version that fails to parse is an error, and no package directory is ever
// created under temp.
TEST_F(SelfUpdateTest, DryRunReportsWithoutInstalling) {
  Publish("1.1.0");
  EXPECT_TRUE(svc_->AutoUpdateDryRun("1.0.0").ok());
  EXPECT_EQ(Agent().back(), (Notice{kAgent, DeploymentStatus::kUpdateAvailable,
                                    "Update is available but disabled"}));
  EXPECT_TRUE(svc_->AutoUpdateDryRun("1.1.0").ok());
  EXPECT_EQ(Agent().back(),
            (Notice{kAgent, DeploymentStatus::kUpToDate, "Skipping component installation"}));
  EXPECT_EQ(svc_->AutoUpdateDryRun("x").error().Text(), "failed to parse Orvix Client version");
  EXPECT_FALSE(fs::exists(wd_.w + "/temp/quorvane.orvixclient"));
}

TEST_F(SelfUpdateTest, EngineInstallsAndReportsTheFirstFailure) {
  Publish("1.1.0");
  AutoUpdateResult ok = svc_->AutoUpdate("1.0.0");
  EXPECT_TRUE(ok.status.ok()) << base::StatusText(ok.status);
  ASSERT_TRUE(ok.version.has_value());
  EXPECT_EQ(ok.version->String(), "1.1.0");
  // A real update downloads the package to W/temp/<component id>/<version>/agent.zip.
  EXPECT_TRUE(fs::exists(wd_.w + "/temp/quorvane.orvixclient/1.1.0/agent.zip"));

  AutoUpdateResult none = svc_->AutoUpdate("1.1.0");
  EXPECT_TRUE(none.status.ok());
  // When nothing newer exists, the status is ok and no version is returned.
  EXPECT_FALSE(none.version.has_value());

  Publish("1.2.0");
  // After tampering, the 1.2.0 artifact fails preinstallation, yet the result still names 1.2.0 as
  // the version it tried.
  repo_.Tamper(std::string(kAgent) + "/1.2.0/agent.zip");
  AutoUpdateResult bad = svc_->AutoUpdate("1.1.0");
  ASSERT_FALSE(bad.status.ok());
  EXPECT_THAT(bad.status.error().Text(), HasSubstr("Failed to preinstall component"));
  EXPECT_EQ(bad.version->String(), "1.2.0");

  svc_->Close();
  // Once the Service is closed, AutoUpdate refuses to run.
  EXPECT_EQ(svc_->AutoUpdate("1.0.0").status.error().Text(), "deployment service is closed");
}

TEST_F(SelfUpdateTest, MigratesTheOlderLayout) {
  const std::string old = wd_.w + "/manifests/installed/acme.a";
  fs::create_directories(old);
  core::testing::WriteFile(old + "/manifest.yaml",
                           "schema-version: \"1\"\nid: acme.a\nversion: \"1.2\"\nprofiles:\n"
                           "  - name: linux\n    constraints:\n      os: linux\n");
  fs::create_directories(wd_.w + "/plugins/acme.a/bin");
  core::testing::WriteFile(wd_.w + "/plugins/acme.a/bin/run", "x");
  // Already in the current layout: left alone.
  fs::create_directories(wd_.w + "/manifests/installed/acme.b/2.0.0");
  // The unversioned manifest directory and the plugin directory are both moved under "1.2.0", the
  // canonical form of the manifest's "1.2"; acme.b already has a version directory and is left
  // unchanged.
  auto migrated = svc_->MigratePluginsLocation();
  ASSERT_TRUE(migrated.ok()) << base::StatusText(migrated);
  EXPECT_TRUE(fs::exists(old + "/1.2.0/manifest.yaml"));
  EXPECT_FALSE(fs::exists(old + "/manifest.yaml"));
  EXPECT_EQ(core::testing::ReadFile(wd_.w + "/plugins/acme.a/1.2.0/bin/run"), "x");
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.a/bin"));
  EXPECT_TRUE(fs::exists(wd_.w + "/manifests/installed/acme.b/2.0.0"));

  fs::remove_all(wd_.w + "/manifests");
  // With no manifests directory at all, migration still succeeds.
  EXPECT_TRUE(svc_->MigratePluginsLocation().ok());
}

}  // namespace
}  // namespace orvix::deploy
