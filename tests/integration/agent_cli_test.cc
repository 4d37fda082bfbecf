// Runs the built orvixclient: command dispatch, options, the pid-file guard and the start-up
// stages up to the agent service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/integration/program.h"

namespace orvix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunProgram;
using testing::Scratch;

// Base environment for every run of the client; any entry can be replaced by name for a single run
// through the extra map of Agent or Start.
const std::map<std::string, std::string> kEnv = {{"ORVIX_KEYRING_PASSWORD", "integration"},
                                                 {"ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES", "\x01"},
                                                 {"ORVIX_ACCESS_TOKEN", "\x01"},
                                                 {"ZOLT_URL", "\x01"},
                                                 {"ORVIX_LOCAL_CONFIGURATION_FILE_PATH", "\x01"}};

// Fixture whose Scratch directory is both the working directory of each run and the home of the
// work dir and pid file, so each test starts from an empty tree.
class AgentCliTest : public ::testing::Test {
 protected:
  // Merges extra over a copy of kEnv key by key, so a same-named entry wins and the other kEnv
  // entries stay, then runs the built client from the scratch directory.
  Outcome Agent(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto env = kEnv;
    for (auto& [k, v] : extra) env[k] = v;
    return RunProgram(ORVIXCLIENT_BIN, std::move(args), s_.dir(), env);
  }
  // Puts the work dir at "w" and the pid file at pid() first and appends more after them, so a
  // test adds options without repeating the two paths.
  Outcome Start(std::vector<std::string> more = {}, std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> args = {"start", "-work-dir", s_.Path("w"), "-pid-file", pid()};
    args.insert(args.end(), more.begin(), more.end());
    return Agent(args, std::move(extra));
  }
  // Tests write this path directly to plant a recorded pid before calling Start.
  std::string pid() const { return s_.Path("orvixclient.pid"); }
  Scratch s_;
};

// Each command form is checked by exit code and output: no command prints usage and fails, "stop"
// is unknown, "version" ignores trailing arguments, and an unknown start option prints usage to
// stderr.
TEST_F(AgentCliTest, Dispatch) {
  Outcome o = Agent({});
  EXPECT_EQ(o.code, 1);
  // Everything before the "Options:" heading is compared exactly, so the usage line must carry the
  // binary path exactly as ORVIXCLIENT_BIN gives it.
  EXPECT_EQ(o.out.substr(0, o.out.find("Options:")),
            "\nUsage: " ORVIXCLIENT_BIN " <command> [options]\n\n");
  EXPECT_THAT(o.out, HasSubstr("  -disable-client-auto-update    Disable Orvix Client auto update "
                               "process. (default: false)\n\nCommands:\n"
                               "  version                        Show version information\n"
                               "  start                          Start Orvix client manually\n"));
  // The -local-config option is accepted by start (see ConfigurationAndOverrides) but must not
  // appear in the help text.
  EXPECT_THAT(o.out, Not(HasSubstr("-local-config")));
  EXPECT_EQ(Agent({"stop"}).code, 1);
  o = Agent({"version", "-x", "y"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "2.9.3\n");
  // A single empty argument counts as a command that does nothing: exit 0 and no output, unlike
  // running with no arguments at all, which exits 1.
  o = Agent({""});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  o = Agent({"start", "-h"});
  EXPECT_EQ(o.code, 0);
  o = Agent({"start", "-no-such-option"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("  start                          Start Orvix client manually\n"));
  EXPECT_THAT(o.err, HasSubstr("Failed to init command"));
}

TEST_F(AgentCliTest, PidFileGuard) {
  // A live process recorded: refused, and its pid file is left alone.
  s_.Write("orvixclient.pid", std::to_string(getpid()));
  // getpid() is this test process, so the recorded pid belongs to a live process for as long as
  // the client runs.
  Outcome o = Start();
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("other instance of the Orvix Client is running with pid " +
                               std::to_string(getpid())));
  EXPECT_THAT(o.err, HasSubstr("Probably another instance of the Orvix Client is running"));
  EXPECT_EQ(s_.Read("orvixclient.pid"), std::to_string(getpid()));

  // Not a bare number.
  s_.Write("orvixclient.pid", "123\n");
  EXPECT_EQ(Start().code, 1);

  // A dead process recorded: taken over, and removed on the way out.
  pid_t child = fork();
  // The child exits at once and is reaped by waitpid, so its pid names no running process when the
  // client reads it.
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  s_.Write("orvixclient.pid", std::to_string(child));
  o = Start();
  // Past the guard, the service needs an access token, which this host has none of.
  EXPECT_THAT(o.err, HasSubstr("missing access token"));
  // The taken-over pid file is removed even though the start then fails for lack of a token.
  EXPECT_FALSE(s_.Exists("orvixclient.pid"));

  // The directory of the pid file is not created.
  o = Agent({"start", "-work-dir", s_.Path("w"), "-pid-file", s_.Path("missing/x.pid")});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("no such file or directory"));
  EXPECT_FALSE(s_.Exists("missing"));
}

TEST_F(AgentCliTest, MultipleInstancesVariable) {
  s_.Write("orvixclient.pid", std::to_string(getpid()));
  // With the variable set to "true" the live pid recorded on the line above does not stop the
  // start; it fails later, on the token.
  Outcome o = Start({}, {{"ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES", "true"}});
  EXPECT_THAT(o.err, HasSubstr("missing access token")) << "the pid file is not consulted";
  EXPECT_EQ(s_.Read("orvixclient.pid"), std::to_string(getpid())) << "nor removed";
  // An empty value is neither true nor false: the start fails outright instead of falling back to
  // the pid-file check.
  o = Start({}, {{"ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES", ""}});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err,
              HasSubstr("Unable to determine if multiple instances of the client are allowed"));
}

TEST_F(AgentCliTest, ConfigurationAndOverrides) {
  s_.Write("w/config.yaml",
           "plugins:\n  svc-port: 7000\nautoupdate:\n  disable-for-client: true\n"
           "log:\n  level: info\n");
  Outcome o =
      Start({"-plugin-svc-port", "0", "-disable-client-auto-update=false", "-log-level", "debug"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("svc-port: 7000")) << "zero does not override";
  EXPECT_THAT(o.err, HasSubstr("disable-for-client: true")) << "false cannot switch a setting off";
  EXPECT_THAT(o.err,
              Not(HasSubstr("Some of the config settings were overwritten with cmdline opts")));
  EXPECT_THAT(o.err, HasSubstr("level=debug"));

  o = Start(
      {"-plugin-svc-port=7100", "--plugin-log-output", "-local-config", s_.Path("local.yaml")});
  EXPECT_THAT(o.err, HasSubstr("Some of the config settings were overwritten with cmdline opts"));
  EXPECT_THAT(o.err, HasSubstr("svc-port: 7100"));
  EXPECT_THAT(o.err, HasSubstr("log-output: true"));

  // An unclosed flow sequence makes the YAML unparsable: logger setup falls back to defaults,
  // loading the configuration then fails the start, and no pid file is left.
  s_.Write("w/config.yaml", "rest: [\n");
  o = Start();
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(
      o.err,
      HasSubstr("Failed to setup logger using provided configuration - falling back to defaults"));
  EXPECT_THAT(o.err, HasSubstr("failed to load configuration: read config file: "));
  EXPECT_FALSE(s_.Exists("orvixclient.pid"));
}

TEST_F(AgentCliTest, LogDirectoryOption) {
  // The log directory is created and gets orvixclient.log; start-up messages go there and not to
  // stderr.
  Outcome o = Start({"-log-dir", s_.Path("logs")});
  EXPECT_EQ(o.code, 1);
  std::string log = s_.Read("logs/orvixclient.log");
  EXPECT_THAT(log, HasSubstr("msg=\"Orvix Client Service starting\""));
  EXPECT_THAT(log, HasSubstr("Failed to run command"));
  EXPECT_THAT(o.err, Not(HasSubstr("Orvix Client Service starting"))) << "file only, unless asked";
}

TEST_F(AgentCliTest, AConfigFileThatExistsButCannotBeReadStopsTheStart) {
  // A directory where the config file belongs exists, so it is not taken as absent, yet reading it
  // fails.
  std::filesystem::create_directories(s_.Path("w/config.yaml"));
  Outcome o = Start();
  EXPECT_EQ(o.code, 1);
  // Both readers of the file say why, and nothing starts on the built-in defaults.
  EXPECT_THAT(
      o.err,
      HasSubstr("Failed to setup logger using provided configuration - falling back to defaults"));
  // The path appears twice, once from the configuration loader and once from the underlying read,
  // which ends with the system's "is a directory" text.
  EXPECT_THAT(o.err, HasSubstr("failed to load configuration: read config file: " +
                               s_.Path("w/config.yaml") + ": read " + s_.Path("w/config.yaml") +
                               ": is a directory"));
  EXPECT_THAT(o.err, Not(HasSubstr("Orvix Client Service starting")));
  EXPECT_FALSE(s_.Exists("orvixclient.pid"));
}

TEST_F(AgentCliTest, ALogFileThatCannotBeWrittenIsSaidOnceOnStandardError) {
  // A regular file named not-a-dir makes every path below it impossible to create.
  s_.Write("not-a-dir", "x");
  Outcome o = Start({"-log-dir", s_.Path("not-a-dir/logs")});
  EXPECT_EQ(o.code, 1);
  const std::string said = "orvixclient: cannot write the log file: open log file " +
                           s_.Path("not-a-dir/logs/orvixclient.log") + ": not a directory\n";
  size_t first = o.err.find(said);
  ASSERT_NE(first, std::string::npos) << o.err;
  // A second search starting one past the first match finds any repeat of the message.
  EXPECT_EQ(o.err.find(said, first + 1), std::string::npos) << "once only:\n" << o.err;
}

}  // namespace
}  // namespace orvix
