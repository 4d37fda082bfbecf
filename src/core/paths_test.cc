/*
 * Table-driven tests of the path helpers. They cover where the main, local and dynamic config
 * files are looked for, and how the executable and program directories are found from argv[0],
 * including through a symbolic link. They also check how a work directory containing $APPDIR is
 * made absolute, and the fixed file and directory names built from the work and log directories.
 * Several expectations are built from the process's current directory, so they hold wherever the
 * test is started. One test moves into a directory that then disappears and moves back before
 * asserting.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <string>

#include "core/filepath.h"
#include "core/test_support.h"

namespace orvix::core {
namespace {

// Only literal identifiers expected to parse are passed, so value() is taken without a check.
base::ComponentID Plugin(std::string_view text) { return base::ComponentID::Parse(text).value(); }
base::InstanceID Instance(std::string_view text) { return base::InstanceID::Parse(text).value(); }

// realpath with a null buffer allocates the result with malloc, which the unique_ptr frees. A path
// that cannot be resolved gives "", so a comparison against it fails instead of crashing.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// Empty when getcwd fails, for example after the current directory has been removed.
std::string CurrentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// Each case sets only the arguments that matter. A given path is returned unchanged. Otherwise
// config.yaml beside the executable is used when that file exists (exe_with has one, exe_without
// does not). Otherwise config.yaml in the work directory is used, and an empty work directory
// leaves the bare relative name.
TEST(ConfigPathTest, PrefersGivenThenExecutableDirThenWorkDir) {
  testing::ScratchDir exe_with, exe_without, work;
  testing::WriteFile(exe_with.Sub("config.yaml"), "a: 1\n");
  struct Case {
    std::string name, work_dir, given, executable_dir, want;
  };
  const Case cases[] = {
      {"given wins", work.path(), "/etc/x.yaml", exe_with.path(), "/etc/x.yaml"},
      {"beside executable ignores w", work.path(), "", exe_with.path(),
       exe_with.Sub("config.yaml")},
      {"falls back to w", work.path(), "", exe_without.path(), work.Sub("config.yaml")},
      {"empty w is the current directory", "", "", exe_without.path(), "config.yaml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigPath(c.work_dir, c.given, c.executable_dir), c.want) << c.name;
  }
}

// A program started through a symbolic link finds config.yaml beside the link's target, while
// $APPDIR stands for the directory of the path it was invoked by.
TEST(ConfigPathTest, SymlinkedProgramUsesTargetDirForConfigAndLinkDirForAppDir) {
  // Lays out root/real/orvixclient with config.yaml beside it, and root/link/orvixclient as a
  // symbolic link to that program.
  testing::ScratchDir root;
  const std::string real_dir = root.Sub("real");
  const std::string link_dir = root.Sub("link");
  ASSERT_EQ(::mkdir(real_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(link_dir.c_str(), 0755), 0);
  testing::WriteFile(real_dir + "/orvixclient", "#!/bin/sh\n", 0755);
  testing::WriteFile(real_dir + "/config.yaml", "a: 1\n");
  // The link target is absolute, so it resolves no matter which directory the link lies in.
  ASSERT_EQ(::symlink((real_dir + "/orvixclient").c_str(), (link_dir + "/orvixclient").c_str()), 0);

  const std::string invoked = link_dir + "/orvixclient";
  // ExecutableDirOf follows the link to the real directory. Both sides go through realpath, so
  // links inside the scratch path itself cannot cause a mismatch.
  const std::string executable_dir = ExecutableDirOf(invoked);
  EXPECT_EQ(executable_dir, RealPath(real_dir));
  // Nothing is given and root/work holds no config.yaml, so the file beside the link's target is
  // chosen.
  EXPECT_EQ(ConfigPath(root.Sub("work"), "", executable_dir), RealPath(real_dir) + "/config.yaml");

  // ProgramDir keeps the directory the program was invoked through, without following the link,
  // and $APPDIR expands to that directory.
  auto program_dir = ProgramDir(invoked);
  ASSERT_TRUE(program_dir.has_value());
  EXPECT_EQ(*program_dir, link_dir);
  auto work = AbsoluteWorkDir("$APPDIR/work", *program_dir);
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(*work, link_dir + "/work");
}

// The real test binary, named core_test, must be found, never "."; a program path that cannot be
// resolved falls back to ".".
TEST(ExecutableDirTest, ReportsTheTestBinaryDirectoryOrDot) {
  const std::string dir = ExecutableDir();
  ASSERT_NE(dir, ".");
  EXPECT_EQ(::access((dir + "/core_test").c_str(), X_OK), 0) << dir;
  EXPECT_EQ(ExecutableDirOf("/nonexistent/program"), ".");
}

// Relative argv[0] values are joined to the current directory and cleaned, so "orvixclient" and
// "./orvixclient" both give the current directory itself.
TEST(ProgramDirTest, MakesTheInvokedDirectoryAbsolute) {
  const std::string cwd = CurrentDir();
  struct Case {
    std::string argv0, want;
  };
  const Case cases[] = {
      {"/opt/orvix/bin/orvixclient", "/opt/orvix/bin"},
      {"bin/orvixclient", cwd + "/bin"},
      {"orvixclient", cwd},
      {"./orvixclient", cwd},
  };
  for (const auto& c : cases) {
    auto dir = ProgramDir(c.argv0);
    ASSERT_TRUE(dir.has_value()) << c.argv0;
    EXPECT_EQ(*dir, c.want) << c.argv0;
  }
}

// The environment lookup is injected, so the process environment stays untouched. The "given" and
// "default" cases expect an empty value to count as unset.
TEST(LocalConfigPathTest, EnvironmentThenGivenThenWorkDir) {
  struct Case {
    std::string name, env, given, want;
  };
  const Case cases[] = {
      {"environment wins", "/env/local.yaml", "/given.yaml", "/env/local.yaml"},
      {"given", "", "/given.yaml", "/given.yaml"},
      {"default", "", "", "/w/local_config.yaml"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env{{std::string(kLocalConfigPathEnv), c.env}};
    // operator[] inserts and returns "" for any other name, so this lookup never yields nullopt;
    // only the empty value marks a variable as unset.
    base::EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
      return env[name];
    };
    EXPECT_EQ(LocalConfigPath("/w", c.given, lookup), c.want) << c.name;
  }
}

// Saves the variable's earlier value and puts it back at the end. When it was unset before, the
// unsetenv call leaves it unset.
TEST(LocalConfigPathTest, ReadsTheProcessEnvironmentByDefault) {
  const std::string name(kLocalConfigPathEnv);
  const char* before = std::getenv(name.c_str());
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ASSERT_EQ(::setenv(name.c_str(), "/from/env.yaml", 1), 0);
  EXPECT_EQ(LocalConfigPath("/w", "/given.yaml"), "/from/env.yaml");
  ASSERT_EQ(::unsetenv(name.c_str()), 0);
  EXPECT_EQ(LocalConfigPath("/w", "/given.yaml"), "/given.yaml");
  if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
}

// With an empty given path, the file lands in the work directory, and with an empty work directory
// it stays relative. DynamicConfigDir returns the cleaned parent: "." for a bare name, "/" for a
// file at the root, and "a//b/../c" collapses to "a/c".
TEST(DynamicConfigTest, PathAndDirectory) {
  EXPECT_EQ(DynamicConfigPath("/w", ""), "/w/dynamic_config.yaml");
  EXPECT_EQ(DynamicConfigPath("/w", "/etc/dyn.yaml"), "/etc/dyn.yaml");
  EXPECT_EQ(DynamicConfigPath("", ""), "dynamic_config.yaml");

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"dynamic_config.yaml", "."},
      {"/etc/x/dyn.yaml", "/etc/x"},
      {"/dyn.yaml", "/"},
      {"a//b/../c/dyn.yaml", "a/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(DynamicConfigDir(c.in), c.want) << c.in;
}

// $APPDIR is replaced at every occurrence, not only at the start, so "$APPDIR/a/$APPDIR" repeats
// /opt/app. Results are cleaned of trailing slashes and "..", relative ones are joined to the
// current directory, and "" gives the current directory itself.
TEST(AbsoluteWorkDirTest, ExpandsAppDirAndMakesAbsolute) {
  const std::string cwd = CurrentDir();
  struct Case {
    std::string work_dir, want;
  };
  const Case cases[] = {
      {"$APPDIR", "/opt/app"},
      {"$APPDIR/work/", "/opt/app/work"},
      {"$APPDIR/a/$APPDIR", "/opt/app/a/opt/app"},
      {"/var/lib/../lib/orvix", "/var/lib/orvix"},
      {"work", cwd + "/work"},
      {"", cwd},
  };
  for (const auto& c : cases) {
    auto dir = AbsoluteWorkDir(c.work_dir, "/opt/app");
    ASSERT_TRUE(dir.has_value()) << c.work_dir;
    EXPECT_EQ(*dir, c.want) << c.work_dir;
  }
}

// Enters a scratch directory and lets it be removed, so getcwd then fails with ENOENT for any
// relative input. The saved directory is restored before the first ASSERT, because a failing
// ASSERT returns early and would leave the process in the removed directory.
TEST(AbsoluteWorkDirTest, FailsWhenTheCurrentDirectoryIsGone) {
  const std::string cwd = CurrentDir();
  std::string gone;
  {
    testing::ScratchDir dir;
    gone = dir.path();
    ASSERT_EQ(::chdir(gone.c_str()), 0);
  }
  auto work = AbsoluteWorkDir("$APPDIR/work", "app");
  auto id_path = ORVIXClientIDPath("rel");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_FALSE(work.has_value());
  // The message names the joined relative path ("app" plus "/work" once $APPDIR is expanded), then
  // the getcwd error. IsNotExist shows that the errno survives the wrapping.
  EXPECT_EQ(work.error().Text(),
            "get absolute path for app/work: getwd: no such file or directory");
  EXPECT_TRUE(base::IsNotExist(work.error()));
  ASSERT_FALSE(id_path.has_value());
  EXPECT_EQ(id_path.error().Text(),
            "get absolute path for rel/orvixclientid: getwd: no such file or directory");
}

// Relative and empty work directories are joined to the current directory, and a trailing slash is
// dropped. SyncConfigurationResultPath returns a plain string rather than a result that can fail.
TEST(FilePathsTest, ClientIDAndDeactivationAreAbsolute) {
  const std::string cwd = CurrentDir();
  EXPECT_EQ(ORVIXClientIDPath("/w").value(), "/w/orvixclientid");
  EXPECT_EQ(ORVIXClientIDPath("w").value(), cwd + "/w/orvixclientid");
  EXPECT_EQ(ORVIXDeactivationFilePath("/w/").value(), "/w/deactivation");
  EXPECT_EQ(ORVIXDeactivationFilePath("").value(), cwd + "/deactivation");
  EXPECT_EQ(SyncConfigurationResultPath("/w"), "/w/sync_configuration_result.json");
}

// A default-constructed InstanceID leaves out the instance level, giving the plugin's own log
// directory. An empty log directory falls back to w/log.
TEST(PluginDirsTest, DerivedFromWorkAndLogDirs) {
  const auto plugin = Plugin("quorvane.cpu");
  const auto instance = Instance("i1");
  struct Case {
    std::string name, got, want;
  };
  const Case cases[] = {
      {"plugin logs under w/log", PluginsLogDir("/w", "", plugin, instance),
       "/w/log/plugins/quorvane.cpu/i1"},
      {"plugin logs under log dir", PluginsLogDir("/w", "/var/log/orvix", plugin, instance),
       "/var/log/orvix/plugins/quorvane.cpu/i1"},
      {"plugin logs, agent instance", PluginsLogDir("/w", "", plugin, base::InstanceID()),
       "/w/log/plugins/quorvane.cpu"},
      {"outbox", PluginOutboxDir("/w", plugin), "/w/outbox/quorvane.cpu"},
      {"storage", PluginsStorageDir("/w", plugin, instance), "/w/plugin-storage/quorvane.cpu/i1"},
      {"client log dir default", ORVIXClientLogDir("/w", ""), "/w/log"},
      {"client log dir given", ORVIXClientLogDir("/w", "/var/log/x"), "/var/log/x"},
      {"client outbox", ORVIXClientOutboxDir("/w"), "/w/outbox"},
      {"temp", TempDir("/w"), "/w/temp"},
      {"plugins", PluginsDir("/w"), "/w/plugins"},
      {"installed manifests", InstalledManifestsDir("/w"), "/w/manifests/installed"},
      {"storage root", PluginStorageRootDir("/w"), "/w/plugin-storage"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace orvix::core
