/*
 * Tests the logging setup against a fresh temporary directory per test, reading back the file the
 * rotating writer produced. The LogCapture member restores the process logger after each test, so
 * the loggers and levels installed here do not leak into other tests.
 */
#include "cli/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/test_support.h"
#include "log/capture.h"

namespace orvix::cli {
namespace {

using core::testing::ReadFile;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cli_logging_test.XXXXXX";
    // mkdtemp creates the directory and rewrites the XXXXXX in tmpl in place, so tmpl then holds
    // the created path.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  // Restores the process logger after each test.
  log::LogCapture restore_;
};

TEST_F(LoggingTest, SetupLogWritesTheFileAndSetsTheLevel) {
  UseStdoutLogger(log::Level::kTrace);
  // The logs subdirectory does not exist yet, and the path contains "..". The file is then
  // expected at the normalised path, so the test also depends on that directory being created.
  ASSERT_TRUE(SetupLog(dir_ + "/logs/../logs", "warn", "prog.log").ok());
  // At the warn level an info entry is dropped, so "hidden" must be absent from the file.
  log::Logger()->Info("hidden");
  log::Logger()->WithField("k", 1).Warn("shown");
  EXPECT_EQ(log::Logger()->level(), log::Level::kWarning);
  std::string text = ReadFile(dir_ + "/logs/prog.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
  EXPECT_NE(text.find(" level=warning msg=shown k=1\n"), std::string::npos) << text;
  // rfind with start 0 only matches at position 0, so this checks that the file starts with
  // "time=".
  EXPECT_EQ(text.rfind("time=", 0), 0u) << text;
}

TEST_F(LoggingTest, SetupLogWithoutDirectoryUsesTheCurrentOne) {
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  UseStdoutLogger(log::Level::kInfo);
  auto s = SetupLog("", "info", "prog.log");
  log::Logger()->Info("here");
  // The working directory is restored before any assertion can return early. Otherwise the process
  // would stay inside the directory that TearDown deletes.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(ReadFile(dir_ + "/prog.log").find("msg=here"), std::string::npos);
}

TEST_F(LoggingTest, BadLevel) {
  UseStdoutLogger(log::Level::kInfo);
  auto s = SetupLog(dir_, "verbose", "prog.log");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "failed to set logs level: not a valid log level: \"verbose\"");
  auto t = SetLogLevel("loud");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Text(), "failed to set logs level: not a valid log level: \"loud\"");
  // Both failures, through SetupLog and through SetLogLevel, leave the level installed by
  // UseStdoutLogger.
  EXPECT_EQ(log::Logger()->level(), log::Level::kInfo);
}

TEST_F(LoggingTest, SetLogLevelKeepsTheOutput) {
  auto before = log::Logger()->output();
  ASSERT_TRUE(SetLogLevel("DEBUG").ok());
  EXPECT_EQ(log::Logger()->level(), log::Level::kDebug);
  // The output pointers are compared, so this checks that the same writer object was kept, not
  // merely an equivalent one.
  EXPECT_EQ(log::Logger()->output(), before);
}

}  // namespace
}  // namespace orvix::cli
