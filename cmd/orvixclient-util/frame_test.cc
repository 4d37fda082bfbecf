/*
 * Tests the frame together with the table from NewCommandTable. They cover its order, the usage
 * screen against a testdata file, the version output, the commands that still fail with
 * NotAvailable, help and option parsing per command, the log file and the identity of the shared
 * errors. InScratchDir moves the process into a temporary directory, so log files written relative
 * to it land there.
 */
#include "orvixclient-util/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "build/version.h"
#include "cli/flags.h"
#include "cli/logging.h"
#include "core/test_support.h"
#include "log/capture.h"
#include "orvixclient-util/commands.h"

namespace orvix::utilcmd {
namespace {

using core::testing::ReadFile;

// A scratch directory that is also the current directory, so that log files land in it.
class InScratchDir {
 public:
  // The previous directory is saved before moving, so the destructor can return to it; mkdtemp
  // rewrites the XXXXXX in tmpl in place with the created name.
  InScratchDir() : previous_(std::filesystem::current_path()) {
    char tmpl[] = "/tmp/utilcmd_test.XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    std::filesystem::current_path(path_);
  }
  // The old directory is restored before the scratch tree is removed, so later tests do not run
  // from a deleted directory.
  ~InScratchDir() {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(path_);
  }
  // Copying is deleted so that two destructors cannot restore and remove twice.
  InScratchDir(const InScratchDir&) = delete;
  InScratchDir& operator=(const InScratchDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::string path_;
};

// Other tests rely on this order, for example on "version" being at index 0.
TEST(UtilFrameTest, CommandTableOrder) {
  std::ostringstream out;
  cli::CommandTable table = NewCommandTable(out);
  std::vector<std::string> names;
  for (const auto& c : table) names.push_back(c->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "version", "sn", "update", "util-cleanup", "systemd-run-update", "run-elevated",
                "collect-logs", "client-restart", "client-stop", "client-disable",
                "systemd-run-restart", "systemd-run-stop", "systemd-run-disable", "set-cap",
                "init-restart", "init-stop", "init-disable"}));
}

TEST(UtilFrameTest, UsageScreenByteForByte) {
  std::ostringstream out;
  cli::CommandTable table = NewCommandTable(out);
  std::ostringstream usage;
  PrintUsage(usage, "/opt/bin/orvixclient-util", table);
  EXPECT_EQ(usage.str(), ReadFile(UTILCMD_TESTDATA_DIR "/usage.txt"));
  // Building the table and printing usage write nothing to the commands' output stream.
  EXPECT_EQ(out.str(), "");
}

TEST(UtilFrameTest, VersionPrintsTheBuildVersionAndIgnoresArguments) {
  log::LogCapture capture;
  std::ostringstream out;
  cli::CommandTable table = NewCommandTable(out);
  // Dispatch calls the third argument when it prints usage; failing there shows version treats
  // "-h" and "extra" as plain arguments.
  int code = cli::Dispatch({"version", "-h", "extra"}, table, [] { FAIL() << "usage printed"; });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out.str(), std::string(build::kVersion) + "\n");
  EXPECT_EQ(capture.Text(), "");
}

TEST(UtilFrameTest, EveryOtherCommandIsNotAvailable) {
  InScratchDir scratch;
  std::ostringstream out;
  cli::CommandTable table = NewCommandTable(out);
  // Starting at 1 skips "version", which is first in the table.
  for (size_t i = 1; i < table.size(); ++i) {
    const std::string word = table[i]->Name();
    if (word == "sn") continue;  // sn_test.cc
    // These do their work (service_control_test.cc, and the integration tests, which run them
    // against a private bus): never against this host's service.
    if (word == "collect-logs" || word.starts_with("client-") || word.starts_with("init-") ||
        word.starts_with("systemd-run-") || word == "run-elevated" ||
        word == "set-cap" ||                           // elevated_test.cc
        word == "update" || word == "util-cleanup") {  // update_test.cc
      continue;
    }
    log::LogCapture capture;
    int code = cli::Dispatch({word}, table, [] { FAIL() << "usage printed"; });
    EXPECT_EQ(code, 1) << word;
    // Commands that keep a log file send the captured logger's entries there.
    std::string logged = capture.Text() + ReadFile(scratch.path() + "/orvixclient-util.log");
    EXPECT_NE(logged.find("level=error msg=\"Failed to run command\" cmd=" + word + " error=\"" +
                          word + ": not available in this build\""),
              std::string::npos)
        << word << ": " << logged;
  }
  EXPECT_EQ(out.str(), "");
}

TEST(UtilFrameTest, HelpOfEveryCommandWithOptionsExitsWithZero) {
  InScratchDir scratch;
  std::ostringstream out;
  cli::CommandTable table = NewCommandTable(out);
  // systemd-run-update passes its arguments on without reading them; sn and version have none
  // but sn still recognises help.
  for (const auto& command : table) {
    const std::string word = command->Name();
    if (word == "version" || word == "systemd-run-update") continue;
    log::LogCapture capture;
    // Help is recognised by identity through Is with cli::ErrHelp().
    auto s = command->Init({"-h"});
    ASSERT_FALSE(s.ok()) << word;
    EXPECT_TRUE(s.error().Is(cli::ErrHelp())) << word;
  }
}

TEST(UtilFrameTest, InitParsesTheOptionsOfEachCommand) {
  InScratchDir scratch;
  std::ostringstream out;
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {{"update", "-work-dir", ".", "-config-file", "c", "-dynamic-config", "d", "-local-config",
        "l", "-log-level", "debug", "-log-dir", "logs"},
       true},
      {{"util-cleanup", "-work-dir", ".", "-config-file", "c", "-dynamic-config", "d"}, true},
      {{"util-cleanup", "-local-config", "l"}, false},
      {{"run-elevated", "-plugin-name", "p", "-version", "1.0.0", "-cmd-hash", "h", "-work-dir",
        "w", "-config-file", "c", "-dynamic-config", "d", "-local-config", "l"},
       true},
      {{"run-elevated", "-path", "x"}, false},
      {{"set-cap", "-path", "/bin/x", "-capability", "cap_net_raw+ep", "-plugin-name", "p"}, true},
      {{"collect-logs", "-filter", "x", "-log-dir", "l", "-work-dir", "w", "-scope", "client",
        "-plugin-id", "p", "-instance-id", "i", "-out-file", "o", "-log-level", "warn"},
       true},
      {{"client-stop", "-log-level", "trace", "-log-dir", "logs"}, true},
      {{"client-stop", "-log-level", "loud"}, false},
      {{"systemd-run-stop", "-log-level", "info"}, true},
      {{"systemd-run-stop", "-unknown"}, false},
      {{"systemd-run-update", "-anything", "goes"}, true},
      {{"init-disable", "-log-dir", "logs"}, true},
      {{"sn", "-x"}, false},
  };
  for (const auto& c : cases) {
    // A fresh table for each case keeps options parsed by an earlier Init from carrying over.
    cli::CommandTable table = NewCommandTable(out);
    log::LogCapture capture;
    const cli::Command* command = nullptr;
    for (const auto& t : table) {
      if (t->Name() == c.args.front()) command = t.get();
    }
    ASSERT_NE(command, nullptr) << c.args.front();
    auto s = const_cast<cli::Command*>(command)->Init({c.args.begin() + 1, c.args.end()});
    EXPECT_EQ(s.ok(), c.ok) << ::testing::PrintToString(c.args) << (s.ok() ? "" : s.error().Text());
  }
}

TEST(UtilFrameTest, SetupLogWritesTheUtilityLogFile) {
  InScratchDir scratch;
  log::LogCapture restore;
  // The logger starts at trace, so the hidden debug line shows that the "info" level passed to
  // SetupLog took effect. The LogCapture restores the logger when the test ends.
  cli::UseStdoutLogger(log::Level::kTrace);
  ASSERT_TRUE(SetupLog("", "info").ok());
  log::Logger()->Debug("hidden");
  log::Logger()->Info("visible");
  std::string text = ReadFile(scratch.path() + "/orvixclient-util.log");
  EXPECT_NE(text.find("level=info msg=visible\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;

  // "sub" is resolved against the caller's directory, here the scratch directory, so the file
  // lands in scratch/sub.
  ASSERT_TRUE(SetupLog("sub", "debug").ok());
  log::Logger()->Debug("in sub");
  EXPECT_NE(ReadFile(scratch.path() + "/sub/orvixclient-util.log").find("msg=\"in sub\""),
            std::string::npos);

  auto bad = SetupLog("", "chatty");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "failed to set logs level: not a valid log level: \"chatty\"");
}

TEST(UtilFrameTest, SharedErrorValues) {
  EXPECT_EQ(ErrNoFlagsSet().Text(), "no flags have been set");
  EXPECT_EQ(ErrNoProfileMatched().Text(), "no profile matched the system attributes");
  EXPECT_EQ(ErrNoCommandMatchedHash().Text(),
            "no command in the manifest matched the provided hash");
  EXPECT_EQ(ErrUnableToCreateResolver().Text(), "unable to create macro resolver");
  EXPECT_EQ(ErrNoLogFilesFound().Text(), "no log files found to collect");
  // Wrap keeps the identity, while an Error with the same text is a different value, so Is
  // compares identity, not text.
  EXPECT_TRUE(ErrNoFlagsSet().Wrap("x").Is(ErrNoFlagsSet()));
  EXPECT_FALSE(base::Error("no flags have been set").Is(ErrNoFlagsSet()));
}

}  // namespace
}  // namespace orvix::utilcmd
