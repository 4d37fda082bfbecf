/*
 * Tests the pid-file guard and the environment switch, each test in a fresh temporary directory.
 * LockOutcomes runs a table of starting file contents through Open and Lock. For each case it
 * checks the returned error text, the content left in the file and that nothing was logged. Other
 * tests cover the creation mode, a missing directory, release of the lock and deletion by Unlock.
 * The AllowMultipleInstances tests feed values through a lookup function and through the real
 * environment.
 */
#include "cli/pidfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/command.h"
#include "log/capture.h"

namespace orvix::cli {
namespace {

class PidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX suffix in place, so tmpl names the created directory afterwards.
    char tmpl[] = "/tmp/cli_pidfile_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/orvixclient.pid";
  }
  // Removes the directory with everything a test left in it, the pid file included.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& content) {
    // Binary mode and truncation write the text byte for byte, so a case such as "123\n" keeps its
    // line break.
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string path_;
};

// The pid of a child that has been started and collected, so no process has it (barring reuse).
pid_t DeadPid() {
  auto process = core::Command("/bin/true").Start();
  EXPECT_TRUE(process.has_value());
  // A failed start returns 0, which the guard also treats as naming no process.
  if (!process) return 0;
  pid_t pid = (*process)->pid();
  EXPECT_TRUE((*process)->Wait().has_value());
  return pid;
}

TEST_F(PidFileTest, LockOutcomes) {
  const std::string own = std::to_string(::getpid());
  const std::string dead = std::to_string(DeadPid());
  struct Case {
    std::string label;
    std::optional<std::string> content;  // nullopt: no file yet
    std::string error;                   // empty: Lock succeeds
    std::string after;                   // the file's content afterwards
  };
  // Failing cases expect the file unchanged, which shows the check returns before truncating.
  // "2147483000" fits pid_t yet names no process, so the shorter own pid replaces it completely.
  // "99999999999" does not fit pid_t at all. Pid 1 counts as running even when kill answers EPERM.
  const Case cases[] = {
      {"no file", std::nullopt, "", own},
      {"empty file", "", "", own},
      {"dead pid is overwritten", dead, "", own},
      {"pid beyond pid_max is dead and replaced whole", "2147483000", "", own},
      {"zero names no process", "0", "", own},
      {"pid beyond the range of a pid", "99999999999",
       "parsing \"99999999999\": value out of range", "99999999999"},
      {"live pid 1", "1", "other instance of the Orvix Client is running with pid 1", "1"},
      {"own pid", own, "other instance of the Orvix Client is running with pid " + own, own},
      {"line break after the pid", "123\n", "parsing \"123\\n\": invalid syntax", "123\n"},
      {"blank before the pid", " 123", "parsing \" 123\": invalid syntax", " 123"},
      {"sign", "+123", "parsing \"+123\": invalid syntax", "+123"},
      {"text", "abc", "parsing \"abc\": invalid syntax", "abc"},
  };
  for (const auto& c : cases) {
    // The file is removed first and written only when the case gives content, so no case sees
    // another's file.
    std::filesystem::remove(path_);
    if (c.content) Write(*c.content);
    // Capturing per case checks that neither the check nor the unlock logged anything.
    log::LogCapture capture;
    auto sentinel = InstanceSentinel::Open(path_);
    ASSERT_TRUE(sentinel.has_value()) << c.label << ": " << sentinel.error().Text();
    auto s = sentinel->Lock();
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.label << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok()) << c.label;
      EXPECT_EQ(s.error().Text(), c.error) << c.label;
    }
    EXPECT_EQ(Read(), c.after) << c.label;
    EXPECT_EQ(capture.Text(), "") << c.label;
  }
}

TEST_F(PidFileTest, CreatesTheFileWithMode0660) {
  // A zero umask lets the mode passed to open show unchanged; the old mask is restored at once.
  mode_t old = ::umask(0);
  auto sentinel = InstanceSentinel::Open(path_);
  ::umask(old);
  ASSERT_TRUE(sentinel.has_value());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(PidFileTest, MissingDirectoryIsNotCreated) {
  std::string path = dir_ + "/missing/orvixclient.pid";
  auto sentinel = InstanceSentinel::Open(path);
  ASSERT_FALSE(sentinel.has_value());
  EXPECT_EQ(sentinel.error().Text(), "open " + path + ": no such file or directory");
  EXPECT_TRUE(base::IsNotExist(sentinel.error()));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

TEST_F(PidFileTest, LockIsReleasedAfterLock) {
  auto sentinel = InstanceSentinel::Open(path_);
  ASSERT_TRUE(sentinel.has_value());
  ASSERT_TRUE(sentinel->Lock().ok());
  // Another open file description can take the lock at once.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so a second open in the same process would
  // conflict with a held lock. LOCK_NB makes a still-held lock fail at once instead of waiting.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // A failed check releases it too.
  auto second = InstanceSentinel::Open(path_);
  ASSERT_TRUE(second.has_value());
  // The file now holds this process's own pid, which counts as a running instance, so this Lock
  // fails.
  EXPECT_FALSE(second->Lock().ok());
  fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(PidFileTest, UnlockRemovesTheFile) {
  auto sentinel = InstanceSentinel::Open(path_);
  ASSERT_TRUE(sentinel.has_value());
  ASSERT_TRUE(sentinel->Lock().ok());
  log::LogCapture capture;
  sentinel->Unlock();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(capture.Text(), "");
  // A second Unlock finds nothing to remove and says so.
  sentinel->Unlock();
  EXPECT_TRUE(capture.Contains(
      "level=error msg=\"Could not release resources responsible for maintaining only one "
      "instance of the Orvix Client\" error=\"remove " +
      path_ + ": no such file or directory\""))
      << capture.Text();
}

TEST(AllowMultipleInstancesTest, Table) {
  struct Case {
    std::optional<std::string> value;
    bool ok;
    bool allowed;
  };
  // Unset succeeds with false. Only the spellings listed as ok parse, so "true " with a trailing
  // blank fails like "yes" and the empty text.
  const Case cases[] = {
      {std::nullopt, true, false}, {"1", true, true},      {"t", true, true},
      {"T", true, true},           {"TRUE", true, true},   {"true", true, true},
      {"True", true, true},        {"0", true, false},     {"f", true, false},
      {"F", true, false},          {"FALSE", true, false}, {"false", true, false},
      {"False", true, false},      {"", false, false},     {"yes", false, false},
      {"true ", false, false},
  };
  for (const auto& c : cases) {
    std::string looked_up;
    // The lookup records the name it was asked for, so each case also checks which variable is
    // read.
    auto r = AllowMultipleInstances([&](const std::string& name) -> std::optional<std::string> {
      looked_up = name;
      return c.value;
    });
    EXPECT_EQ(looked_up, "ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES");
    std::string label = c.value ? "\"" + *c.value + "\"" : "unset";
    ASSERT_EQ(r.has_value(), c.ok) << label;
    if (c.ok) {
      EXPECT_EQ(*r, c.allowed) << label;
    } else {
      EXPECT_EQ(r.error().Text(),
                "failed to parse env variable: parsing \"" + *c.value + "\": invalid syntax");
    }
  }
}

TEST(AllowMultipleInstancesTest, ReadsTheProcessEnvironment) {
  ::setenv("ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES", "True", 1);
  // Without arguments the default lookup reads the process environment.
  auto r = AllowMultipleInstances();
  ::unsetenv("ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // Confirms the variable is gone again, so later tests see no value.
  EXPECT_EQ(base::LookupEnv("ORVIX_ALLOW_MULTIPLE_CLIENT_INSTANCES"), std::nullopt);
}

}  // namespace
}  // namespace orvix::cli
