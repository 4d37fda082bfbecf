// The real orvixclient deploys plugins from orvix-devcloud's signed repository: the sample
// plugin packaged as a zip, published with `orvix-devcloud tuf publish`, installed, started,
// replaced by a newer version, kept when a newer package is broken or hostile, and recovered
// when the agent is killed in the middle of an installation. Statuses and the deployed list are
// read where the cloud receives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "compression/test_zip.h"
#include "tests/agent_files.h"
#include "tests/integration/agent_process.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using compression::testing::File;
using compression::testing::Link;
using compression::testing::RawEntry;
using testing::AgentProcess;
using testing::DevCloudProcess;
using testing::Eventually;
using testing::Scratch;

constexpr char kToken[] = "agent-deploy-access-token";
constexpr char kPlugin[] = "acme.sample";
std::string Scenario() {
  const testing::DesiredPlugin sample{.id = kPlugin, .version = "*", .instances = {{"a", true}}};
  return testing::Scenario(testing::DesiredPluginsRecord({sample}) +
                           testing::AutoUpdateRecord(true) +
                           testing::PluginInstancesRecord(sample) + testing::EntityRecord("e-1"));
}

// One deployment status as the cloud decoded it.
struct Status {
  int code = 0;
  std::string msg;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AgentDeployTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = ReadAll(ORVIX_SAMPLE_PLUGIN_BIN);
    ASSERT_FALSE(sample_.empty());
    fs::create_directories(s_.Path("outside"));
    fs::create_directories(s_.Path("gate"));
    ASSERT_NO_FATAL_FAILURE(Publish("1.0.0", Package()));
    s_.Write("scenario.yaml", Scenario());
    ASSERT_NO_FATAL_FAILURE(
        cloud_.Start({"-access-token", kToken, "-scenario", s_.Path("scenario.yaml"), "-tls",
                      "-ca-file", s_.Path("ca.pem"), "-tuf-repo", s_.Path("repo")}));
    s_.Write("w/config.yaml",
             "insecure:\n  host: 127.0.0.1\n  port: " + std::to_string(cloud_.grpc_port()) +
                 "\ncloud-metadata:\n  address: 127.0.0.1:9\n"
                 "otel:\n  endpoint:\n    host: 127.0.0.1\n    port: 9\n"
                 "orvix-service:\n  tuf-base-url: http://127.0.0.1:" +
                 std::to_string(cloud_.control_port()) +
                 "/tuf/repository\n"
                 // Only plugins are deployed here: the agent's own update stays a dry run.
                 "autoupdate:\n  update-interval: 2s\n  disable-for-client: true\n");
  }

  void TearDown() override {
    // A blocking step the test left waiting (its agent killed) ends now.
    s_.Write("gate/release", "");
    if (!s_.Exists("gate/pid")) return;
    const pid_t pid = std::stoi(s_.Read("gate/pid"));
    EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; })) << "the step still runs";
  }

  std::string W(const std::string& rel) const { return s_.Path("w/" + rel); }
  std::string PluginDir(const std::string& version) const {
    return W(std::string("plugins/") + kPlugin + "/" + version);
  }
  std::string InstalledManifest(const std::string& version) const {
    return W(std::string("manifests/installed/") + kPlugin + "/" + version + "/manifest.yaml");
  }

  // The package of a good version: the sample plugin, and the script of a step that, the first
  // time it runs, waits until the test releases it (or its scratch directory goes).
  std::vector<RawEntry> Package() const {
    return {File("orvix-sample-plugin", sample_, 0755),
            File("gate.sh",
                 "g='" + s_.Path("gate") +
                     "'\n[ -e \"$g/started\" ] && exit 0\necho $$ > \"$g/pid\"\n"
                     ": > \"$g/started\"\n"
                     "while [ -d \"$g\" ] && [ ! -e \"$g/release\" ]; do sleep 0.1; done\n",
                 0755)};
  }

  // Signs `version` of the plugin (its manifest and package) with the devcloud's publishing
  // command, every version published before kept. The repository is published aside (where
  // `tamper` overwrites the new package, so its signed hash no longer matches) and moved in
  // with timestamp.json last: a client polling it sees the new version only complete.
  void Publish(const std::string& version, const std::vector<RawEntry>& package,
               bool blocking = false, bool tamper = false) {
    const std::string dir = std::string("in/") + kPlugin + "/" + version;
    s_.Write(dir + "/manifest.yaml",
             "schema-version: \"1\"\nid: acme.sample\nversion: " + version +
                 "\nprofiles:\n  - name: all\n"
                 "    preinstallation:\n"
                 "      - download:\n          target: $TEMP_DIR/pkg.zip\n"
                 "          artifact: acme.sample/" +
                 version +
                 "/pkg.zip\n"
                 "    installation:\n"
                 "      - unzip:\n          zip: $TEMP_DIR/pkg.zip\n          dir: $PLUGIN_DIR\n" +
                 (blocking ? "      - exec:\n          command: /bin/sh\n"
                             "          args: [$PLUGIN_DIR/gate.sh]\n"
                           : "") +
                 "    starters:\n      - executable:\n"
                 "          exe: $PLUGIN_DIR/orvix-sample-plugin\n"
                 "          args: [--port, $PLUGIN_SVC_PORT]\n"
                 "          env: [PLUGIN_INSTANCE_STORAGE_DIR=$PLUGIN_INSTANCE_STORAGE_DIR]\n"
                 "          certificates: stdio\n"
                 "          watchdogs: [process, health]\n");
    compression::testing::WriteZip(s_.Path(dir + "/pkg.zip"), package);

    const std::string repo = s_.Path("repo"), stage = s_.Path("stage");
    fs::remove_all(stage);
    if (fs::exists(repo)) fs::copy(repo, stage, fs::copy_options::recursive);
    testing::Outcome o =
        testing::RunProgram(ORVIX_DEVCLOUD_BIN,
                            {"tuf", "publish", "-in", s_.Path("in"), "-out", stage, "-keys",
                             std::string(ORVIX_SOURCE_DIR) + "/tools/devcloud/testdata/tuf"},
                            s_.dir());
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    if (tamper) {
      ASSERT_NO_FATAL_FAILURE(Tamper(stage, version));
      // A later publication would sign its intact package again.
      fs::remove_all(s_.Path(dir));
    }

    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(stage)) {
      if (e.is_regular_file()) files.push_back(e.path().lexically_relative(stage));
    }
    std::stable_partition(files.begin(), files.end(),
                          [](const fs::path& f) { return f != "timestamp.json"; });
    for (const fs::path& f : files) {
      const fs::path to = fs::path(repo) / f;
      fs::create_directories(to.parent_path());
      fs::copy_file(fs::path(stage) / f, to.string() + ".new",
                    fs::copy_options::overwrite_existing);
      fs::rename(to.string() + ".new", to);
    }
  }

  // Changes every copy of the version's package in the repository `repo`.
  void Tamper(const std::string& repo, const std::string& version) {
    const std::string needle = std::string(kPlugin) + "/" + version + "/";
    std::vector<std::string> packages;
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      const std::string p = e.path().string();
      if (e.is_regular_file() && p.find(needle) != std::string::npos && p.ends_with("pkg.zip")) {
        packages.push_back(p);
      }
    }
    ASSERT_FALSE(packages.empty()) << "no published package of " << version;
    for (const std::string& p : packages) {
      // Replaced, not written through: the publisher links its targets to the input files.
      std::string bytes = ReadAll(p);
      bytes[bytes.size() / 2] ^= 0x55;
      std::ofstream(p + ".tampered", std::ios::binary) << bytes;
      fs::rename(p + ".tampered", p);
    }
  }

  void StartAgent() {
    agent_ = std::make_unique<AgentProcess>();
    agent_->Start(ORVIXCLIENT_BIN,
                  {"start", "-work-dir", W(""), "-pid-file", W("orvixclient.pid"), "-log-dir",
                   W("log"), "-log-to-stdout", "-log-level", "debug"},
                  s_.dir(),
                  {std::string("ORVIX_ACCESS_TOKEN=") + kToken,
                   "GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + s_.Path("ca.pem")});
  }

  // Ends the agent with SIGTERM; its plugins end with it.
  void StopAgent() {
    agent_->Signal(SIGTERM);
    EXPECT_TRUE(agent_->Wait().Success()) << agent_->Output();
    EXPECT_TRUE(Eventually([&] { return RunningVersions().empty(); }));
  }

  // The versions of the plugin whose processes run now, from their executables.
  std::multiset<std::string> RunningVersions() const {
    std::multiset<std::string> out;
    const std::string prefix = PluginDir("");
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
      if (ec || !exe.starts_with(prefix)) continue;
      out.insert(exe.substr(prefix.size(), exe.find('/', prefix.size()) - prefix.size()));
    }
    return out;
  }

  // instance "a" of the plugin is reported healthy from a process of `version` that runs.
  bool HealthyIn(const std::string& version) {
    auto res = cloud_.Control().Get("/plugins/health");
    if (!res || res->status != 200) return false;
    const nlohmann::json body = nlohmann::json::parse(res->body);
    for (const auto& i : body["instances"]) {
      if (i["plugin_id"] != kPlugin || i["instance_id"] != "a") continue;
      if (i["status_code"] != "STATUS_CODE_OK") return false;
      std::error_code ec;
      const std::string exe =
          fs::read_symlink("/proc/" + std::to_string(i["pid"].get<int64_t>()) + "/exe", ec);
      return !ec && exe == PluginDir(version) + "/orvix-sample-plugin";
    }
    return false;
  }

  // Waits (about a minute: health is polled every few seconds) until `version` alone runs and
  // reports healthy.
  ::testing::AssertionResult RunsHealthy(const std::string& version) {
    for (int i = 0; i < 3; ++i) {
      if (Eventually([&] {
            return RunningVersions() == std::multiset<std::string>{version} && HealthyIn(version);
          })) {
        return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << version << " does not run healthy alone\n"
                                         << agent_->Output();
  }

  // The decoded deployment messages of one kind ("statuses" or "deployed_plugins"), in arrival
  // order.
  std::vector<nlohmann::json> Decoded(const std::string& kind) {
    std::vector<nlohmann::json> out;
    auto res = cloud_.Control().Get("/sluice/messages");
    if (!res || res->status != 200) return out;
    for (const auto& m : nlohmann::json::parse(res->body)) {
      if (m.contains("decoded") && m["decoded"].contains(kind)) out.push_back(m["decoded"][kind]);
    }
    return out;
  }

  // The plugin's deployment statuses received so far.
  std::vector<Status> Statuses() {
    std::vector<Status> out;
    for (const auto& list : Decoded("statuses")) {
      for (const auto& st : list) {
        if (st["component_id"] == kPlugin) out.push_back({st["status"], st["msg"]});
      }
    }
    return out;
  }

  // Whether the statuses from index `from` on hold `want` in this order (others may come
  // between).
  bool StatusesInOrder(size_t from, const std::vector<Status>& want) {
    const std::vector<Status> got = Statuses();
    size_t next = 0;
    for (size_t i = from; i < got.size() && next < want.size(); ++i) {
      if (got[i].code == want[next].code && got[i].msg == want[next].msg) ++next;
    }
    return next == want.size();
  }

  ::testing::AssertionResult ReceivesInOrder(size_t from, const std::vector<Status>& want) {
    if (Eventually([&] { return StatusesInOrder(from, want); })) {
      return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "statuses since #" << from << ":";
    const std::vector<Status> got = Statuses();
    for (size_t i = from; i < got.size(); ++i) failure << " " << got[i].code << " " << got[i].msg;
    return failure << "\n" << agent_->Output();
  }

  // Whether the cloud was told the plugin's deployed version is `version`.
  bool DeployedListNames(const std::string& version) {
    for (const auto& list : Decoded("deployed_plugins")) {
      if (list == nlohmann::json::array({{{"plugin_id", kPlugin}, {"version", version}}})) {
        return true;
      }
    }
    return false;
  }

  // The agent started on a fresh work directory installs 1.0.0 and runs it.
  void DeployFirstVersion() {
    StartAgent();
    ASSERT_TRUE(ReceivesInOrder(
        0, {{3, "Installing component version: 1.0.0"}, {1, "Component installed"}}));
    ASSERT_TRUE(RunsHealthy("1.0.0"));
    ASSERT_TRUE(Eventually([&] { return DeployedListNames("1.0.0"); })) << agent_->Output();
  }

  // A published version that cannot be installed: status 5 with `text`, none of its files
  // stay, and 1.0.0 stays installed and running.
  void ExpectRefused(const std::string& version, const std::string& text,
                     const std::string& logged) {
    SCOPED_TRACE(version);
    const size_t from = Statuses().size();
    ASSERT_TRUE(ReceivesInOrder(from, {{5, text}}));
    EXPECT_TRUE(Eventually([&] {
      return !fs::exists(PluginDir(version)) && !fs::exists(InstalledManifest(version)) &&
             !fs::exists(W(std::string("temp/") + kPlugin + "/" + version));
    })) << agent_->Output();
    // The agent's output arrives through a pipe: the line may trail the status.
    EXPECT_TRUE(Eventually([&] { return agent_->Output().find(logged) != std::string::npos; }))
        << agent_->Output();
    // The failed version is planned again every pass, which stops and restarts the plugin, so
    // its instance may not stay up long enough to be reported healthy again.
    EXPECT_TRUE(Eventually([&] {
      return RunningVersions() == std::multiset<std::string>{"1.0.0"};
    })) << agent_->Output();
    EXPECT_TRUE(fs::exists(InstalledManifest("1.0.0")));
    EXPECT_TRUE(fs::is_empty(s_.Path("outside")));
  }

  Scratch s_;
  DevCloudProcess cloud_;
  std::unique_ptr<AgentProcess> agent_;
  std::string sample_;
};

TEST_F(AgentDeployTest, DeploysTheSamplePluginAndReplacesItWithANewerVersion) {
  ASSERT_NO_FATAL_FAILURE(DeployFirstVersion());
  EXPECT_TRUE(fs::exists(InstalledManifest("1.0.0")));

  const size_t from = Statuses().size();
  ASSERT_NO_FATAL_FAILURE(Publish("1.1.0", Package()));
  ASSERT_TRUE(ReceivesInOrder(
      from, {{3, "Installing component version: 1.1.0"}, {1, "Component installed"}}));
  EXPECT_TRUE(RunsHealthy("1.1.0"));
  EXPECT_TRUE(Eventually([&] { return DeployedListNames("1.1.0"); })) << agent_->Output();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(PluginDir("1.0.0")); })) << agent_->Output();
  EXPECT_FALSE(fs::exists(InstalledManifest("1.0.0")));
  EXPECT_TRUE(fs::exists(InstalledManifest("1.1.0")));
  StopAgent();
}

// Newer versions that fail leave 1.0.0 running: a package whose bytes do not match what was
// signed, and signed archives that would write outside their directory.
TEST_F(AgentDeployTest, ATamperedOrHostilePackageFailsAndTheOldVersionKeepsRunning) {
  ASSERT_NO_FATAL_FAILURE(DeployFirstVersion());

  ASSERT_NO_FATAL_FAILURE(Publish("1.1.0", Package(), /*blocking=*/false, /*tamper=*/true));
  ExpectRefused("1.1.0", "Failed to preinstall component", "sha256 hash mismatch");

  std::vector<RawEntry> climbing = Package();
  climbing.push_back(File("../../x", "x"));
  ASSERT_NO_FATAL_FAILURE(Publish("1.2.0", climbing));
  ExpectRefused("1.2.0", "Failed to install component", "../../x: illegal file path");
  EXPECT_FALSE(fs::exists(W("plugins/x")));

  std::vector<RawEntry> through_link = Package();
  through_link.push_back(Link("d", s_.Path("outside")));
  through_link.push_back(File("d/x", "x"));
  ASSERT_NO_FATAL_FAILURE(Publish("1.3.0", through_link));
  ExpectRefused("1.3.0", "Failed to install component", "d/x: illegal file path");
  StopAgent();
}

// The installed manifest is what records a version: an agent killed while a step of the new
// version blocks comes back with the old one recorded and installs the new one next pass.
TEST_F(AgentDeployTest, AnAgentKilledDuringAnInstallStepRecoversAtRestart) {
  ASSERT_NO_FATAL_FAILURE(DeployFirstVersion());

  ASSERT_NO_FATAL_FAILURE(Publish("1.1.0", Package(), /*blocking=*/true));
  ASSERT_TRUE(Eventually([&] { return s_.Exists("gate/started"); })) << agent_->Output();
  agent_->Signal(SIGKILL);
  agent_->Wait();
  // Its plugin sees its standard input end and exits.
  EXPECT_TRUE(Eventually([&] { return RunningVersions().empty(); }));
  EXPECT_TRUE(fs::exists(InstalledManifest("1.0.0")));
  EXPECT_TRUE(fs::exists(PluginDir("1.0.0") + "/orvix-sample-plugin"));
  EXPECT_FALSE(fs::exists(InstalledManifest("1.1.0")));

  const size_t from = Statuses().size();
  StartAgent();
  ASSERT_TRUE(ReceivesInOrder(
      from, {{3, "Installing component version: 1.1.0"}, {1, "Component installed"}}));
  EXPECT_TRUE(RunsHealthy("1.1.0"));
  EXPECT_TRUE(fs::exists(InstalledManifest("1.1.0")));
  EXPECT_FALSE(fs::exists(InstalledManifest("1.0.0")));
  StopAgent();
}

}  // namespace
}  // namespace orvix
