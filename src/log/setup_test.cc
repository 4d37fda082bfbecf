/*
 * Tests the logging setup against real temporary files. It covers environment defaults, YAML
 * values over defaults, override precedence, missing files and sections, rejected values, and file
 * output teed to standard output. Each test gets its own mkdtemp directory, which TearDown
 * removes. The loading tests change the process-wide logger and perf-logger switch, so they switch
 * perf logging back off themselves.
 */
#include "log/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log/capture.h"
#include "log/logger.h"

namespace orvix::log {
namespace {

namespace fs = std::filesystem;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather than a
    // literal.
    char tmpl[] = "/tmp/orvix-log-setup-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(SetupTest, DefaultsDependOnTheEnvironment) {
  EXPECT_EQ(DefaultConfig(base::Environment::kProduction).LogLevel, "info");
  // 42 names no environment; together with the named ones, it checks that everything except
  // production falls back to trace.
  for (auto env : {base::Environment::kUnknown, base::Environment::kDevelopment,
                   base::Environment::kStaging, static_cast<base::Environment>(42)}) {
    Config c = DefaultConfig(env);
    EXPECT_EQ(c.LogLevel, "trace");
    EXPECT_EQ(c.LogFormat, "text");
    EXPECT_EQ(c.LogMaxCount, 10);
    EXPECT_EQ(c.LogMaxSize, 10);
    EXPECT_EQ(c.LogMaxAge, 0);
    EXPECT_EQ(c.LogDirPath, "");
  }
}

TEST_F(SetupTest, FileThenOverrides) {
  LogCapture logs;
  std::string path = Write("config.yaml", R"(
work-dir: /x
log:
  level: WARNING
  format: json
  max-count: 3
  max-size: 7
  dir: /var/log/x
  unknown-key: ignored
  perf-logger-enabled: true
)");
  // An empty format is the zero record, so every value comes from the file. `WARNING` is kept as
  // written but lowercased for parsing, which gives kWarning.
  auto c = LoadLoggingConfig(path, base::Environment::kProduction, Config{.LogFormat = ""});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->LogLevel, "WARNING");
  EXPECT_EQ(c->LogFormat, "json");
  EXPECT_EQ(c->LogMaxCount, 3);
  EXPECT_EQ(c->LogMaxSize, 7);
  EXPECT_EQ(c->LogDirPath, "/var/log/x");
  EXPECT_TRUE(c->PerfLoggerEnabled);
  EXPECT_EQ(Logger()->level(), Level::kWarning);
  // The file switched the global perf logger on, so it is reset for later tests.
  SetPerfLoggerEnabled(false);

  // The zero count and size mean unset, while LogMaxAge 5 and the non-empty texts replace the
  // file's values.
  Config overrides{.LogLevel = "debug",
                   .LogFormat = "text",
                   .LogMaxCount = 0,
                   .LogMaxSize = 0,
                   .LogMaxAge = 5,
                   .LogDirPath = "/other",
                   .LogToStdout = true};
  c = LoadLoggingConfig(path, base::Environment::kProduction, overrides);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_EQ(c->LogMaxCount, 3) << "zero does not override";
  EXPECT_EQ(c->LogMaxAge, 5);
  EXPECT_EQ(c->LogDirPath, "/other");
  EXPECT_TRUE(c->LogToStdout);
  EXPECT_EQ(Logger()->level(), Level::kDebug);
  // The load message comes before SetupLogger applies the new format, so it is matched in text
  // form with key=value fields.
  EXPECT_TRUE(logs.Contains("msg=\"Loading logger configuration from file\" configPath=" + path));
  SetPerfLoggerEnabled(false);
}

TEST_F(SetupTest, MissingFileOrSectionKeepsDefaults) {
  LogCapture logs;
  auto c = LoadLoggingConfig(dir_ + "/absent.yaml", base::Environment::kUnknown, Config{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->LogLevel, "trace");
  EXPECT_EQ(c->LogDirPath, "");
  // A file with no log section also keeps the defaults, and production gives info.
  std::string path = Write("config.yaml", "work-dir: /x\n");
  c = LoadLoggingConfig(path, base::Environment::kProduction, Config{});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->LogLevel, "info");
}

TEST_F(SetupTest, Failures) {
  LogCapture logs;
  struct {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"log:\n  format: xml\n", "failed to set log formatting: incorrect flag log-format=xml"},
      {"log:\n  level: verbose\n", "could not parse log level: not a valid log level: \"verbose\""},
      {"log: [unclosed\n", "yaml: "},
      {"log:\n  max-count: many\n", "yaml: "},
  };
  for (const auto& c : cases) {
    std::string path = Write("bad.yaml", c.yaml);
    auto r = LoadLoggingConfig(path, base::Environment::kUnknown, Config{});
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.want));
  }
  // Every case fails before SetupLogger reaches SetLevel, so the level keeps the value it had
  // before the loop.
  EXPECT_EQ(Logger()->level(), Level::kTrace) << "nothing applied on failure";

  // A file that exists but cannot be read is not an absent one.
  fs::create_directory(dir_ + "/dir.yaml");
  // Reading a directory fails with an error other than not-exist, so it is returned instead of
  // falling back to defaults.
  auto r = LoadLoggingConfig(dir_ + "/dir.yaml", base::Environment::kUnknown, Config{});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("is a directory"));
}

TEST_F(SetupTest, LogToFileWithDefaultsAndAlsoStdout) {
  LogCapture logs;
  std::string logdir = dir_ + "/logs";
  fs::create_directory(logdir);
  ASSERT_TRUE(SetLogToFile("", 10, 10, 0, false).ok());
  ASSERT_TRUE(SetLogToFile(logdir, 10, 10, 0, true).ok());
  ::testing::internal::CaptureStdout();
  Logger()->Info("to file and stdout");
  std::string out = ::testing::internal::GetCapturedStdout();
  Logger()->SetOutput(nullptr);  // closes the file
  std::ifstream in(logdir + "/orvixclient.log");
  std::string line;
  // The log file was just created, so the message is expected on its first line.
  std::getline(in, line);
  EXPECT_THAT(line, ::testing::HasSubstr("msg=\"to file and stdout\""));
  EXPECT_THAT(out, ::testing::HasSubstr("msg=\"to file and stdout\""));
}

}  // namespace
}  // namespace orvix::log
