/*
 * Tests LoadManifests against a scratch directory tree, and PluginsDependencies on its own.
 * Manifest builds minimal YAML with one profile named all, an optional single dependency on any
 * version, and one executable starter. The main tree mixes three versions of one plugin, a second
 * plugin, a stray file, broken YAML, a manifest without schema-version and a version directory
 * without a manifest. It then checks the selection, the logged messages and the resulting graph.
 * The dependency tests check how updates rebuild dependants, what removal of unused components
 * returns, and that many random incremental updates agree with a rebuild from scratch.
 */
#include "pluginsvc/manifests.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/test_support.h"
#include "log/capture.h"

namespace orvix::pluginsvc {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced, so every id used in these tests must parse.
base::ComponentID P(const char* id) { return *base::ComponentID::Parse(id); }

std::string Manifest(const std::string& id, const std::string& version,
                     const std::string& depends_on = "") {
  std::string yaml =
      "schema-version: \"1\"\nid: " + id + "\nversion: " + version + "\nprofiles:\n  - name: all\n";
  if (!depends_on.empty()) {
    yaml += "    dependencies:\n      - id: " + depends_on + "\n        version: \"*\"\n";
  }
  yaml += "    starters:\n      - executable:\n          exe: /bin/true\n";
  return yaml;
}

class ManifestsTest : public ::testing::Test {
 protected:
  void Put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    core::testing::WriteFile(p.string(), content);
  }
  base::Result<LoadedManifests> Load(bool highest_only) {
    return LoadManifests(dir_.path(), highest_only, manifest::GetSystemAttributes("dpkg", "none"));
  }
  core::testing::ScratchDir dir_;
};

TEST_F(ManifestsTest, HighestVersionsOnlyButTheGraphFromEveryVersion) {
  log::LogCapture logs(log::Level::kDebug);
  Put("acme/a-old/manifest.yaml", Manifest("acme", "1.0.0", "base.lib"));
  Put("acme/b-new/manifest.yaml", Manifest("acme", "2.0.0"));
  Put("acme/c-older/manifest.yaml", Manifest("acme", "0.5.0", "other.lib"));
  Put("base/1/manifest.yaml", Manifest("base.lib", "1.0.0"));
  // This is a file beside the version directories, which SubDirs skips, so it is never read as a
  // version.
  Put("acme/stray.yaml", "not a directory: ignored");             // a file beside the versions
  Put("broken/1/manifest.yaml", "schema-version: \"1\"\nid: [");  // logged, skipped
  Put("empty/1/manifest.yaml",
      Manifest("empty", "1.0.0").substr(std::string("schema-version: \"1\"\n").size()));
  fs::create_directories(fs::path(dir_.path()) / "nomanifest/1");

  auto highest = Load(true);
  ASSERT_TRUE(highest) << highest.error().Text();
  std::vector<std::string> got;
  for (const auto& m : highest->manifests) got.push_back(m.ID.str() + "@" + m.Version->String());
  // broken and empty fail to load and nomanifest has no file, so only two remain: acme 2.0.0 at
  // the slot a-old first took, and base.lib.
  EXPECT_EQ(got, (std::vector<std::string>{"acme@2.0.0", "base.lib@1.0.0"}));
  const std::string text = logs.Text();
  EXPECT_NE(text.find("Already loaded a manifest with this id and higher version, skipping"),
            std::string::npos);
  EXPECT_NE(text.find("schemaVersion is empty"), std::string::npos) << text;
  EXPECT_NE(text.find("Could not find manifest file"), std::string::npos);
  EXPECT_NE(text.find("Failed to load plugin manifest"), std::string::npos);
  // The graph: every version in path order; the one sorting last (c-older) wins.
  const auto maps = highest->dependencies.Copy();
  // acme's entry is updated in path order, a-old with base.lib, then b-new with nothing, then
  // c-older with other.lib, so only other.lib remains.
  ASSERT_EQ(maps.dependencies.at(P("acme")).size(), 1u);
  EXPECT_EQ(maps.dependencies.at(P("acme")).front().ID, P("other.lib"));
  EXPECT_FALSE(maps.dependants.contains(P("base.lib")));
  EXPECT_EQ(maps.dependants.at(P("other.lib")), std::vector<base::ComponentID>{P("acme")});

  auto every = Load(false);
  ASSERT_TRUE(every);
  // These are the three acme versions plus base.lib; the broken, schema-less and missing manifests
  // are still skipped.
  EXPECT_EQ(every->manifests.size(), 4u);
}

TEST_F(ManifestsTest, AMissingDirectoryFails) {
  // The top-level directory cannot be opened, which is the one case LoadManifests fails on.
  EXPECT_FALSE(LoadManifests(dir_.Sub("absent"), true, {}));
}

TEST(DependenciesTest, UpdateRebuildsDependantsAndUnusedOnesAreRemoved) {
  PluginsDependencies g;
  manifest::Dependency lib{.ID = P("lib")};
  manifest::Dependency tool{.ID = P("tool")};
  g.UpdateDependencies({lib, tool}, P("app"));
  g.UpdateDependencies({lib}, P("other"));
  EXPECT_EQ(g.Copy().dependants.at(P("lib")),
            (std::vector<base::ComponentID>{P("app"), P("other")}));
  // app's edge to tool goes, and since app was tool's only dependant, tool leaves the dependants
  // map entirely.
  g.UpdateDependencies({lib}, P("app"));  // no longer on tool
  EXPECT_FALSE(g.Copy().dependants.contains(P("tool")));
  g.UpdateDependencies({}, P("lib"));
  g.UpdateDependencies({}, P("tool"));
  // tool is neither desired nor depended upon; lib has dependants; app is desired.
  EXPECT_EQ(g.RemoveUnusedDependencies({P("app")}),
            (std::vector<base::ComponentID>{P("other"), P("tool")}));
  EXPECT_TRUE(g.Copy().dependencies.contains(P("lib")));
  EXPECT_TRUE(g.Copy().dependencies.contains(P("app")));
}

// Updating one component at a time keeps the dependants what a rebuild from all the recorded
// dependencies makes of them, including components that drop or repeat a dependency.
TEST(DependenciesTest, UpdatesKeepTheDependantsOfARebuild) {
  const std::vector<base::ComponentID> ids = {P("a"), P("b"), P("c"), P("d"), P("e")};
  PluginsDependencies g;
  unsigned seed = 7;
  for (int step = 0; step < 200; ++step) {
    // A fixed seed makes the sequence reproducible. Different bit ranges pick the component, a
    // count from 0 to 3, and each dependency, so repeated and self dependencies occur.
    seed = seed * 1103515245 + 12345;
    const base::ComponentID& id = ids[(seed >> 8) % ids.size()];
    std::vector<manifest::Dependency> deps;
    for (size_t n = (seed >> 16) % 4; n > 0; --n) {
      deps.push_back({.ID = ids[(seed >> (n * 3)) % ids.size()]});
    }
    g.UpdateDependencies(deps, id);
    const PluginsDependencies::Maps maps = g.Copy();
    // The rebuild is given only the dependencies map and must derive the same dependants from it.
    const PluginsDependencies rebuilt(PluginsDependencies::Maps{.dependencies = maps.dependencies});
    ASSERT_EQ(maps.dependants, rebuilt.Copy().dependants) << "step " << step;
  }
}

}  // namespace
}  // namespace orvix::pluginsvc
