// The real agent, run by a systemd stand-in as its unit, against orvix-devcloud's mailbox: the
// cloud's commands carried out through the real utility, systemd-run and the system bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/integration/agent_process.h"
#include "tests/integration/devcloud_process.h"
#include "tests/integration/program.h"
#include "tests/integration/systemd_world.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::kAgentUnit;
using ::testing::Not;

// Shared by the cloud and the agent; the logs test also plants it in a log file to check that it
// comes out masked.
constexpr char kToken[] = "mailbox-test-access-token-0123456789";

// Reads every entry of an archive into a map from entry name to contents; ZIP_CHECKCONS asks
// libzip for extra consistency checks on open, and an archive that cannot be opened records a
// failure and yields an empty map. Being a std::map, entry names come out sorted, which the
// expected lists rely on.
std::map<std::string, std::string> ReadZip(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << path;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_file_t* f = zip_fopen_index(z, i, 0);
    std::string data;
    char buf[8192];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof(buf))) > 0) data.append(buf, n);
    zip_fclose(f);
    out[zip_get_name(z, i, 0)] = data;
  }
  zip_close(z);
  return out;
}

// Keys come out in the map's sorted order, which is the order the expected entry lists are written
// in.
std::vector<std::string> Keys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Builds on SystemdWorldTest, which provides s_, w_, world_ and StartAgentUnit; adds a devcloud
// that records every call to cloud/calls.jsonl.
class AgentMailboxTest : public testing::SystemdWorldTest {
 protected:
  void SetUp() override {
    // The base may skip the test; then no cloud is started and the test body does not run.
    ASSERT_NO_FATAL_FAILURE(SystemdWorldTest::SetUp());
    if (IsSkipped()) return;
    fs::create_directories(s_.Path("cloud"));
    ASSERT_NO_FATAL_FAILURE(cloud_.Start(
        {"-access-token", kToken, "-record", s_.Path("cloud/calls.jsonl"), "-mailbox-hold", "2s"}));
    // Written only after the cloud has started, since the configuration is taken from the running
    // cloud object.
    s_.Write("w/config.yaml", cloud_.PlaintextAgentConfig());
  }

  // Runs the agent as the unit's command and waits for its registration.
  void StartAgent(const std::string& log_dir = "") {
    // An empty log_dir means w_/log, the directory where the logs test plants its files.
    ASSERT_NO_FATAL_FAILURE(StartAgentUnit(kToken, log_dir.empty() ? w_ + "/log" : log_dir));
    // At least one registration and one mailbox poll must be seen first, so messages enqueued
    // afterwards reach an agent that is already polling.
    ASSERT_TRUE(Eventually([&] { return Registrations() >= 1 && Polls() >= 1; })) << Output();
  }
  std::string Output() const { return world_->UnitOutput(kAgentUnit); }
  // Both counts come from the cloud's record of calls, which only grows, so tests compare them
  // with a snapshot taken earlier.
  size_t Registrations() const { return cloud_.Calls("RegisterClient").size(); }
  size_t Polls() const { return cloud_.Calls("GetMessagesForPlugin").size(); }

  // Every mailbox message is addressed to the client's own plugin id before it is posted.
  void Enqueue(nlohmann::json body) {
    body["plugin"] = "quorvane.orvixclient";
    cloud_.Post("/mailbox", body);
  }
  // Plugin and instance stay empty for scopes that do not use them.
  void CollectLogs(const std::string& id, const std::string& scope, const std::string& plugin = "",
                   const std::string& instance = "") {
    Enqueue({{"content_type", "collect-logs"},
             {"message", "quorvane.orvixclient.messages.CollectLogsRequest"},
             {"payload-json",
              {{"identifier", id},
               {"scope", scope},
               {"scope_plugin_id", plugin},
               {"scope_plugin_instance_id", instance}}}});
  }
  // The Sluice message of the collected logs `id`, once it has arrived.
  nlohmann::json LogsMessage(const std::string& id) {
    // Stays null if no matching message arrives before Eventually gives up, which is why callers
    // check for the "file" key.
    nlohmann::json found;
    Eventually([&] {
      auto res = cloud_.Control().Get("/sluice/messages");
      if (!res) return false;
      for (const auto& m : nlohmann::json::parse(res->body)) {
        // The header must equal a one-element array holding id; a missing header is treated as an
        // empty array and never matches.
        if (m["headers"].value("qv-orvix-logs-id", nlohmann::json::array()) ==
            nlohmann::json::array({id})) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool QueueEmpty() {
    auto res = cloud_.Control().Get("/mailbox");
    return res && nlohmann::json::parse(res->body)["queued"].empty();
  }

  testing::DevCloudProcess cloud_;
};

TEST_F(AgentMailboxTest, CollectedLogsOfEveryScopeReachSluiceWithoutSecretsOrLinks) {
  s_.Write("w/log/plugins/acme.p/i1/inst.log", "instance line\n");
  s_.Write("w/log/plugins/acme.p/plug.log", "plugin line\n");
  // The token inside a log file must be replaced in the archive, with the rest of the line kept.
  s_.Write("w/log/planted.log", std::string("before ") + kToken + " after\n");
  // Lies among the logs but is in no expected entry list, so it must never be packed.
  s_.Write("w/log/config.yaml", "secret: configuration\n");
  s_.Write("secret.txt", "TOP SECRET\n");
  // A .log link to a file outside the log directory; it is in no expected list, and its target's
  // text must not appear in any archive.
  fs::create_symlink(s_.Path("secret.txt"), s_.Path("w/log/evil.log"));
  StartAgent();
  struct Case {
    std::string id, scope, plugin, instance;
    std::vector<std::string> entries;
  };
  // The expected names per scope, each under the orvixclient/ prefix and sorted to match Keys.
  const std::vector<Case> cases = {
      {"all-1",
       "LOGS_COLLECTION_SCOPE_EVERYTHING",
       "",
       "",
       {"orvixclient/orvixclient.log", "orvixclient/planted.log",
        "orvixclient/plugins/acme.p/i1/inst.log", "orvixclient/plugins/acme.p/plug.log"}},
      {"client-1",
       "LOGS_COLLECTION_SCOPE_ORVIX_CLIENT_ONLY",
       "",
       "",
       {"orvixclient/orvixclient.log", "orvixclient/planted.log"}},
      {"plugin-1",
       "LOGS_COLLECTION_SCOPE_PLUGIN",
       "acme.p",
       "",
       {"orvixclient/plugins/acme.p/i1/inst.log", "orvixclient/plugins/acme.p/plug.log"}},
      {"inst-1",
       "LOGS_COLLECTION_SCOPE_PLUGIN_INSTANCE",
       "acme.p",
       "i1",
       {"orvixclient/plugins/acme.p/i1/inst.log"}},
  };
  // All four requests are queued before any result is read; each result is then found by its own
  // identifier.
  for (const auto& c : cases) CollectLogs(c.id, c.scope, c.plugin, c.instance);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    nlohmann::json m = LogsMessage(c.id);
    ASSERT_TRUE(m.contains("file")) << m.dump() << Output();
    auto zip = ReadZip(m["file"]);
    std::vector<std::string> names = Keys(zip);
    // The agent's own log may or may not exist yet under its name; everything else is exact.
    std::erase_if(names, [](const std::string& n) {
      return n.find("orvixclient-util.log") != std::string::npos;
    });
    EXPECT_EQ(names, c.entries);
    for (const auto& [name, data] : zip) {
      EXPECT_THAT(data, Not(HasSubstr(kToken))) << name;
      EXPECT_THAT(data, Not(HasSubstr("TOP SECRET"))) << name;
    }
    if (zip.contains("orvixclient/planted.log")) {
      // The token becomes [***] in place and the surrounding text is unchanged.
      EXPECT_EQ(zip["orvixclient/planted.log"], "before [***] after\n");
    }
  }
  // An identifier that would leave the outbox is refused before anything runs.
  CollectLogs("../../escape", "LOGS_COLLECTION_SCOPE_EVERYTHING");
  // The request leaves the queue even though it is refused; from w/outbox, "../../escape" would
  // reach the scratch root, which is where escape.zip is looked for.
  ASSERT_TRUE(Eventually([&] { return QueueEmpty(); }));
  ASSERT_TRUE(Eventually(
      [&] { return Output().find("Received invalid CollectLogsRequest") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(s_.Path("escape.zip")));
}

TEST_F(AgentMailboxTest, CollectLogsWithoutRoomSendsTheLowDiskSpaceMessage) {
  // The mount point has to exist before tmpfs can be mounted on it.
  fs::create_directories(w_);
  // The working directory on a file system too small for the logs; the mount goes with the
  // test's mount namespace at the latest.
  ASSERT_EQ(::mount("tmpfs", w_.c_str(), "tmpfs", 0, "size=1m"), 0);
  // Written again because the new mount hides what SetUp put under w_.
  s_.Write("w/config.yaml", cloud_.PlaintextAgentConfig());
  // 2 << 20 is 2 MiB of logs, twice the 1 MiB file system, so the archive cannot fit; the logs sit
  // outside w_ and so off the small mount.
  s_.Write("logs/big.log", std::string(2 << 20, 'x'));
  StartAgent(s_.Path("logs"));
  CollectLogs("no-room", "LOGS_COLLECTION_SCOPE_EVERYTHING");
  nlohmann::json m = LogsMessage("no-room");
  EXPECT_EQ(m["headers"].value("qv-orvix-request-error", nlohmann::json::array()),
            nlohmann::json::array({"low-disk-space"}))
      << m.dump() << Output();
  EXPECT_THAT(Output(), HasSubstr("Not enough disk space for the logs"));
  world_->Call("Cleanup", nlohmann::json::array());
  ::umount2(w_.c_str(), MNT_DETACH);
}

TEST_F(AgentMailboxTest, RestartOfTheAgentHappensExactlyOnce) {
  StartAgent();
  const size_t registered = Registrations();
  // The command names the client's own plugin, so it turns into a restart of the agent's unit over
  // the bus.
  Enqueue(
      {{"content_type", "restart-plugin-instances"},
       {"message",
        "quorvane.orvix.mailbox.service.contract.internal.messages.RestartPluginInstances"},
       {"payload-json",
        {{"plugin_instances", nlohmann::json::array({{{"plugin_id", "quorvane.orvixclient"}}})}}}});
  ASSERT_TRUE(Eventually([&] { return world_->Calls("RestartUnit").size() == 1; }))
      << Output() << world_->AllUnitsOutput();
  // A registration beyond the snapshot shows that a new agent process is running.
  ASSERT_TRUE(Eventually([&] { return Registrations() > registered; })) << Output();
  // The new agent polls and does not get the command again.
  const size_t polls = Polls();
  // Two further polls give the new agent the chance to receive the command again; the counts below
  // show it did not act on it a second time.
  ASSERT_TRUE(Eventually([&] { return Polls() >= polls + 2; }));
  EXPECT_EQ(world_->Calls("RestartUnit").size(), 1u);
  // One restart went through one transient unit and one reset of its failed state.
  EXPECT_EQ(world_->Calls("StartTransientUnit").size(), 1u);
  EXPECT_EQ(world_->Calls("ResetFailedUnit").size(), 1u);
  EXPECT_TRUE(QueueEmpty());
}

TEST_F(AgentMailboxTest, DeactivationDependsOnTheReregistration) {
  StartAgent();
  // Still known to the cloud: the flag is written and nothing else happens.
  Enqueue({{"content_type", "deactivate-client"}});
  ASSERT_TRUE(Eventually([&] { return fs::exists(w_ + "/deactivation"); })) << Output();
  ASSERT_TRUE(Eventually(
      [&] { return Output().find("skipping deactivation procedure") != std::string::npos; }));
  EXPECT_EQ(world_->Calls("DisableUnitFiles").size(), 0u);
  struct stat st;
  ASSERT_EQ(::stat((w_ + "/deactivation").c_str(), &st), 0);
  // The flag file must be world-readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(s_.Read("w/deactivation"), HasSubstr("Orvix client deactivation time: "));

  // Unknown to the cloud: the unit is disabled and stopped, and the agent ends.
  cloud_.Post("/fault", {{"method", "RegisterClient"}, {"code", "NotFound"}});
  Enqueue({{"content_type", "deactivate-client"}});
  ASSERT_TRUE(Eventually([&] { return world_->Calls("StopUnit").size() == 1; }))
      << Output() << world_->AllUnitsOutput();
  EXPECT_EQ(world_->Calls("DisableUnitFiles").size(), 1u);
  ASSERT_TRUE(Eventually([&] {
    return Output().find("Orvix Client Service stopped") != std::string::npos;
  })) << Output();
}

TEST_F(AgentMailboxTest, SyncConfigurationFetchesOnceEvenWhenItsAcknowledgementIsLost) {
  StartAgent();
  // The agent syncs its configuration once on its own at start-up; the snapshot is taken after
  // that so only the mailbox's sync is counted.
  ASSERT_TRUE(Eventually([&] { return cloud_.Calls("SyncConfiguration").size() >= 1; }));
  const size_t before = cloud_.Calls("SyncConfiguration").size();
  // The cloud ignores the acknowledgements of the next two polls, so the sync message can be
  // handed out again; configuration must still be fetched only once.
  cloud_.Post("/fault", {{"method", "GetMessagesForPlugin"}, {"ignore_ack", true}, {"count", 2}});
  Enqueue({{"content_type", "sync-configuration"}});
  ASSERT_TRUE(Eventually([&] { return QueueEmpty(); })) << Output();
  ASSERT_TRUE(Eventually([&] { return cloud_.Calls("SyncConfiguration").size() == before + 1; }));
  // The half-second pause gives a duplicate fetch time to show up before the final count.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cloud_.Calls("SyncConfiguration").size(), before + 1);
}

TEST_F(AgentMailboxTest, TerminationDuringCollectionLeavesNoArchive) {
  fs::create_directories(w_ + "/log");
  { std::ofstream big(w_ + "/log/huge.log"); }
  // 600 << 20 bytes is 600 MiB of file length.
  fs::resize_file(w_ + "/log/huge.log", uint64_t{600} << 20);  // sparse: slow to pack, no space
  StartAgent();
  CollectLogs("interrupted", "LOGS_COLLECTION_SCOPE_EVERYTHING");
  // The unit is stopped only once collection has begun, so the SIGTERM lands while the archive is
  // being packed.
  ASSERT_TRUE(Eventually([&] { return Output().find("Collecting logs...") != std::string::npos; }))
      << Output();
  const auto asked = std::chrono::steady_clock::now();
  // "replace" is the job mode passed to systemd's StopUnit.
  ASSERT_EQ(world_->Call("StopUnit", {kAgentUnit, "replace"}).code, 0);
  ASSERT_TRUE(Eventually([&] {
    return Output().find("Orvix Client Service stopped") != std::string::npos;
  })) << Output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(9))
      << "the agent did not end on SIGTERM";
  // The outbox must hold neither a finished nor a partly written archive.
  std::vector<std::string> outbox;
  for (const auto& e : fs::directory_iterator(w_ + "/outbox")) {
    outbox.push_back(e.path().filename());
  }
  EXPECT_TRUE(outbox.empty()) << ::testing::PrintToString(outbox);
}

TEST_F(AgentMailboxTest, UpdateRunsInATransientUnitAndLeavesItsOutcome) {
  const std::string util = s_.Path("bin/orvixclient-util");
  fs::create_directories(s_.Path("ulog"));
  const std::string outcome = w_ + "/target-version.txt";
  // Runs from "/" with its own log directory, so nothing depends on the test's working directory.
  auto run = [&] {
    return testing::RunProgram(
        util,
        {"systemd-run-update", "-work-dir", w_, "-log-level", "debug", "-log-dir", s_.Path("ulog")},
        "/");
  };
  // Parsing with exceptions off gives a discarded value for a missing or malformed file, so
  // is_object() is false instead of a throw.
  auto decoded = [&] {
    std::ifstream in(outcome);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  };
  // The utility returns once the update in the unit has ended; its outcome is in the file,
  // which the update replaces whatever was there (here a link, which it must not follow).
  s_.Write("victim", "keep");
  fs::create_symlink(s_.Path("victim"), outcome);
  auto update = run();
  EXPECT_EQ(update.code, 0) << update.out << update.err;
  // The update ran in exactly one transient unit, whose name begins with orvixclient-util-.
  ASSERT_EQ(world_->Calls("StartTransientUnit").size(), 1u);
  EXPECT_THAT(world_->Calls("StartTransientUnit")[0], HasSubstr("orvixclient-util-"));
  EXPECT_EQ(s_.Read("victim"), "keep");
  ASSERT_FALSE(fs::is_symlink(outcome));
  nlohmann::json got = decoded();
  ASSERT_TRUE(got.is_object()) << world_->AllUnitsOutput();
  // Nothing of the agent is published: nothing to install is a success, anything else a
  // failure with its text, never a success without one.
  if (got["DeploymentStatus"] == 1) {
    EXPECT_EQ(got["Message"], "");
    EXPECT_EQ(got["TargetVersion"], "");
  } else {
    EXPECT_EQ(got["DeploymentStatus"], 5) << got.dump();
    EXPECT_NE(got["Message"], "") << got.dump();
  }

  // No unit can be started: the update runs in the utility's own process.
  fs::remove(outcome);
  // The next StartTransientUnit call fails with the generic D-Bus failure.
  world_->Call("FailNext", {"StartTransientUnit", "org.freedesktop.DBus.Error.Failed"});
  update = run();
  EXPECT_THAT(update.out, HasSubstr("Failed to run update service unit. Falling back to regular "
                                    "update."));
  EXPECT_TRUE(decoded().is_object()) << update.out;
  // The refused attempt still counts as a call, hence two.
  EXPECT_EQ(world_->Calls("StartTransientUnit").size(), 2u);
}

TEST_F(AgentMailboxTest, ServiceControlCommandsOfTheUtility) {
  const std::string util = s_.Path("bin/orvixclient-util");
  fs::create_directories(s_.Path("ulog"));
  auto run = [&](const std::string& cmd) {
    return testing::RunProgram(util, {cmd, "-log-level", "debug", "-log-dir", s_.Path("ulog")},
                               "/");
  };
  // In a transient unit: systemd-run starts the utility again, which restarts over the bus.
  auto restart = run("systemd-run-restart");
  EXPECT_EQ(restart.code, 0) << restart.out << restart.err;
  // The restart comes from the second utility process inside the unit, so it is waited for rather
  // than checked as soon as the command returns.
  ASSERT_TRUE(Eventually([&] { return world_->Calls("RestartUnit").size() == 1; }))
      << world_->AllUnitsOutput();
  EXPECT_EQ(world_->Calls("StartTransientUnit").size(), 1u);
  EXPECT_THAT(world_->Calls("StartTransientUnit")[0], HasSubstr("orvixclient-util-"));

  // systemd-run fails: the same process restarts over the bus itself.
  world_->Call("FailNext", {"StartTransientUnit", "org.freedesktop.DBus.Error.Failed"});
  restart = run("systemd-run-restart");
  EXPECT_EQ(restart.code, 0) << restart.out << restart.err;
  // Checked at once: without a unit, the restart happens before the command returns.
  EXPECT_EQ(world_->Calls("RestartUnit").size(), 2u);

  auto disable = run("client-disable");
  EXPECT_EQ(disable.code, 0) << disable.out;
  EXPECT_EQ(world_->Calls("DisableUnitFiles").size(), 1u);
  // Denying the next StopUnit makes client-stop exit with 1 and name the unit.
  world_->Call("FailNext", {"StopUnit", "org.freedesktop.DBus.Error.AccessDenied"});
  auto stop = run("client-stop");
  EXPECT_EQ(stop.code, 1);
  EXPECT_THAT(stop.out, HasSubstr("cannot stop orvixclient.service"));

  // SysV: "service" runs the init script; there is no chkconfig here, which is only logged.
  s_.Write("init.log", "");
  // The script only appends its arguments to init.log, which records each action the utility
  // requested.
  std::ofstream(world_->InitDir() + "/orvixclient")
      << "#!/bin/sh\necho \"$@\" >> " << s_.Path("init.log") << "\n";
  fs::permissions(world_->InitDir() + "/orvixclient", fs::perms(0755));
  // "service" hands over to systemctl where systemd runs: for these, it does not.
  fs::rename("/run/systemd/system", "/run/systemd/system.off");
  auto init_restart = run("init-restart");
  EXPECT_EQ(init_restart.code, 0) << init_restart.out;
  auto init_disable = run("init-disable");
  // Restored before any check of the results, so a failing check cannot leave systemd hidden from
  // later tests.
  fs::rename("/run/systemd/system.off", "/run/systemd/system");
  EXPECT_EQ(init_disable.code, 0) << init_disable.out;
  EXPECT_THAT(init_disable.out, HasSubstr("Could not disable orvixclient init service"));
  // "restart" comes from init-restart and "stop" from init-disable, which still exits 0 after
  // failing to disable.
  EXPECT_EQ(s_.Read("init.log"), "restart\nstop\n");
}

TEST_F(AgentMailboxTest, CollectLogsRefusesWhatTheCallerMayNotName) {
  const std::string util = s_.Path("bin/orvixclient-util");
  fs::create_directories(s_.Path("nw/outbox"));
  fs::create_directories(s_.Path("nlog"));
  s_.Write("nlog/a.log", "x");
  s_.Write("rootlog/a.log", "x");
  // The service user owns its work dir, outbox and logs; rootlog stays owned by root.
  for (const char* p : {"nw", "nw/outbox", "nlog", "nlog/a.log"}) {
    ASSERT_EQ(::chown(s_.Path(p).c_str(), 65534, 65534), 0);
  }
  // The caller is uid 65534 under the service user's name, the only caller besides root.
  s_.Write("passwd", testing::kServiceUserPasswd);
  // Runs collect-logs as uid and gid 65534 with no supplementary groups, the passwd file giving
  // that uid the service user's name.
  auto as_service_user = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", util,
                                    "collect-logs"};
    all.insert(all.end(), args.begin(), args.end());
    return testing::RunAsServiceUser(s_.Path("passwd"), all, "/");
  };
  // Refused in order: an archive outside the outbox, one that leaves it through "..", and a log
  // directory the caller does not own; the last case is allowed.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-work-dir", s_.Path("nw"), "-log-dir", s_.Path("nlog"), "-out-file", s_.Path("x.zip")}, 1},
      {{"-work-dir", s_.Path("nw"), "-log-dir", s_.Path("nlog"), "-out-file",
        s_.Path("nw/outbox/../x.zip")},
       1},
      {{"-work-dir", s_.Path("nw"), "-log-dir", s_.Path("rootlog")}, 1},
      {{"-work-dir", s_.Path("nw"), "-log-dir", s_.Path("nlog"), "-out-file",
        s_.Path("nw/outbox/ok.zip")},
       0},
  };
  for (const auto& c : cases) {
    auto out = as_service_user(c.args);
    EXPECT_EQ(out.code, c.code) << ::testing::PrintToString(c.args) << out.out << out.err;
  }
  EXPECT_FALSE(fs::exists(s_.Path("x.zip")));
  // nw/outbox/../x.zip resolves to nw/x.zip, which must not exist either.
  EXPECT_FALSE(fs::exists(s_.Path("nw/x.zip")));
  struct stat st;
  ASSERT_EQ(::stat(s_.Path("nw/outbox/ok.zip").c_str(), &st), 0);
  // The archive belongs to the caller and is readable only by its owner and group.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<std::string> outbox;
  for (const auto& e : fs::directory_iterator(s_.Path("nw/outbox")))
    outbox.push_back(e.path().filename());
  // The refused runs left nothing in the outbox, so it holds only ok.zip.
  EXPECT_EQ(outbox, std::vector<std::string>{"ok.zip"});
}

}  // namespace
}  // namespace orvix
