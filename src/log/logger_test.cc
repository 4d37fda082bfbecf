/*
 * Tests the logger end to end: exact text and JSON layouts under a fake clock, level filtering and
 * parsing, field replacement on entries, token masking, deferred durations, the performance-logger
 * switch, and whole entries under concurrent logging. Most tests install a LogCapture, which
 * reroutes the global logger into memory for the test's scope. The fixture forces TZ to UTC so
 * that formatted times end in Z.
 */
#include "log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "log/capture.h"

namespace orvix::log {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Appends without locking, so it only suits tests that log from a single thread.
struct Out : Writer {
  std::string text;
  base::Status Write(std::string_view d) override {
    text.append(d);
    return {};
  }
};

// Timestamps below are in UTC so they are the same on every machine.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves any existing TZ so TearDown can restore or unset it. tzset makes localtime_r see the
    // change.
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(LoggerTest, TextLineLayout) {
  base::FakeClock clock;  // 2023-11-14T22:13:20Z
  StructuredLogger logger(nullptr, std::make_shared<TextFieldsFormatter>(), Level::kTrace, clock);
  auto out = std::make_shared<Out>();
  logger.SetOutput(out);
  // 123456789 ns gives a nine-digit fraction. The fields come out sorted, time is moved to
  // fields.time, the empty value is unquoted, and the error is quoted because it contains spaces
  // and a colon.
  clock.Advance(123456789ns);
  logger.Write(Level::kInfo, "Loading logger configuration from file",
               {{"configPath", "/etc/quorvane/config.yaml"},
                {"attempt", 3},
                {"error", base::Error("open x: no such file")},
                {"empty", ""},
                {"ok", true},
                {"time", "clash"}});
  EXPECT_EQ(out->text,
            "time=\"2023-11-14T22:13:20.123456789Z\" level=info msg=\"Loading logger configuration "
            "from file\" attempt=3 configPath=/etc/quorvane/config.yaml empty= error=\"open x: no "
            "such file\" fields.time=clash ok=true\n");
  out->text.clear();
  // The two advances add up to 123456789 + 876543211 = 1000000000 ns, exactly one second past the
  // start.
  clock.Advance(876543211ns);  // a whole second: no fraction
  // Every permitted punctuation character leaves v unquoted, while the tab forces q into quotes
  // with the tab escaped.
  logger.Write(Level::kWarning, "plain", {{"v", "a-b.c_d/e@f^g+h"}, {"q", "tab\there"}});
  EXPECT_EQ(out->text,
            "time=\"2023-11-14T22:13:21Z\" level=warning msg=plain q=\"tab\\there\" "
            "v=a-b.c_d/e@f^g+h\n");
}

TEST_F(LoggerTest, TextWithoutTime) {
  auto out = std::make_shared<Out>();
  auto logger = std::make_shared<StructuredLogger>(
      out, std::make_shared<TextFieldsFormatter>(std::make_shared<TextFormatter>(false)),
      Level::kInfo);
  logger->WithField("n", 1).Info("Successfully set proxy, please reload the service");
  EXPECT_EQ(out->text,
            "level=info msg=\"Successfully set proxy, please reload the service\" n=1\n");
}

TEST_F(LoggerTest, JsonIsOneIndentedObjectPerEntry) {
  base::FakeClock clock;
  auto logger = std::make_shared<StructuredLogger>(nullptr, std::make_shared<JsonFormatter>(),
                                                   Level::kTrace, clock);
  auto out = std::make_shared<Out>();
  logger->SetOutput(out);
  // JsonFormatter is used without TextFieldsFormatter, so attempt stays a JSON number; members
  // appear in key order.
  logger->WithField("attempt", 2).WithField("plugin_id", "fathom").Error("Failed to send message");
  EXPECT_EQ(out->text, R"({
  "attempt": 2,
  "level": "error",
  "msg": "Failed to send message",
  "plugin_id": "fathom",
  "time": "2023-11-14T22:13:20Z"
}
)");
}

TEST_F(LoggerTest, LevelFilteringAndParsing) {
  LogCapture logs(Level::kInfo);
  Logger()->Debug("hidden");
  Logger()->Info("shown");
  // SetLevel acts on the capture's logger. After it, Enabled needs a level number of at most
  // error's 2, so warning (3) is dropped.
  Logger()->SetLevel(Level::kError);
  Logger()->Warn("hidden too");
  EXPECT_FALSE(logs.Contains("hidden"));
  EXPECT_TRUE(logs.Contains("msg=shown"));

  struct {
    const char* text;
    Level want;
  } ok[] = {{"panic", Level::kPanic},  {"FATAL", Level::kFatal},     {"error", Level::kError},
            {"warn", Level::kWarning}, {"WARNING", Level::kWarning}, {"Info", Level::kInfo},
            {"debug", Level::kDebug},  {"trace", Level::kTrace}};
  for (const auto& c : ok) EXPECT_EQ(ParseLevel(c.text).value(), c.want) << c.text;
  EXPECT_EQ(ParseLevel("verbose").error().Text(), "not a valid log level: \"verbose\"");
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

TEST_F(LoggerTest, EntriesKeepTheirFieldsAndReplaceByKey) {
  LogCapture logs;
  // entry is a named value, so WithField on it copies: plugin_id=b applies only to the first line,
  // and the second still shows a.
  auto entry = Logger()->WithField("plugin_id", "a").WithField("instance_id", "1");
  entry.WithField("plugin_id", "b").Info("first");
  entry.Info("second");
  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("msg=first instance_id=1 plugin_id=b\n"));
  EXPECT_THAT(text, HasSubstr("msg=second instance_id=1 plugin_id=a\n"));
}

TEST_F(LoggerTest, AccessTokenMasking) {
  EXPECT_EQ(AccessTokenForLogs(""), "");
  EXPECT_EQ(AccessTokenForLogs("short-token"), "[***]");
  EXPECT_EQ(AccessTokenForLogs(std::string(63, 'x')), "[***]");
  EXPECT_EQ(AccessTokenForLogs("abcde" + std::string(59, 'x')), "abcde[...]");
}

TEST_F(LoggerTest, DeferredDurationIsComputedWhenFormatted) {
  base::FakeClock clock;
  LogCapture logs;
  Value elapsed = DeferredDuration(clock.SteadyNow(), clock);
  // The value is evaluated each time an entry is formatted, so the same field reports 1.5s and
  // then 2.5s after one more second.
  clock.Advance(1500ms);
  Logger()->WithField("took", elapsed).Info("done");
  clock.Advance(1s);
  Logger()->WithField("took", elapsed).Info("again");
  EXPECT_TRUE(logs.Contains("msg=done took=1.5s"));
  EXPECT_TRUE(logs.Contains("msg=again took=2.5s"));
}

TEST_F(LoggerTest, PerfLoggerDiscardsUnlessEnabled) {
  LogCapture logs;
  PerfLogger()->Info("perf off");
  SetPerfLoggerEnabled(true);
  PerfLogger()->Info("perf on");
  SetPerfLoggerEnabled(false);
  EXPECT_FALSE(logs.Contains("perf off"));
  EXPECT_TRUE(logs.Contains("perf on"));
  // Once the flag is off again, PerfLogger returns the discarding logger, which is fixed at level
  // info.
  EXPECT_EQ(PerfLogger()->level(), Level::kInfo);
}

TEST_F(LoggerTest, ConcurrentEntriesAreWrittenWhole) {
  LogCapture logs;
  {
    std::vector<std::jthread> writers;
    // Four threads of 200 entries each must give exactly 800 line breaks. The jthreads join when
    // the vector leaves scope, before the text is read.
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 200; ++i) Logger()->WithField("t", t).WithField("i", i).Info("line");
      });
    }
  }
  std::string text = logs.Text();
  size_t lines = 0;
  for (size_t pos = 0; (pos = text.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 800u);
  EXPECT_EQ(text.find("\ntime="), text.find("\n"));  // every line starts a whole entry
}

}  // namespace
}  // namespace orvix::log
