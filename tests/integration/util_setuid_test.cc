// orvixclient-util installed as it ships, root-owned and set-user-ID, run by an unprivileged
// caller: only the service user gets past the caller check, the log file it names is written
// with its rights only, and its privileged steps act only on signed repository content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cmd/orvixclient-util/test_capability.h"
#include "compression/test_zip.h"
#include "http/test_server.h"
#include "manifest/manifest.h"
#include "tests/integration/program.h"
#include "tuf/publish.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Outcome;
using utilcmd::testing::CapabilityOf;

constexpr uid_t kCaller = 65534;

class UtilSetuidTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a set-user-ID root program needs root";
    // The caller must reach the program and its own directories.
    ASSERT_EQ(::chmod(s_.dir().c_str(), 0755), 0);
    fs::create_directories(s_.Path("bin"));
    fs::copy_file(ORVIXCLIENT_UTIL_BIN, util());
    ASSERT_EQ(::chown(util().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(util().c_str(), 04755), 0);
    fs::create_directories(s_.Path("caller-logs"));
    ASSERT_EQ(::chown(s_.Path("caller-logs").c_str(), kCaller, kCaller), 0);
    fs::create_directories(s_.Path("root-logs"));  // 0755 root: the caller cannot write here
    ASSERT_EQ(::chmod(s_.Path("root-logs").c_str(), 0755), 0);
    // The service user's name for the caller's uid, seen only inside a private mount namespace.
    s_.Write("passwd", testing::kServiceUserPasswd);
  }

  std::string util() const { return s_.Path("bin/orvixclient-util"); }

  // Runs the utility as uid 65534 ("nobody", or the service user "qvagent" when the parameter
  // is set). With `small_tmp` the service user's utility sees a /tmp of 1 MiB (the scratch
  // directory stays where it is).
  Outcome RunAsCaller(std::vector<std::string> args,
                      const std::map<std::string, std::string>& env = {},
                      bool small_tmp = false) const {
    std::vector<std::string> cmd = {"--reuid=65534", "--regid=65534", "--clear-groups", util()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (!GetParam()) return testing::RunProgram("/usr/bin/setpriv", cmd, s_.dir(), env);
    const std::string tmp =
        small_tmp ? "mount --bind \"$1\" /mnt && mount -t tmpfs -o size=1m tmpfs /tmp && "
                    "mkdir -p \"$1\" && mount --bind /mnt \"$1\" && "
                  : "";
    std::vector<std::string> wrapped = {
        "-m",
        "/bin/sh",
        "-c",
        "mount --bind \"$0\" /etc/passwd && " + tmp + "shift && exec /usr/bin/setpriv \"$@\"",
        s_.Path("passwd"),
        s_.dir()};
    wrapped.insert(wrapped.end(), cmd.begin(), cmd.end());
    return testing::RunProgram("/usr/bin/unshare", wrapped, s_.dir(), env);
  }

  static uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  testing::Scratch s_;
};

TEST_P(UtilSetuidTest, TheCallerNamedLogFileIsWrittenWithTheCallersRightsOnly) {
  // The caller's own directory: the file is made, and it is the caller's.
  Outcome o = RunAsCaller({"client-stop", "-log-dir", s_.Path("caller-logs")});
  EXPECT_EQ(o.code, 1) << o.out << o.err;  // the command itself is refused further on
  ASSERT_TRUE(s_.Exists("caller-logs/orvixclient-util.log")) << o.out << o.err;
  EXPECT_EQ(OwnerOf(s_.Path("caller-logs/orvixclient-util.log")), kCaller);
  EXPECT_THAT(s_.Read("caller-logs/orvixclient-util.log"), HasSubstr("cmd=client-stop"));
}

TEST_P(UtilSetuidTest, ALinkNamedAsTheLogFileIsNeverFollowed) {
  s_.Write("root-only", "original\n");
  ASSERT_EQ(::chmod(s_.Path("root-only").c_str(), 0600), 0);
  fs::remove(s_.Path("caller-logs/orvixclient-util.log"));
  fs::create_symlink(s_.Path("root-only"), s_.Path("caller-logs/orvixclient-util.log"));
  Outcome o =
      RunAsCaller({"init-stop", "-log-dir", s_.Path("caller-logs"), "-log-level", "x\" injected"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(s_.Read("root-only"), "original\n") << "appended to through the link";
  EXPECT_THAT(o.err, HasSubstr("cannot write the log file")) << o.err;
}

TEST_P(UtilSetuidTest, NoDirectoryIsMadeAndNothingWrittenWhereTheCallerCannotWrite) {
  Outcome o = RunAsCaller({"client-stop", "-log-dir", s_.Path("root-logs/a/b/c")});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(s_.Exists("root-logs/a")) << "the tree was created for the caller";

  o = RunAsCaller({"client-stop", "-log-dir", s_.Path("root-logs")});
  EXPECT_EQ(o.code, 1);
  EXPECT_FALSE(s_.Exists("root-logs/orvixclient-util.log"));
  EXPECT_THAT(o.err, HasSubstr("cannot write the log file: open log file"));
  EXPECT_THAT(o.err, HasSubstr("permission denied"));
}

TEST_P(UtilSetuidTest, AFifoNamedAsTheLogFileDoesNotHangIt) {
  const std::string fifo = s_.Path("caller-logs/orvixclient-util.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chown(fifo.c_str(), kCaller, kCaller), 0);
  Outcome o = RunAsCaller({"client-stop", "-log-dir", s_.Path("caller-logs")});
  EXPECT_EQ(o.code, 1);
  // Opened without blocking: no reader means no log file, not a hang.
  EXPECT_THAT(o.err, HasSubstr("cannot write the log file"));
}

// The caller-named log file as only the service user can name it: any other caller is turned
// away before the utility touches a file.
INSTANTIATE_TEST_SUITE_P(Callers, UtilSetuidTest, ::testing::Values(true),
                         [](const auto&) { return "qvagent"; });

using UtilSetuidRefusalTest = UtilSetuidTest;

TEST_P(UtilSetuidRefusalTest, ACallerOtherThanRootOrQvagentIsRefusedBeforeAnyFileIsTouched) {
  for (const char* command : {"client-stop", "run-elevated", "set-cap", "version"}) {
    SCOPED_TRACE(command);
    Outcome o = RunAsCaller({command, "-log-dir", s_.Path("caller-logs")});
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_THAT(o.out + o.err, HasSubstr("caller uid 65534 is neither root nor qvagent"));
    EXPECT_FALSE(s_.Exists("caller-logs/orvixclient-util.log"));
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, UtilSetuidRefusalTest, ::testing::Values(false),
                         [](const auto&) { return "nobody"; });

// run-elevated and set-cap for the service user, against a signed repository on loopback
// published with the development keys the build trusts. The work directory is the caller's, so
// whatever it holds is hostile: only the signed copies may run as root.
class UtilElevatedTest : public UtilSetuidTest {
 protected:
  static constexpr char kPlugin[] = "acme.tool";
  static constexpr char kVersion[] = "1.0.0";

  void SetUp() override {
    UtilSetuidTest::SetUp();
    if (IsSkipped()) return;
    // Written by the signed script (as root) where the caller cannot write.
    fs::create_directories(s_.Path("seen"));
    ASSERT_EQ(::chmod(s_.Path("seen").c_str(), 0755), 0);
    const std::string in = s_.Path("in/") + kPlugin + "/" + kVersion;
    s_.Write(std::string("in/") + kPlugin + "/" + kVersion + "/setup.sh",
             "echo signed > " + Seen("script") + "\nid -u >> " + Seen("script") + "\nenv > " +
                 Seen("env") + "\nexit 3\n");
    s_.Write(std::string("in/") + kPlugin + "/" + kVersion + "/pkg.zip",
             compression::testing::ZipBytes(
                 {compression::testing::File("bin/tool", kSignedTool, 0755),
                  compression::testing::File("share/data", std::string(2 << 20, 'x'))}));
    s_.Write(std::string("in/") + kPlugin + "/" + kVersion + "/manifest.yaml", kManifest);
    // A version whose two profiles both fit every host.
    s_.Write(std::string("in/") + kPlugin + "/1.1.0/manifest.yaml",
             "schema-version: \"1\"\nid: acme.tool\nversion: 1.1.0\nprofiles:\n"
             "  - name: one\n    preinstallation:\n      - exec: {command: sh, elevated: true}\n"
             "  - name: two\n    preinstallation:\n      - exec: {command: sh, elevated: true}\n");
    auto published = tuf::PublishDirectory(
        {.input_dir = s_.Path("in"),
         .output_dir = s_.Path("repo"),
         .keys_dir = std::string(ORVIX_SOURCE_DIR) + "/tools/devcloud/testdata/tuf",
         .now =
             std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())});
    ASSERT_TRUE(published) << published.error().Text();
    ASSERT_TRUE(server_->set_mount_point("/repo", s_.Path("repo")));
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Start();
    s_.Write("config.yaml", "orvix-service:\n  tuf-base-url: " + server_.URL("/repo") + "\n");
    // The caller's work directory, as the agent lays it out.
    for (const std::string& dir : {TempDir(), PluginDir() + "/bin"}) fs::create_directories(dir);
    OwnTree(W());
  }

  std::string W() const { return s_.Path("w"); }
  std::string TempDir() const { return W() + "/temp/" + kPlugin + "/" + kVersion; }
  std::string PluginDir() const { return W() + "/plugins/" + kPlugin + "/" + kVersion; }
  std::string Seen(const std::string& name) const { return s_.Path("seen/" + name); }

  static void OwnTree(const std::string& root) {
    ASSERT_EQ(::lchown(root.c_str(), kCaller, kCaller), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kCaller, kCaller), 0) << e.path();
    }
  }

  // The arguments the agent passes for the step with this command and these arguments, both as
  // expanded for work directory `w`.
  std::vector<std::string> AgentArgs(const std::string& w, const std::string& command,
                                     const std::vector<std::string>& args) const {
    const bool set_cap = command == "set-cap";
    std::vector<std::string> out = {set_cap ? "set-cap" : "run-elevated",
                                    "-cmd-hash",
                                    manifest::HashCmd({.Command = command, .Args = args}),
                                    "-work-dir",
                                    w,
                                    "-config-file",
                                    s_.Path("config.yaml"),
                                    "-dynamic-config",
                                    w + "/dynamic_config.yaml",
                                    "-plugin-name",
                                    kPlugin,
                                    "-version",
                                    kVersion,
                                    "-log-dir",
                                    w + "/log",
                                    "-log-level",
                                    "debug"};
    if (set_cap) out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  std::vector<std::string> SetupArgs(const std::string& w) const {
    return AgentArgs(w, "sh", {w + "/temp/" + kPlugin + "/" + kVersion + "/setup.sh"});
  }
  std::vector<std::string> SetCapArgs(const std::string& path,
                                      const std::string& capability = "cap_net_raw+ep") const {
    return AgentArgs(W(), "set-cap", {"-path", path, "-capability", capability});
  }

  static constexpr char kSignedTool[] = "#!/bin/sh\necho signed tool\n";
  static constexpr char kManifest[] = R"(schema-version: "1"
id: acme.tool
display-name: ACME tool
version: 1.0.0
profiles:
  - name: any
    preinstallation:
      - download:
          target: $TEMP_DIR/setup.sh
          artifact: acme.tool/1.0.0/setup.sh
      - download:
          target: $TEMP_DIR/pkg.zip
          artifact: acme.tool/1.0.0/pkg.zip
      - exec:
          command: /bin/sh
          args: [-c, "echo not elevated"]
      - exec:
          command: sh
          args: [$TEMP_DIR/setup.sh]
          elevated: true
    installation:
      - unzip:
          zip: $TEMP_DIR/pkg.zip
          dir: $PLUGIN_DIR
      - exec:
          command: $SETCAP
          args: [-path, $PLUGIN_DIR/bin/tool, -capability, cap_net_raw+ep]
          elevated: true
)";

  http::testing::LoopbackServer server_;
  std::atomic<int> requests_{0};
};

TEST_P(UtilElevatedTest, OnlyTheSignedScriptRunsAsRootWithAFixedEnvironment) {
  // What the caller leaves where the step's script is: its own script, a link to a root-only
  // file, nothing at all; in the agent's work directory or in one it names instead.
  fs::create_directories(s_.Path("other/temp/acme.tool/1.0.0"));
  fs::create_symlink("/etc/shadow", s_.Path("other/temp/acme.tool/1.0.0/setup.sh"));
  OwnTree(s_.Path("other"));
  s_.Write("w/temp/acme.tool/1.0.0/setup.sh", "echo hostile > " + Seen("script") + "\n");
  OwnTree(W());
  fs::create_directories(s_.Path("empty"));
  OwnTree(s_.Path("empty"));
  // A fake "sh" first in the caller's PATH, and variables shells act on.
  s_.Write("fake/sh", "#!/bin/sh\necho fake > " + Seen("script") + "\n");
  ASSERT_EQ(::chmod(s_.Path("fake/sh").c_str(), 0755), 0);
  const std::map<std::string, std::string> hostile_env = {
      {"PATH", s_.Path("fake") + ":/usr/bin:/bin"},
      {"IFS", "/"},
      {"BASH_ENV", s_.Path("fake/sh")},
      {"ENV", s_.Path("fake/sh")}};
  for (const std::string& w : {W(), s_.Path("other"), s_.Path("empty")}) {
    SCOPED_TRACE(w);
    fs::remove(Seen("script"));
    fs::remove(Seen("env"));
    Outcome o = RunAsCaller(SetupArgs(w), hostile_env);
    EXPECT_EQ(o.code, 3) << o.out << o.err;  // the step's own exit code
    EXPECT_EQ(s_.Read("seen/script"), "signed\n0\n");
    const std::string env = s_.Read("seen/env");
    EXPECT_THAT(env, HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
    EXPECT_THAT(env, HasSubstr("HOME=/root\n"));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("BASH_ENV")));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("IFS=/")));
    EXPECT_THAT(env, ::testing::Not(HasSubstr("ENV=")));
  }
}

TEST_P(UtilElevatedTest, AScriptSwappedWhileTheUtilityRunsIsNeverTheOneRun) {
  // The caller keeps replacing the step's script by its own and by a link to its own, so any
  // check-then-use of the work directory's file would run the caller's script sooner or later.
  const std::string script = TempDir() + "/setup.sh";
  s_.Write("hostile.sh", "echo hostile > " + Seen("script") + "\n");
  std::jthread swapper([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested(); ++i) {
      const std::string next = script + ".next";
      std::error_code ec;
      fs::remove(next, ec);
      if (i % 2 == 0) {
        fs::copy_file(s_.Path("hostile.sh"), next, ec);
      } else {
        fs::create_symlink(s_.Path("hostile.sh"), next, ec);
      }
      fs::rename(next, script, ec);
    }
  });
  for (int run = 0; run < 3; ++run) {
    fs::remove(Seen("script"));
    Outcome o = RunAsCaller(SetupArgs(W()));
    EXPECT_EQ(o.code, 3) << o.out << o.err;
    EXPECT_EQ(s_.Read("seen/script"), "signed\n0\n");
  }
}

TEST_P(UtilElevatedTest, NothingRunsWithoutAMatchingElevatedStep) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
  };
  std::vector<std::string> other_version = SetupArgs(W());
  other_version[12] = "9.9.9";
  std::vector<std::string> two_profiles = AgentArgs(W(), "sh", {});
  two_profiles[12] = "1.1.0";
  const Case cases[] = {
      {"a command not in the manifest", AgentArgs(W(), "sh", {TempDir() + "/other.sh"}),
       "no command in the manifest matched the provided hash"},
      {"a step that is not elevated", AgentArgs(W(), "/bin/sh", {"-c", "echo not elevated"}),
       "no command in the manifest matched the provided hash"},
      {"an unpublished version", other_version, "manifest not found"},
      {"two profiles for this host", two_profiles, "no profile matched the system attributes"},
      {"no work directory", {"run-elevated", "-cmd-hash", "x"}, "work-dir flag cannot be empty"},
      {"no options", {"run-elevated"}, "no flags have been set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunAsCaller(c.args);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_THAT(o.out + o.err, HasSubstr(c.error));
    EXPECT_FALSE(s_.Exists("seen/script"));
  }
}

TEST_P(UtilElevatedTest, ARootOnlyConfigurationFileIsNotShown) {
  s_.Write("secret.yaml", "orvix-service: [the secret text\n");
  ASSERT_EQ(::chmod(s_.Path("secret.yaml").c_str(), 0600), 0);
  std::vector<std::string> args = SetupArgs(W());
  args[6] = s_.Path("secret.yaml");
  Outcome o = RunAsCaller(args);
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out + o.err, HasSubstr("permission denied"));
  EXPECT_THAT(o.out + o.err, ::testing::Not(HasSubstr("secret text")));
  EXPECT_FALSE(s_.Exists("seen/script"));
}

TEST_P(UtilElevatedTest, SetCapPutsTheSignedBinaryWithTheCapabilityInPlace) {
  const std::string tool = PluginDir() + "/bin/tool";
  s_.Write("w/plugins/acme.tool/1.0.0/bin/tool", "#!/bin/sh\necho the caller's tool\n");
  OwnTree(W());
  Outcome o = RunAsCaller(SetCapArgs(tool));
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(s_.Read("w/plugins/acme.tool/1.0.0/bin/tool"), kSignedTool);
  EXPECT_EQ(OwnerOf(tool), 0u);
  EXPECT_EQ(CapabilityOf(tool), "cap_net_raw=ep");
  struct stat st {};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_P(UtilElevatedTest, SetCapRefusesWhatItWasNotSignedFor) {
  const std::string bin = PluginDir() + "/bin";
  s_.Write("w/plugins/acme.tool/1.0.0/bin/other", "caller's\n");
  s_.Write("root-only", "root's\n");
  fs::create_symlink(s_.Path("root-only"), bin + "/tool");
  OwnTree(W());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* error;
    bool fetches;
  };
  const Case cases[] = {
      {"another capability", SetCapArgs(bin + "/tool", "cap_sys_admin+ep"),
       "cap_sys_admin+ep\\\" capability is not available to use", false},
      {"a path the step does not name", SetCapArgs(bin + "/other"),
       "no command in the manifest matched the provided hash", true},
      {"a link at the step's path", SetCapArgs(bin + "/tool"), "is not a regular file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    requests_ = 0;
    Outcome o = RunAsCaller(c.args);
    EXPECT_EQ(o.code, 1) << o.out << o.err;
    EXPECT_THAT(o.out + o.err, HasSubstr(c.error));
    EXPECT_EQ(requests_ > 0, c.fetches);
  }
  EXPECT_EQ(s_.Read("root-only"), "root's\n");
  EXPECT_EQ(CapabilityOf(s_.Path("root-only")), "");
  EXPECT_EQ(CapabilityOf(bin + "/other"), "");

  // A directory of someone else's: the caller could not have put the file there.
  fs::remove(bin + "/tool");
  s_.Write("w/plugins/acme.tool/1.0.0/bin/tool", "caller's\n");
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  Outcome o = RunAsCaller(SetCapArgs(bin + "/tool"));
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_THAT(o.out + o.err, HasSubstr("not to the caller"));
  EXPECT_EQ(CapabilityOf(bin + "/tool"), "");
}

TEST_P(UtilElevatedTest, SignedCopiesMustFitInTheFreeSpace) {
  // The package (2 MiB) does not fit in a /tmp of 1 MiB, the script does.
  const std::string tool = PluginDir() + "/bin/tool";
  s_.Write("w/plugins/acme.tool/1.0.0/bin/tool", "caller's\n");
  OwnTree(W());
  Outcome o = RunAsCaller(SetCapArgs(tool), {}, /*small_tmp=*/true);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  EXPECT_THAT(o.out + o.err, HasSubstr("not enough free space in /tmp/orvixclient-elevated-"));
  EXPECT_EQ(s_.Read("w/plugins/acme.tool/1.0.0/bin/tool"), "caller's\n");
  EXPECT_EQ(CapabilityOf(tool), "");

  o = RunAsCaller(SetupArgs(W()), {}, /*small_tmp=*/true);
  EXPECT_EQ(o.code, 3) << o.out << o.err;
  EXPECT_EQ(s_.Read("seen/script"), "signed\n0\n");
}

INSTANTIATE_TEST_SUITE_P(Callers, UtilElevatedTest, ::testing::Values(true),
                         [](const auto&) { return "qvagent"; });

}  // namespace
}  // namespace orvix
