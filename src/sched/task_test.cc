/*
 * Tests the guarded task runner with loggers that record their arguments. It covers named and
 * unnamed aborts from a Run thread and from RunGuarded, a logger that throws once, the default
 * logger's stdout output, and a Run task that waits on its stop token.
 */
#include "sched/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace orvix::sched {
namespace {

using ::testing::HasSubstr;

struct Report {
  std::string value;
  std::string message;
};

TEST(GuardedTaskTest, AbortIsReportedWithTheTaskNameAndTheProcessGoesOn) {
  std::vector<Report> reports;
  auto logger = [&](const std::string& value, std::string_view message) {
    reports.push_back({value, std::string(message)});
  };
  std::jthread t =
      sched::Run([] { throw std::runtime_error("boom"); },
                 {WithFuncName("signal handlers"), [&](Options& o) { o.errorLoggerFn = logger; }});
  // Joining before reading reports makes the worker thread's push_back happen first, since reports
  // has no other synchronization.
  t.join();
  // An int has no text, so AbortValue gives the fixed fallback.
  RunGuarded([] { throw 42; }, {[&](Options& o) { o.errorLoggerFn = logger; }});
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].message, "Recovered from panic from signal handlers");
  EXPECT_EQ(reports[0].value, "boom");
  EXPECT_EQ(reports[1].message, "Recovered from panic");
  EXPECT_EQ(reports[1].value, "unknown exception");
}

TEST(GuardedTaskTest, AbortInsideTheErrorLoggerIsCaughtToo) {
  std::vector<std::string> messages;
  int calls = 0;
  auto logger = [&](const std::string&, std::string_view message) {
    messages.emplace_back(message);
    // Throwing only on the first call lets the second report, the one for the logger's own
    // exception, be recorded.
    if (++calls == 1) throw std::logic_error("logger broke");
  };
  RunGuarded([] { throw std::runtime_error("boom"); },
             {WithFuncName("x"), [&](Options& o) { o.errorLoggerFn = logger; }});
  EXPECT_THAT(messages,
              ::testing::ElementsAre("Recovered from panic from x", "Panic while handling panic"));
}

TEST(GuardedTaskTest, DefaultLoggerPrintsMessageValueAndStackTrace) {
  ::testing::internal::CaptureStdout();
  RunGuarded([] { throw std::runtime_error("boom"); }, {WithFuncName("signal handlers")});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Recovered from panic from signal handlers boom\n"));
  // At least one stack frame follows the message line.
  EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(GuardedTaskTest, TaskSeesItsStopToken) {
  std::atomic<bool> saw_stop{false};
  {
    std::jthread t = sched::Run([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
  }
  // Leaving the block destroyed the jthread, which requested stop and joined, so the loop had
  // ended and saw_stop was set before this check.
  EXPECT_TRUE(saw_stop);
}

}  // namespace
}  // namespace orvix::sched
