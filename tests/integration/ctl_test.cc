// Runs the built orvixclient-ctl on a scratch work directory, and the agent on what it wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/agent_process.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunProgram;
using testing::Scratch;

const std::map<std::string, std::string> kEnv = {{"ORVIX_KEYRING_PASSWORD", "integration"},
                                                 {"ORVIX_ACCESS_TOKEN", "\x01"},
                                                 {"ZOLT_URL", "\x01"},
                                                 {"ORVIX_LOCAL_CONFIGURATION_FILE_PATH", "\x01"}};

class CtlTest : public ::testing::Test {
 protected:
  Outcome Ctl(std::vector<std::string> args) {
    return RunProgram(ORVIXCLIENT_CTL_BIN, std::move(args), s_.dir(), kEnv);
  }
  Scratch s_;
};

TEST_F(CtlTest, UsageAndVersion) {
  Outcome o = Ctl({});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(
      o.out,
      ::testing::StartsWith(
          "\nUsage: " ORVIXCLIENT_CTL_BIN " <command> [options]\n\nOptions:\n"
          "  -work-dir                      Set working directory for dynamic config file\n"));
  EXPECT_THAT(
      o.out,
      HasSubstr("\nCommands:\n  version                        Show version information\n"
                "  bind-identity                  Command for setting client-id-override identity\n"
                "    -id                          Overwrite client-id-override identity with given "
                "UUID\n"));
  EXPECT_EQ(Ctl({"unknown"}).code, 1);
  o = Ctl({"version", "extra", "-x"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "2.9.3\n");
  EXPECT_FALSE(s_.Exists("orvixclient-ctl.log")) << "version writes no log file";
  EXPECT_EQ(Ctl({"set-proxy", "-h"}).code, 0);
}

TEST_F(CtlTest, ValidationFailuresChangeNothing) {
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"set-proxy", "-work-dir", "w"}, "proxy value is missing"},
      {{"set-access-token", "-dynamic-config", "w/dynamic_config.yaml"},
       "work-dir flag cannot be empty"},
      {{"bind-identity", "-work-dir", "w", "-id", "abc"},
       "could not decode clientID into a valid UUID"},
      {{"set-metadata"}, "no flags have been set"},
      {{"set-zolt-url", "-work-dir", "w", "-url", "https://na-01.cloud.zolt.example"},
       "does not match the Zolt URL pattern"},
  };
  for (const auto& c : cases) {
    Outcome o = Ctl(c.args);
    EXPECT_EQ(o.code, 1) << c.args[0];
    EXPECT_THAT(o.out, HasSubstr(c.error)) << c.args[0];
  }
  EXPECT_FALSE(s_.Exists("w/dynamic_config.yaml"));
  EXPECT_TRUE(s_.Exists("orvixclient-ctl.log")) << "the log file lands in the current directory";
}

TEST_F(CtlTest, SettingsReachTheAgent) {
  const std::string token = "tok-" + std::string(80, 'q');
  ASSERT_EQ(Ctl({"set-access-token", "-work-dir", "w", "-token", token}).code, 0);
  ASSERT_EQ(Ctl({"set-zolt-url", "-work-dir", "w", "-url", "dc-03.cloud.zolt.example"}).code, 0);
  Outcome proxy = Ctl({"set-proxy", "-work-dir", "w", "-proxy", "http://u:secret@127.0.0.1:3128"});
  ASSERT_EQ(proxy.code, 0);
  EXPECT_THAT(proxy.out, HasSubstr("proxy=\"http://u:xxxxx@127.0.0.1:3128\""));
  ASSERT_EQ(Ctl({"set-metadata", "-work-dir", "w", "-md", "rack=7"}).code, 0);
  ASSERT_EQ(Ctl({"set-override-hostname", "-work-dir", "w", "-hostname", "h1"}).code, 0);
  ASSERT_EQ(Ctl({"set-managed-locally", "-work-dir", "w"}).code, 0);
  Outcome bound = Ctl({"bind-new-identity", "-work-dir", "w"});
  ASSERT_EQ(bound.code, 0);
  Outcome shown = Ctl({"show-identity", "-work-dir", "w"});
  ASSERT_EQ(shown.code, 0);
  EXPECT_THAT(shown.out,
              ::testing::MatchesRegex("(.|\n)*client-id-override: [0-9a-f-]{36}\n(.|\n)*"));
  ASSERT_EQ(Ctl({"unbind-identity", "-work-dir", "w"}).code, 0);
  EXPECT_THAT(Ctl({"show-identity", "-work-dir", "w"}).out,
              HasSubstr("client-id-override is not set"));

  std::string file = s_.Read("w/dynamic_config.yaml");
  EXPECT_THAT(file, HasSubstr("zolt-url: eu-01.cloud.zolt.example"));
  EXPECT_THAT(file, HasSubstr("managed-locally: false"));
  EXPECT_THAT(file, Not(HasSubstr(token)));
  struct stat st;
  ASSERT_EQ(::stat(s_.Path("w/dynamic_config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  std::string log = s_.Read("orvixclient-ctl.log");
  EXPECT_THAT(log, Not(HasSubstr(token)));
  EXPECT_THAT(log, Not(HasSubstr("secret")));

  // The agent picks the settings up. Its cloud connection goes to a closed loopback port, so it
  // keeps trying to register until it is stopped.
  s_.Write("w/config.yaml",
           "insecure:\n  host: 127.0.0.1\n  port: 9\n  disable-tls: true\n"
           "cloud-metadata:\n  address: 127.0.0.1:9\n");
  testing::AgentProcess agent;
  agent.Start(ORVIXCLIENT_BIN,
              {"start", "-work-dir", "w", "-pid-file", s_.Path("agent.pid"), "-log-to-stdout",
               "-log-dir", s_.Path("logs")},
              s_.dir(), {"ORVIX_KEYRING_PASSWORD=integration"});
  ASSERT_TRUE(testing::Eventually([&] {
    return agent.Output().find("Registering client") != std::string::npos;
  })) << agent.Output();
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.Wait().Success()) << agent.Output();
  std::string out = agent.Output();
  EXPECT_THAT(out, HasSubstr("zolt-url:eu-01.cloud.zolt.example"));
  EXPECT_THAT(out, HasSubstr("metadata:rack=7"));
  EXPECT_THAT(out, HasSubstr("access-token:tok-q[...]"));
  EXPECT_THAT(out, Not(HasSubstr(token)));
  EXPECT_FALSE(s_.Exists("agent.pid")) << "the pid file is removed on the way out";
}

TEST_F(CtlTest, AnOperatorRewritingTheSettingsKeepsTheServiceUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(Ctl({"set-access-token", "-work-dir", "w", "-token", "first"}).code, 0);
  ASSERT_EQ(Ctl({"set-proxy", "-work-dir", "w", "-proxy", "http://127.0.0.1:3128"}).code, 0);
  // The service user owns what the agent reads (dynamic configuration and secret items).
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s_.Path("w"))) {
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
    if (e.is_regular_file()) files.push_back(e.path());
  }
  ASSERT_GE(files.size(), 2u) << "the configuration and at least one secret item";

  ASSERT_EQ(Ctl({"set-access-token", "-work-dir", "w", "-token", "second"}).code, 0);
  ASSERT_EQ(Ctl({"set-proxy", "-work-dir", "w", "-proxy", "http://127.0.0.1:3129"}).code, 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(s_.Path("w"))) {
    struct stat st;
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << e.path();
    EXPECT_EQ(st.st_gid, 65534u) << e.path();
  }
  EXPECT_THAT(s_.Read("w/dynamic_config.yaml"), HasSubstr("3129"));
}

}  // namespace
}  // namespace orvix
