// Deployment passes against an in-memory repository with real files: what gets planned,
// installed, stopped and removed, and what the cloud is told.
#include "deploy/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "compression/test_zip.h"
#include "core/directories.h"
#include "core/test_support.h"
#include "deploy/executor.h"
#include "deploy/installed.h"
#include "deploy/planner.h"
#include "deploy/test_support.h"
#include "log/capture.h"

namespace orvix::deploy {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Notice;

// Short aliases for the deployment statuses that the notices below are compared against.
constexpr auto kUpToDate = DeploymentStatus::kUpToDate;
constexpr auto kAvailable = DeploymentStatus::kUpdateAvailable;
constexpr auto kInProgress = DeploymentStatus::kInProgress;
constexpr auto kDelete = DeploymentStatus::kDeleteInProgress;
constexpr auto kFailed = DeploymentStatus::kFailed;
constexpr auto kCheckFailed = DeploymentStatus::kUpdateCheckFailed;

// One set of host attributes is shared by the service's attributes callback and by
// InstalledManifestStore, so planning and the reads of installed records choose profiles from the
// same host. The "linux" profile that ManifestYAML writes matches on os alone.
const manifest::Attributes kHost = {
    {"os", "linux"}, {"arch", "amd64"}, {"pkgmgr", "dpkg"}, {"service-manager", "systemd"}};

// Both helpers dereference the parse result without checking it, so they may only be given
// literals that are known to parse.
base::ComponentID ID(const std::string& s) { return *base::ComponentID::Parse(s); }
semver::Version V(const std::string& s) { return *semver::Version::Parse(s); }

// A compact description of one published version. Tests brace-initialise it by position, e.g.
// {"acme.c", "1.0.0", {"!acme.d"}}, so the order of the fields matters.
struct Spec {
  std::string id;
  std::string version;
  std::vector<std::string> deps;   // "id" or "!id" for force-stop
  std::string extra_installation;  // YAML list items appended to the installation steps
  std::string extra_profile;       // a second profile (YAML), e.g. one that also matches
};

// Builds a one-profile manifest: a download of <id>/<version>/pkg.zip into $TEMP_DIR, then an
// unzip into $PLUGIN_DIR. For example, deps {"!acme.d"} gives an entry with id acme.d, version "*"
// and force-stop: true. extra_installation lands right after the unzip step, so it adds further
// installation items. extra_profile comes last, so it must begin a new profile list item.
std::string ManifestYAML(const Spec& s) {
  std::string deps;
  for (const std::string& d : s.deps) {
    // front() on an empty string is undefined, so every deps entry must be non-empty.
    const bool force = d.front() == '!';
    deps += "      - id: " + (force ? d.substr(1) : d) + "\n        version: \"*\"\n" +
            (force ? "        force-stop: true\n" : "");
  }
  return "schema-version: \"1\"\nid: " + s.id + "\nversion: " + s.version +
         "\nprofiles:\n  - name: linux\n    constraints:\n      os: linux\n" +
         (deps.empty() ? "" : "    dependencies:\n" + deps) +
         "    preinstallation:\n      - download:\n          target: $TEMP_DIR/pkg.zip\n"
         "          artifact: " +
         s.id + "/" + s.version +
         "/pkg.zip\n    installation:\n      - unzip:\n          zip: $TEMP_DIR/pkg.zip\n"
         "          dir: $PLUGIN_DIR\n" +
         s.extra_installation + s.extra_profile;
}

// Each test gets a scratch directory, a work directory with its own context, and recording fakes
// wired into a freshly built Service.
class DeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wd_.Init(dir_.path(), dir_.Sub("bin")).ok());
    // acme.a gets one desired instance, "one", marked to start. The health records checked below
    // are keyed by this instance.
    instances_.instances[ID("acme.a")] = {{.ID = *base::InstanceID::Parse("one"), .Start = true}};
    NewService();
  }
  // Cancelling the work directory's context lets any pass that is still running see cancellation
  // before the fixture's members are destroyed.
  void TearDown() override { wd_.cancel(); }

  void NewService() {
    // program_dir is the bin subdirectory, where the service options say the utility program is
    // installed.
    svc_ = std::make_unique<Service>(ServiceOptions{.ctx = wd_.ctx,
                                                    .paths = *wd_.paths,
                                                    .downloader = &repo_,
                                                    .stopper = &stopper_,
                                                    .instances = &instances_,
                                                    .notifier = &notifier_,
                                                    .health = &health_,
                                                    .program_dir = dir_.Sub("bin"),
                                                    .attributes = [] { return kHost; }});
  }

  // Publishes a manifest and its package holding "<id> <version>" in bin/run.
  void Publish(const Spec& s) {
    // The artifact key matches the path that ManifestYAML's download step names, so the pass finds
    // the zip.
    repo_.AddManifest(s.id, s.version, ManifestYAML(s));
    repo_.AddArtifact(s.id + "/" + s.version + "/pkg.zip",
                      compression::testing::ZipBytes(
                          {compression::testing::File("bin/run", s.id + " " + s.version, 0755)}));
  }

  void Deploy(std::vector<config::DesiredPlugin> desired, bool updates = true) {
    // Installed components and dependencies are reread from the work directory on every pass, so
    // each pass starts from what the earlier passes recorded on disk.
    auto [installed, deps] = InstalledManifestStore(wd_.w, kHost).InstalledPlugins(false);
    svc_->DeployPlugins(installed, deps, desired, updates);
  }

  std::vector<std::string> Installed() {
    std::vector<std::string> out;
    auto [installed, deps] = InstalledManifestStore(wd_.w, kHost).InstalledPlugins(false);
    // The result is "id@version" strings in the store's order; with 1.9.0 and 1.10.0 both present,
    // that order is 1.9.0 then 1.10.0.
    for (const auto& c : installed) out.push_back(c.String());
    return out;
  }

  std::string PluginFile(const std::string& id, const std::string& version) {
    // Each package unpacks a bin/run file holding "<id> <version>", which shows which package
    // landed in a version directory.
    return core::testing::ReadFile(wd_.w + "/plugins/" + id + "/" + version + "/bin/run");
  }

  core::testing::ScratchDir dir_;
  testing::WorkDir wd_;
  testing::FakeRepository repo_;
  testing::RecordingNotifier notifier_;
  testing::RecordingStopper stopper_;
  testing::RecordingHealth health_;
  testing::FixedInstances instances_;
  std::unique_ptr<Service> svc_;
};

// The default "*" accepts any published version.
config::DesiredPlugin Want(const std::string& id, const std::string& version = "*") {
  return {.ID = ID(id), .Version = version};
}

TEST_F(DeployTest, DependenciesAreInstalledFirstAndEachStepIsReported) {
  // acme.a depends on acme.b, so acme.b is installed and reported first, and each component gets
  // an in-progress notice followed by an up-to-date one.
  Publish({"acme.a", "1.0.0", {"acme.b"}});
  Publish({"acme.b", "2.0.0"});
  Deploy({Want("acme.a")});

  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0", "acme.b@2.0.0"));
  EXPECT_EQ(PluginFile("acme.a", "1.0.0"), "acme.a 1.0.0");
  EXPECT_EQ(PluginFile("acme.b", "2.0.0"), "acme.b 2.0.0");
  auto notices = notifier_.Notices();
  EXPECT_EQ(notices,
            (std::vector<Notice>{{"acme.b", kInProgress, "Installing component version: 2.0.0"},
                                 {"acme.b", kUpToDate, "Component installed"},
                                 {"acme.a", kInProgress, "Installing component version: 1.0.0"},
                                 {"acme.a", kUpToDate, "Component installed"}}));
  // Health records for acme.a's desired instance while it is updated.
  EXPECT_THAT(health_.Records(), ElementsAre(std::make_tuple("acme.a", "one", 11)));
  // On a first install, both planned components are still passed to the stopper.
  EXPECT_EQ(stopper_.Stopped(), (std::set<std::string>{"acme.a", "acme.b"}));
  struct stat st;
  // The recorded manifest must have mode 0600, and the plugin's version directory mode 0760.
  ASSERT_EQ(::stat((wd_.w + "/manifests/installed/acme.a/1.0.0/manifest.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core::testing::PermissionsOf(wd_.w + "/plugins/acme.a/1.0.0"), 0760u);

  // Nothing new: up to date, nothing installed or stopped again.
  stopper_.Clear();
  // A second pass with the same desired set finds the version already installed, so nothing is
  // stopped and the last notice is a skip.
  Deploy({Want("acme.a")});
  EXPECT_THAT(notifier_.For("acme.a").back(),
              (Notice{"acme.a", kUpToDate, "Skipping component installation"}));
  EXPECT_THAT(stopper_.Stopped(), IsEmpty());
}

TEST_F(DeployTest, PlanningFailuresAreReportedPerPlugin) {
  Publish({"acme.cycle1", "1.0.0", {"acme.cycle2"}});
  Publish({"acme.cycle2", "1.0.0", {"acme.cycle1"}});
  // acme.major offers only 2.0.0 while "1.x" is wanted. acme.twice has a second profile matching
  // arch amd64 as well as the linux one. acme.none is never published.
  Publish({"acme.major", "2.0.0"});
  Publish({"acme.twice",
           "1.0.0",
           {},
           "",
           "  - name: also-linux\n    constraints:\n      arch: amd64\n"});
  Publish({"acme.fine", "1.0.0"});
  Deploy({Want("acme.cycle1"), Want("acme.major", "1.x"), Want("acme.twice"), Want("acme.none"),
          Want("acme.fine")});

  // One plugin's planning failure does not hold back the others: acme.fine alone is installed.
  EXPECT_THAT(Installed(), ElementsAre("acme.fine@1.0.0"));
  EXPECT_THAT(notifier_.For("acme.major"),
              ElementsAre(Notice{"acme.major", kFailed, "Failed to process manifest"}));
  EXPECT_THAT(notifier_.For("acme.twice"),
              ElementsAre(Notice{"acme.twice", kCheckFailed, "Failed to download manifest"}));
  EXPECT_THAT(notifier_.For("acme.none"),
              ElementsAre(Notice{"acme.none", kCheckFailed, "Failed to download manifest"}));
  // The dependency cycle between cycle1 and cycle2 leaves no notice for cycle1 and no plugin
  // directory.
  EXPECT_THAT(notifier_.For("acme.cycle1"), IsEmpty());
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.cycle1"));
}

TEST_F(DeployTest, UpdatesDisabledReportAnUpdateAndInstallOnlyWhatIsMissing) {
  Publish({"acme.a", "1.0.0"});
  Deploy({Want("acme.a")});
  Publish({"acme.a", "1.1.0"});
  Publish({"acme.new", "1.0.0"});
  // With updates off, the installed acme.a stays at 1.0.0 and reports that an update is available,
  // while acme.new, which has no installed version, is still installed.
  Deploy({Want("acme.a"), Want("acme.new")}, /*updates=*/false);
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0", "acme.new@1.0.0"));
  EXPECT_EQ(notifier_.For("acme.a").back(),
            (Notice{"acme.a", kAvailable, "Update is available but disabled"}));
}

// Versions are compared as versions: with 1.9.0 and 1.10.0 installed, 1.10.0 stands; it is
// neither installed again nor stopped.
TEST_F(DeployTest, TheHighestInstalledVersionStands) {
  Publish({"acme.a", "1.9.0"});
  Deploy({Want("acme.a")});
  Publish({"acme.a", "1.10.0"});
  // This plants 1.10.0 by hand, with a recorded manifest and a bin/run holding "kept". Any
  // reinstall would overwrite that file.
  fs::create_directories(wd_.w + "/manifests/installed/acme.a/1.10.0");
  core::testing::WriteFile(wd_.w + "/manifests/installed/acme.a/1.10.0/manifest.yaml",
                           ManifestYAML({"acme.a", "1.10.0"}), 0600);
  fs::create_directories(wd_.w + "/plugins/acme.a/1.10.0/bin");
  core::testing::WriteFile(wd_.w + "/plugins/acme.a/1.10.0/bin/run", "kept");
  ASSERT_THAT(Installed(), ElementsAre("acme.a@1.9.0", "acme.a@1.10.0"));

  stopper_.Clear();
  Deploy({Want("acme.a")});
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.9.0", "acme.a@1.10.0"));
  EXPECT_EQ(PluginFile("acme.a", "1.10.0"), "kept");
  EXPECT_THAT(stopper_.Stopped(), IsEmpty());
  EXPECT_EQ(notifier_.For("acme.a").back(),
            (Notice{"acme.a", kUpToDate, "Skipping component installation"}));
}

TEST_F(DeployTest, RemovalsKeepWhatADesiredPluginNeeds) {
  Publish({"acme.a", "1.0.0", {"acme.b"}});
  Publish({"acme.b", "1.0.0"});
  Publish({"acme.gone", "1.0.0"});
  Deploy({Want("acme.a"), Want("acme.gone")});
  fs::create_directories(wd_.w + "/plugin-storage/acme.gone/x");
  fs::create_directories(wd_.w + "/plugin-storage/acme.b/x");
  ASSERT_THAT(Installed(), ElementsAre("acme.a@1.0.0", "acme.b@1.0.0", "acme.gone@1.0.0"));

  Deploy({Want("acme.a")});
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0", "acme.b@1.0.0"));
  EXPECT_EQ(notifier_.For("acme.gone").back(),
            (Notice{"acme.gone", kDelete, "Uninstalling component"}));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.gone"));
  EXPECT_FALSE(fs::exists(wd_.w + "/manifests/installed/acme.gone"));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugin-storage/acme.gone"));
  EXPECT_TRUE(fs::exists(wd_.w + "/plugin-storage/acme.b/x"));
}

// An updated dependency stops its dependants (and a force-stop dependency of an updated
// plugin is stopped too); the old version of the dependency goes, its storage stays.
TEST_F(DeployTest, UpdatingADependencyStopsItsDependantsAndKeepsItsStorage) {
  Publish({"acme.a", "1.0.0", {"acme.b"}});
  Publish({"acme.b", "1.0.0"});
  // acme.c depends on acme.d with force-stop, which is written as "!acme.d".
  Publish({"acme.c", "1.0.0", {"!acme.d"}});
  Publish({"acme.d", "1.0.0"});
  Deploy({Want("acme.a"), Want("acme.c")});
  fs::create_directories(wd_.w + "/plugin-storage/acme.b/x");

  Publish({"acme.b", "1.1.0"});
  Publish({"acme.c", "1.1.0", {"!acme.d"}});
  stopper_.Clear();
  Deploy({Want("acme.a"), Want("acme.c")});
  EXPECT_THAT(Installed(),
              ElementsAre("acme.a@1.0.0", "acme.b@1.1.0", "acme.c@1.1.0", "acme.d@1.0.0"));
  // acme.b and acme.c are stopped as updated plugins. acme.a is stopped as a dependant of acme.b,
  // and acme.d as a force-stop dependency of acme.c.
  EXPECT_EQ(stopper_.Stopped(), (std::set<std::string>{"acme.a", "acme.b", "acme.c", "acme.d"}));
  EXPECT_TRUE(fs::exists(wd_.w + "/plugin-storage/acme.b/x"));
  // Replacing acme.b's old version is not an uninstall of the component, so no delete-in-progress
  // notice is sent.
  EXPECT_THAT(notifier_.Notices(),
              Not(Contains(Notice{"acme.b", kDelete, "Uninstalling component"})));
}

TEST_F(DeployTest, RepositoryDownRemovesNothingDesired) {
  Publish({"acme.a", "1.0.0", {"acme.b"}});
  Publish({"acme.b", "1.0.0"});
  Deploy({Want("acme.a")});
  // With the repository down, installed components stay, and every desired plugin, installed or
  // not, gets an update-check-failed notice.
  repo_.SetDown(true);
  Deploy({Want("acme.a"), Want("acme.x")});
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0", "acme.b@1.0.0"));
  EXPECT_EQ(notifier_.For("acme.a").back(),
            (Notice{"acme.a", kCheckFailed, "Failed to download manifest"}));
  EXPECT_EQ(notifier_.For("acme.x").back(),
            (Notice{"acme.x", kCheckFailed, "Failed to download manifest"}));
}

TEST_F(DeployTest, ATamperedPackageFailsAndLeavesNothingWhileTheOldVersionStays) {
  Publish({"acme.a", "1.0.0"});
  Deploy({Want("acme.a")});
  Publish({"acme.a", "1.1.0"});
  // The altered 1.1.0 package fails at preinstall. Both the downloaded zip and the version
  // directory must be gone, and 1.0.0 must stay untouched.
  repo_.Tamper("acme.a/1.1.0/pkg.zip");
  Deploy({Want("acme.a")});
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0"));
  EXPECT_EQ(notifier_.For("acme.a").back(),
            (Notice{"acme.a", kFailed, "Failed to preinstall component"}));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.a/1.1.0"));
  EXPECT_FALSE(fs::exists(wd_.w + "/temp/acme.a/1.1.0/pkg.zip"));
  EXPECT_EQ(PluginFile("acme.a", "1.0.0"), "acme.a 1.0.0");
  EXPECT_THAT(health_.Records(), Contains(std::make_tuple("acme.a", "one", 2)));
}

// The planned manifest is stored under the version's temporary directory at every pass that plans
// it, as the repository served it, whatever an earlier pass left there.
TEST_F(DeployTest, EachPassStoresThePlannedManifestAfresh) {
  Publish({"acme.a", "1.0.0"});
  // With the package altered, every pass stops before anything is installed, but the stored
  // manifest must still be written with mode 0660.
  repo_.Tamper("acme.a/1.0.0/pkg.zip");
  const std::string stored = wd_.w + "/temp/acme.a/1.0.0/1.0.0.yaml";
  for (int pass = 0; pass < 2; ++pass) {
    Deploy({Want("acme.a")});
    EXPECT_THAT(Installed(), IsEmpty());
    EXPECT_EQ(core::testing::ReadFile(stored), ManifestYAML({"acme.a", "1.0.0"}));
    EXPECT_EQ(core::testing::PermissionsOf(stored), 0660u);
    ASSERT_TRUE(fs::remove(stored));
    // The stored file is replaced by a symlink to a path that does not exist. The next pass must
    // write a regular file there again and never create the link's target, which the final check
    // confirms.
    fs::create_symlink(dir_.Sub("elsewhere"), stored);
  }
  EXPECT_FALSE(fs::exists(dir_.Sub("elsewhere")));
}

TEST_F(DeployTest, AFailedDependencyFailsItsDependantAndBothOldVersionsStay) {
  Publish({"acme.a", "1.0.0", {"acme.b"}});
  Publish({"acme.b", "1.0.0"});
  Deploy({Want("acme.a")});
  Publish({"acme.a", "1.1.0", {"acme.b"}});
  // An extra exec step running /bin/false makes acme.b 1.1.0 fail to install. acme.a 1.1.0 depends
  // on it and fails as well, and both 1.0.0 versions stay.
  Publish({"acme.b", "1.1.0", {}, "      - exec:\n          command: /bin/false\n"});
  Deploy({Want("acme.a")});
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0", "acme.b@1.0.0"));
  EXPECT_EQ(notifier_.For("acme.b").back(),
            (Notice{"acme.b", kFailed, "Failed to install component"}));
  EXPECT_EQ(notifier_.For("acme.a").back(),
            (Notice{"acme.a", kFailed, "Failed to install component"}));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.b/1.1.0"));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.a/1.1.0"));
  EXPECT_EQ(PluginFile("acme.b", "1.0.0"), "acme.b 1.0.0");
}

TEST_F(DeployTest, AHostileArchiveFailsTheComponentWithoutTrace) {
  Publish({"acme.a", "1.0.0"});
  Deploy({Want("acme.a")});
  repo_.AddManifest("acme.a", "1.1.0", ManifestYAML({"acme.a", "1.1.0"}));
  // The entry "../../x" would resolve from plugins/acme.a/1.1.0 to plugins/x. The install must
  // fail and leave neither the version directory nor plugins/x.
  repo_.AddArtifact("acme.a/1.1.0/pkg.zip",
                    compression::testing::ZipBytes({compression::testing::File("ok", "1"),
                                                    compression::testing::File("../../x", "x")}));
  Deploy({Want("acme.a")});
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0"));
  EXPECT_EQ(notifier_.For("acme.a").back(),
            (Notice{"acme.a", kFailed, "Failed to install component"}));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.a/1.1.0"));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/x"));
}

// What a cut-off attempt left of a version is no installation: the version is planned again
// and its directory starts afresh.
TEST_F(DeployTest, ALeftoverOfAnUnrecordedVersionIsReplaced) {
  Publish({"acme.a", "1.0.0"});
  // A version directory with a stale file but no recorded manifest does not count as installed.
  // The pass installs 1.0.0 and the stale file is gone afterwards.
  fs::create_directories(wd_.w + "/plugins/acme.a/1.0.0/bin");
  core::testing::WriteFile(wd_.w + "/plugins/acme.a/1.0.0/stale", "stale");
  Deploy({Want("acme.a")});
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0"));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.a/1.0.0/stale"));
  EXPECT_EQ(PluginFile("acme.a", "1.0.0"), "acme.a 1.0.0");
}

// A step still running when the agent shuts down is left running, and the version is not
// recorded: the next start plans it again.
TEST_F(DeployTest, AStepCutShortByShutdownIsNotRecorded) {
  const std::string started = dir_.Sub("started"), go = dir_.Sub("go");
  // The step writes its shell's pid ($$) to `started` and then polls every 20 ms until `go`
  // exists.
  Publish({"acme.a",
           "1.0.0",
           {},
           "      - exec:\n          command: /bin/sh\n          args: [\"-c\", \"echo $$ > " +
               started + "; while [ ! -e " + go + " ]; do sleep 0.02; done\"]\n"});
  // The pass runs on its own thread because DeployPlugins blocks while the step loops.
  std::thread pass([&] { Deploy({Want("acme.a")}); });
  // Waits up to 500 × 10 ms = 5 s for the step to start. The extra 50 ms gives the echo time to
  // write the pid after the file is created.
  for (int i = 0; i < 500 && !fs::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t pid = std::stoi(core::testing::ReadFile(started));
  // Cancelling ends the pass. kill with signal 0 only checks that the pid still exists, so this
  // shows the step was left running.
  wd_.cancel();
  pass.join();
  EXPECT_EQ(::kill(pid, 0), 0) << "the step was killed";
  EXPECT_THAT(Installed(), IsEmpty());
  // The cancelled pass sends nothing after its in-progress notice.
  EXPECT_THAT(notifier_.For("acme.a"),
              ElementsAre(Notice{"acme.a", kInProgress, "Installing component version: 1.0.0"}));

  // Releasing the step lets it exit. kill(pid, 0) still succeeds on a process that exited but was
  // not waited for, so the pid disappearing within 5 s shows that it was reaped.
  core::testing::WriteFile(go, "");
  for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "the step was never collected";
}

TEST_F(DeployTest, FailureCleanupNeverRemovesAVersionInstalledBefore) {
  Publish({"acme.a", "1.0.0"});
  Deploy({Want("acme.a")});
  // The installed list is passed to the Executor, which tells it what existed before the pass.
  auto [installed, deps] = InstalledManifestStore(wd_.w, kHost).InstalledPlugins(false);
  Executor executor({.ctx = wd_.ctx, .paths = &*wd_.paths}, installed);
  DeployErrors errors;
  errors.Add({{.ID = ID("acme.a"), .Version = V("1.0.0")}, "failed"});
  errors.Add({{.ID = ID("acme.a"), .Version = V("1.1.0")}, "failed"});
  fs::create_directories(wd_.w + "/plugins/acme.a/1.1.0");
  // Both the installed 1.0.0 and the new 1.1.0 are reported as failed. Only 1.1.0, whose directory
  // is created just above, may be removed.
  executor.HandleError(errors);
  EXPECT_EQ(PluginFile("acme.a", "1.0.0"), "acme.a 1.0.0");
  EXPECT_THAT(Installed(), ElementsAre("acme.a@1.0.0"));
  EXPECT_FALSE(fs::exists(wd_.w + "/plugins/acme.a/1.1.0"));
}

TEST_F(DeployTest, ElevatedStepsNameTheirHashAndSetCapPassesItsArguments) {
  Executor executor({.ctx = wd_.ctx, .paths = &*wd_.paths}, {});
  manifest::ExecAction setcap{
      .Command = "set-cap",
      .Args = {"-path", wd_.w + "/plugins/acme.a/1.0.0/bin/run", "-capability", "cap_net_raw+ep"},
      .Elevated = true};
  Component c{.ID = ID("acme.a"), .Version = V("1.0.0")};
  // For set-cap, the command name comes first, then -cmd-hash with the step's hash, then -work-dir
  // with the work directory, and the step's own four arguments last.
  auto args = executor.ElevatedArgs(setcap, c);
  ASSERT_GE(args.size(), 17u);
  EXPECT_EQ(args[0], "set-cap");
  EXPECT_EQ(args[1], "-cmd-hash");
  EXPECT_EQ(args[2], manifest::HashCmd(setcap));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.begin() + 5),
            (std::vector<std::string>{"-work-dir", wd_.w}));
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()), setcap.Args);
  manifest::ExecAction run{.Command = "/bin/sh", .Args = {"x"}, .Elevated = true};
  auto run_args = executor.ElevatedArgs(run, c);
  // Any other command starts with "run-elevated", and with one argument of its own it yields
  // exactly 17 entries.
  EXPECT_EQ(run_args[0], "run-elevated");
  EXPECT_EQ(run_args.size(), 17u);
  // Without the utility beside the agent the step fails, it is not skipped.
  core::UtilRunner util(dir_.Sub("bin"));
  Executor with_util({.ctx = wd_.ctx, .paths = &*wd_.paths, .util = &util}, {});
  EXPECT_FALSE(with_util.ProcessExec(run, c).ok());
}

TEST_F(DeployTest, AnElevatedStepFailsWithTheUtilitysExitStatus) {
  // The script records its arguments in "<path>.args", prints one line and exits with 3. Mode
  // 04755 sets the setuid bit, which is why the test needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "the utility must be owned by root";
  // A stand-in for the utility that records what it was asked and fails as a step would.
  fs::create_directories(dir_.Sub("bin"));
  const std::string util_path = dir_.Sub("bin/orvixclient-util");
  core::testing::WriteFile(
      util_path, "#!/bin/sh\necho \"$@\" > \"$0.args\"\necho step output\nexit 3\n", 04755);
  core::UtilRunner util(dir_.Sub("bin"));
  Executor executor({.ctx = wd_.ctx, .paths = &*wd_.paths, .util = &util}, {});
  manifest::ExecAction run{.Command = "/bin/sh", .Args = {"x"}, .Elevated = true};
  Component c{.ID = ID("acme.a"), .Version = V("1.0.0")};
  log::LogCapture capture;
  auto s = executor.ProcessExec(run, c);
  ASSERT_FALSE(s.ok());
  // The step's error carries the utility's exit status, and its output and exit code reach the
  // log.
  EXPECT_EQ(s.error().Text(), "exit status 3");
  EXPECT_THAT(core::testing::ReadFile(util_path + ".args"),
              ::testing::StartsWith("run-elevated -cmd-hash " + manifest::HashCmd(run)));
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("step output"));
  EXPECT_THAT(capture.Text(), ::testing::HasSubstr("exit_code=3"));
}

// The walks over the recorded maps end, also on a cycle between installed manifests.
TEST(PlanningTest, WalksOverRecordedCyclesEnd) {
  // acme.a and acme.b depend on each other in the recorded map. With acme.a desired, acme.b is
  // reachable through it, so only acme.c is removed.
  PluginsDependencies deps;
  manifest::Dependency on_b{.ID = ID("acme.b")}, on_a{.ID = ID("acme.a")};
  deps.UpdateDependencies({on_b}, ID("acme.a"));
  deps.UpdateDependencies({on_a}, ID("acme.b"));
  ComponentsSlice installed;
  Add(installed, ID("acme.a"), V("1.0.0"));
  Add(installed, ID("acme.b"), V("1.0.0"));
  Add(installed, ID("acme.c"), V("1.0.0"));
  auto removals = GetToRemove(installed, {Want("acme.a")}, deps.Copy().dependencies, {});
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].String(), "acme.c@1.0.0");
  std::vector<Planned> plan = {{.component = {.ID = ID("acme.a"), .Version = V("2.0.0")}}};
  // Planning acme.a 2.0.0 stops acme.a and its recorded dependant acme.b, and the walk ends
  // despite the cycle.
  EXPECT_EQ(GetToStop(plan, {}, deps.Copy()),
            (std::set<base::ComponentID>{ID("acme.a"), ID("acme.b")}));
  // A two-node cycle cannot be sorted, so TopologicalSort reports failure.
  EXPECT_FALSE(TopologicalSort({{ID("acme.a"), {ID("acme.b")}}, {ID("acme.b"), {ID("acme.a")}}}));
}

TEST(PlanningTest, InstallationOrderPutsDependenciesFirst) {
  Plan plan;
  auto add = [&](const std::string& id, std::vector<std::string> deps) {
    Planned p{.component = {.ID = ID(id), .Version = V("1.0.0")}};
    for (const auto& d : deps) p.component.Dependencies.push_back({.ID = ID(d)});
    plan[ID(id)] = p;
  };
  add("acme.app", {"acme.lib", "acme.base"});
  // acme.elsewhere is not in the plan. The order is built from the planned components only, so it
  // comes out as base, lib, app.
  add("acme.lib", {"acme.base", "acme.elsewhere"});
  add("acme.base", {});
  std::vector<std::string> order;
  for (const Planned& p : SortByInstallationOrder(plan)) order.push_back(p.component.ID.str());
  EXPECT_THAT(order, ElementsAre("acme.base", "acme.lib", "acme.app"));
}

}  // namespace
}  // namespace orvix::deploy
