/*
 * Tests for the service control helpers and the log collection command, each run against scratch
 * directories. FindSystemProgram is checked for refusing any file or directory that is not root's
 * own and unwritable by others. SystemProgramEnvironment is checked for its fixed PATH and for
 * passing the bus address on only from a trusted environment. The CollectLogsCommand fixture
 * builds a work directory with an outbox and a log tree, runs the command through Init then Run,
 * and reads the zips it leaves in the outbox with libzip.
 */
#include "orvixclient-util/service_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>

#include "core/test_support.h"
#include "log/capture.h"
#include "orvixclient-util/commands.h"
#include "orvixclient-util/frame.h"

namespace orvix::utilcmd {
namespace {

namespace fs = std::filesystem;
using core::testing::ScratchDir;
using core::testing::WriteFile;

// Giving a file to another user and keeping root's ownership both need root, so the test is
// skipped otherwise.
TEST(FindSystemProgramTest, OnlyRootsOwnUnwritableFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can only be given by root";
  ScratchDir d;
  // The scratch directory's own mode is set first, because the directory itself must pass the same
  // root-owned, not group- or world-writable check as the file.
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  WriteFile(d.Sub("tool"), "#!/bin/sh\n", 0755);
  EXPECT_EQ(*FindSystemProgram("tool", {d.path()}), d.Sub("tool"));
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"group-writable file", [&] { ::chmod(d.Sub("tool").c_str(), 0775); }},
      {"not executable", [&] { ::chmod(d.Sub("tool").c_str(), 0644); }},
      {"owned by another user", [&] { ::chown(d.Sub("tool").c_str(), 65534, 0); }},
      {"world-writable directory", [&] { ::chmod(d.path().c_str(), 0777); }},
  };
  // Each case spoils one property, checks that the lookup now fails, then puts back the mode and
  // owner of both file and directory, so every case starts from the passing state.
  for (const auto& c : cases) {
    c.spoil();
    auto found = FindSystemProgram("tool", {d.path()});
    EXPECT_FALSE(found) << c.name;
    ::chmod(d.Sub("tool").c_str(), 0755);
    ::chown(d.Sub("tool").c_str(), 0, 0);
    ::chmod(d.path().c_str(), 0755);
  }
  // The program name is quoted in the message, as the %q in the format gives it.
  EXPECT_EQ(FindSystemProgram("missing", {d.path()}).error().Text(),
            "exec: \"missing\": executable file not found in the system directories");
}

// PATH is pointed elsewhere to show the returned PATH is fixed and never copied from the process.
TEST(SystemProgramEnvironmentTest, FixedPathAndTheBusOnlyFromATrustedEnvironment) {
  ::setenv("PATH", "/tmp/evil", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/bus", 1);
  auto env = SystemProgramEnvironment();
  EXPECT_EQ(env[0], "PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  // This test process is not set-user-ID, so its environment counts as trusted.
  EXPECT_NE(std::find(env.begin(), env.end(), "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/bus"),
            env.end());
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // With the variable unset, no entry at all mentions the bus.
  for (const auto& e : SystemProgramEnvironment()) EXPECT_EQ(e.find("DBUS"), std::string::npos);
}

// Fixture with a work directory holding an empty outbox and a log directory holding the agent's
// log and one instance log under plugins/acme.p/i1; log output is captured so tests can look for
// names in it.
class CollectLogsCommandTest : public ::testing::Test {
 protected:
  CollectLogsCommandTest() {
    fs::create_directories(w_.Sub("outbox"));
    fs::create_directories(logs_.Sub("plugins/acme.p/i1"));
    WriteFile(logs_.Sub("orvixclient.log"), "agent\n");
    WriteFile(logs_.Sub("plugins/acme.p/i1/x.log"), "instance\n");
  }
  // Init parses the options and Run does the work, in the order the dispatcher uses them.
  base::Status Run(std::vector<std::string> args) {
    CollectLogsCommand cmd;
    ORVIX_RETURN_IF_ERROR(cmd.Init(args));
    return cmd.Run();
  }
  // Only file names are returned, so tests can compare them without the scratch path.
  std::vector<std::string> Outbox() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(w_.Sub("outbox")))
      out.push_back(e.path().filename());
    return out;
  }

  log::LogCapture logs_capture_;
  ScratchDir w_;
  ScratchDir logs_;
};

// Each option set must fail, and the outbox must still be empty after all of them, showing nothing
// is written before the options are checked.
TEST_F(CollectLogsCommandTest, RefusesBadOptionsBeforeReadingAnything) {
  const std::string w = w_.path(), l = logs_.path();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-scope", "everything", "-work-dir", w, "-log-dir", l}, "invalid scope: everything"},
      {{"-scope", "plugin", "-work-dir", w, "-log-dir", l}, "plugin-id has to be provided"},
      {{"-scope", "plugin", "-plugin-id", "../x", "-work-dir", w, "-log-dir", l},
       "invalid plugin-id: \"../x\""},
      {{"-scope", "instance", "-plugin-id", "acme.p", "-instance-id", "a/b", "-work-dir", w,
        "-log-dir", l},
       "invalid instance-id: \"a/b\""},
      {{"-log-dir", l}, "work-dir flag cannot be empty"},
      {{"-work-dir", w}, "log-dir flag cannot be empty"},
      {{"-work-dir", w, "-log-dir", l, "-out-file", w + "/elsewhere.zip"},
       "out-file " + w + "/elsewhere.zip is not a file in " + w + "/outbox"},
      {{"-work-dir", w, "-log-dir", l, "-out-file", w + "/outbox/../x.zip"},
       "out-file " + w + "/x.zip is not a file in " + w + "/outbox"},
      {{"-work-dir", w, "-log-dir", l + "/missing"}, "open " + l + "/missing"},
      {{"-work-dir", w, "-log-dir", l, "-filter", "nothing-matches"},
       "no log files found to collect"},
  };
  for (const auto& c : cases) {
    auto s = Run(c.args);
    ASSERT_FALSE(s) << c.error;
    // rfind with position 0 only matches at the start, so this is a prefix check: messages may
    // carry more detail after the expected text.
    EXPECT_EQ(s.error().Text().rfind(c.error, 0), 0u) << s.error().Text();
  }
  EXPECT_TRUE(Outbox().empty());
}

// The instance scope packs only that instance's log, stored under an "orvixclient/" prefix, and
// the zip gets mode 0640.
TEST_F(CollectLogsCommandTest, PacksTheScopeIntoTheOutbox) {
  ASSERT_TRUE(
      Run({"-work-dir", w_.path(), "-log-dir", logs_.path(), "-scope", "instance", "-plugin-id",
           "acme.p", "-instance-id", "i1", "-out-file", w_.Sub("outbox/req.zip")}));
  int err = 0;
  zip_t* z = zip_open(w_.Sub("outbox/req.zip").c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 1);
  EXPECT_STREQ(zip_get_name(z, 0, 0), "orvixclient/plugins/acme.p/i1/x.log");
  zip_close(z);
  EXPECT_EQ(core::testing::PermissionsOf(w_.Sub("outbox/req.zip")), 0640u);

  // Without -out-file: orvixlogs_<time>.zip, the colons of the time replaced.
  ASSERT_TRUE(Run({"-work-dir", w_.path(), "-log-dir", logs_.path()}));
  auto names = Outbox();
  ASSERT_EQ(names.size(), 2u);
  // The outbox now holds req.zip and one generated file; whichever name is not req.zip is the
  // generated one.
  std::string made = names[0] == "req.zip" ? names[1] : names[0];
  EXPECT_EQ(made.rfind("orvixlogs_", 0), 0u) << made;
  EXPECT_EQ(made.find(':'), std::string::npos) << made;
  EXPECT_TRUE(made.ends_with(".zip")) << made;
}

// old.log gets a modification time of 1000 seconds after the epoch, making it the oldest of three
// logs; with -max-files 2 it must be left out of the zip, listed in left-out-files.txt and named
// in the log.
TEST_F(CollectLogsCommandTest, LimitsKeepTheNewestAndNameTheRest) {
  WriteFile(logs_.Sub("old.log"), std::string(100, 'o'));
  ::utimensat(AT_FDCWD, logs_.Sub("old.log").c_str(),
              std::array<timespec, 2>{timespec{0, UTIME_OMIT}, timespec{1000, 0}}.data(), 0);
  ASSERT_TRUE(Run({"-work-dir", w_.path(), "-log-dir", logs_.path(), "-max-files", "2", "-out-file",
                   w_.Sub("outbox/l.zip")}));
  int err = 0;
  zip_t* z = zip_open(w_.Sub("outbox/l.zip").c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i)
    names.push_back(zip_get_name(z, i, 0));
  zip_close(z);
  EXPECT_EQ(std::count(names.begin(), names.end(), "orvixclient/old.log"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "left-out-files.txt"), 1);
  EXPECT_TRUE(logs_capture_.Contains("old.log"));
  // A size with an unknown unit, "2XB", makes the command fail.
  EXPECT_FALSE(Run({"-work-dir", w_.path(), "-log-dir", logs_.path(), "-max-size", "2XB"}));
}

}  // namespace
}  // namespace orvix::utilcmd
