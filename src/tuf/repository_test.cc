/*
 * Tests the downloader and Repository against a loopback HTTP server that serves a repository
 * RepositoryBuilder writes into a scratch directory. SetUp publishes four manifests (one under a
 * non-version directory) and a 100 KiB package, mounts them under /repo, adds three plain routes
 * for direct downloads, and trusts the builder's first committed root. The tests cover listing and
 * version choice, exact downloads, verified and tampered packages, links below the target
 * directory, plain URL downloads, and refused settings or roots. Some tests change the published
 * files after SetUp, and the downloader sees the changes because every operation refreshes
 * metadata.
 */
#include "tuf/repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "core/test_support.h"
#include "http/test_server.h"
#include "log/capture.h"
#include "tuf/publish.h"

namespace orvix::tuf {
namespace {

using core::testing::ReadFile;
using core::testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The package target every download test uses; its content is 100 * 1024 bytes of 'p'.
constexpr char kPackage[] = "acme.db/2.0.0/package.zip";

// Shorthand for expected versions built from literals.
semver::Version V(const char* text) { return semver::Version::Parse(text).value(); }

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = RepositoryBuilder::Create(base::SystemClock().Now());
    ASSERT_TRUE(b) << b.error().Text();
    repo_.emplace(std::move(b).value());
    repo_->consistent_snapshot = true;
    Add("acme.db/1.2.0/manifest.yaml", "manifest 1.2.0");
    Add("acme.db/1.10.0/manifest.yaml", "manifest 1.10.0");
    // Matches the manifest pattern but its version part does not parse, so listings must drop it.
    Add("acme.db/latest/manifest.yaml", "not a version");
    Add("acme.web/0.1.0/manifest.yaml", "web 0.1.0");
    // Not a manifest: it never appears in listings but can be downloaded by name.
    Add(kPackage, std::string(100 * 1024, 'p'));
    auto written = repo_->Write(Path("repo"));
    ASSERT_TRUE(written) << written.error().Text();

    // Files are served straight from the written directory, so a later Write or an edit there is
    // seen by the next request.
    ASSERT_TRUE(server_->set_mount_point("/repo", Path("repo")));
    server_->Get("/direct/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct bytes", "application/octet-stream");
    });
    server_->Get("/direct/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/direct/ok");
    });
    server_->Get("/direct/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
    });
    server_.Start();
    // root_history()[0] is the serialized version-1 root, passed as the configured trusted root.
    auto dl = NewDownloader(ctx_, client_.get(), std::chrono::seconds(10), BaseURL(),
                            repo_->root_history()[0]);
    ASSERT_TRUE(dl) << dl.error().Text();
    downloader_ = std::move(dl).value();
  }

  void Add(const std::string& name, const std::string& content) {
    repo_->AddTarget(name, TargetSource::FromContent(content));
  }
  std::string BaseURL() const { return server_.URL("/repo"); }
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }

  ScratchDir dir_;
  std::optional<RepositoryBuilder> repo_;
  http::testing::LoopbackServer server_;
  std::unique_ptr<http::Client> client_ = http::NewCurlClient({.proxy = ""});
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<Downloader> downloader_;
};

// Exactly two components remain because "latest" is skipped; 1.10.0 must win over 1.2.0, which
// only version ordering gives.
TEST_F(RepositoryTest, ListsTheNewestVersionOfEachComponentAndSkipsBadVersions) {
  auto latest = downloader_->ListLatestManifests();
  ASSERT_TRUE(latest) << latest.error().Text();
  ASSERT_EQ(latest->size(), 2u);
  EXPECT_EQ(latest->at("acme.db").Version, V("1.10.0")) << "1.10.0 is newer than 1.2.0";
  EXPECT_EQ(latest->at("acme.db").Target, "acme.db/1.10.0/manifest.yaml");
  EXPECT_EQ(latest->at("acme.web").Version, V("0.1.0"));

  // Built directly for its all map, which the Downloader interface does not expose.
  Repository repo(ctx_, {BaseURL(), repo_->root_history()[0]}, client_.get());
  auto all = repo.ListManifests();
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> versions;
  for (const auto& m : all->all.at("acme.db")) versions.push_back(m.Version.String());
  EXPECT_THAT(versions, UnorderedElementsAre("1.2.0", "1.10.0"));
}

TEST_F(RepositoryTest, TargetsWhoseComponentIsNotAnIdAreSkipped) {
  // Each name matches the manifest pattern, but its first part must fail the component id check;
  // ".." must appear in the log field.
  for (const char* name : {"../1.0.0/manifest.yaml", ".hidden/1.0.0/manifest.yaml",
                           "9lives/1.0.0/manifest.yaml", "acme.db./1.0.0/manifest.yaml"}) {
    Add(name, "not a component");
  }
  // Republishes after SetUp; the downloader picks up the new targets on its next refresh.
  ASSERT_TRUE(repo_->Write(Path("repo")));
  log::LogCapture capture;
  auto latest = downloader_->ListLatestManifests();
  ASSERT_TRUE(latest) << latest.error().Text();
  std::vector<std::string> ids;
  for (const auto& [id, _] : *latest) ids.push_back(id);
  EXPECT_THAT(ids, UnorderedElementsAre("acme.db", "acme.web"));
  EXPECT_TRUE(capture.Contains("Failed to parse component ID from TUF target path"))
      << capture.Text();
  EXPECT_TRUE(capture.Contains("component_id=..")) << capture.Text();
}

TEST_F(RepositoryTest, LatestManifestDependsOnTheInstalledVersion) {
  struct Case {
    std::optional<semver::Version> installed;
    std::string want;  // the bytes, or the error
  };
  const Case cases[] = {
      {std::nullopt, "manifest 1.10.0"},
      {V("1.2.0"), "manifest 1.10.0"},
      {V("1.10.0"), "manifest already downloaded"},
      {V("2.0.0"), "manifest already downloaded"},  // no downgrade
  };
  for (const Case& c : cases) {
    auto got = downloader_->DownloadLatestManifest("acme.db", c.installed);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want)
        << (c.installed ? c.installed->String() : "none");
  }
  auto unknown = downloader_->DownloadLatestManifest("acme.none", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrManifestNotFound()));
  // The sentinel must survive as the error itself, not only as its text.
  auto already = downloader_->DownloadLatestManifest("acme.db", V("1.10.0"));
  EXPECT_TRUE(already.error().Is(ErrManifestAlreadyDownloaded()));
}

TEST_F(RepositoryTest, ExactManifestVersion) {
  auto got = downloader_->DownloadManifest("acme.db", V("1.2.0"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "manifest 1.2.0");
  auto missing = downloader_->DownloadManifest("acme.db", V("1.3.0"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrManifestNotFound()));
}

TEST_F(RepositoryTest, PackagesAreVerifiedAndWrittenToTheTarget) {
  const std::string target = Path("pkg.zip");
  auto s = downloader_->DownloadResource({.Target = target, .Artifact = kPackage}, Path(""));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(target), std::string(100 * 1024, 'p'));

  // Comes from the signed metadata alone and must equal the 100 KiB that was published.
  auto length = downloader_->ContentLength({.Artifact = kPackage});
  ASSERT_TRUE(length) << length.error().Text();
  EXPECT_EQ(*length, 100u * 1024);
}

TEST_F(RepositoryTest, TamperedPackageIsRefusedAndItsFileRemoved) {
  // Every stored copy of the package (the plain and the hash-prefixed names) is replaced.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("repo/targets"))) {
    if (entry.is_regular_file() && entry.path().filename().string().ends_with("package.zip")) {
      std::filesystem::remove(entry.path());
      std::ofstream(entry.path()) << std::string(100 * 1024, 'q');
    }
  }
  const std::string target = Path("pkg.zip");
  auto s = downloader_->DownloadResource({.Target = target, .Artifact = kPackage}, Path(""));
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("download " + BaseURL() + "/" + kPackage + ": "));
  // Refused artifacts are unlinked, so no file may be left at the target.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(RepositoryTest, PackagesAreNeverWrittenThroughALink) {
  std::filesystem::create_directories(Path("outside"));
  std::ofstream(Path("outside/victim")) << "victim";
  std::filesystem::create_directories(Path("temp/acme"));
  // sub is a directory link leading outside; pkg.zip is a file link onto a file outside.
  std::filesystem::create_symlink(Path("outside"), Path("temp/acme/sub"));
  std::filesystem::create_symlink(Path("outside/victim"), Path("temp/acme/pkg.zip"));

  // A link on the way is refused.
  auto through = downloader_->DownloadResource(
      {.Target = Path("temp/acme/sub/pkg.zip"), .Artifact = kPackage}, Path("temp/acme"));
  ASSERT_FALSE(through);
  EXPECT_FALSE(std::filesystem::exists(Path("outside/pkg.zip")));
  // A link at the target's name is replaced by a file of its own.
  auto at = downloader_->DownloadResource(
      {.Target = Path("temp/acme/pkg.zip"), .Artifact = kPackage}, Path("temp/acme"));
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_FALSE(std::filesystem::is_symlink(Path("temp/acme/pkg.zip")));
  EXPECT_EQ(ReadFile(Path("temp/acme/pkg.zip")), std::string(100 * 1024, 'p'));
  EXPECT_EQ(ReadFile(Path("outside/victim")), "victim");
  // And a target that is not below the directory named is no download at all.
  auto elsewhere = downloader_->DownloadResource(
      {.Target = Path("outside/pkg.zip"), .Artifact = kPackage}, Path("temp/acme"));
  ASSERT_FALSE(elsewhere);
  EXPECT_THAT(elsewhere.error().Text(), HasSubstr("not below"));
}

TEST_F(RepositoryTest, DirectDownloads) {
  const std::string target = Path("direct.bin");
  for (const char* path : {"/direct/ok", "/direct/moved"}) {
    // The second round, through the 302, also replaces the file the first round left.
    auto s = downloader_->DownloadResource({.Target = target, .URL = server_.URL(path)}, Path(""));
    ASSERT_TRUE(s) << path << ": " << s.error().Text();
    EXPECT_EQ(ReadFile(target), "direct bytes");
  }

  // A 404 leaves the target present but emptied, since URL downloads are not unlinked on failure.
  auto missing = downloader_->DownloadResource(
      {.Target = target, .URL = server_.URL("/direct/missing")}, Path(""));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "resource download HTTP status: 404 Not Found");
  EXPECT_TRUE(std::filesystem::exists(target)) << "the truncated file stays for the cleanup";
  EXPECT_EQ(ReadFile(target), "");

  // Port 9 on loopback is expected to refuse the connection; the transport error must still carry
  // the URL prefix.
  auto closed =
      downloader_->DownloadResource({.Target = target, .URL = "http://127.0.0.1:9/x"}, Path(""));
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Text(), HasSubstr("download http://127.0.0.1:9/x: "));
}

TEST_F(RepositoryTest, StepsThatNameNothingOrAreMissingFail) {
  const std::string target = Path("nothing");
  // Refused before any file is created.
  auto none = downloader_->DownloadResource({.Target = target}, Path(""));
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().Text(), HasSubstr("names neither an artifact nor a URL"));
  EXPECT_FALSE(std::filesystem::exists(target));

  // Fails at Find after the file was created; the error names the artifact.
  auto absent =
      downloader_->DownloadResource({.Target = target, .Artifact = "acme.db/9.9.9/x"}, Path(""));
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().Text(), HasSubstr("target not found: acme.db/9.9.9/x"));

  // A URL-only step has an empty artifact, hence the double space in the expected text.
  auto url_only = downloader_->ContentLength({.URL = server_.URL("/direct/ok")});
  ASSERT_FALSE(url_only);
  EXPECT_EQ(url_only.error().Text(), "could not find  artifact in TUF");
}

TEST_F(RepositoryTest, SettingsAndTrustFailures) {
  EXPECT_EQ(NewDownloader(ctx_, client_.get(), {}, "", "{}").error().Text(),
            "missing TUF base URL");
  EXPECT_EQ(NewDownloader(ctx_, client_.get(), {}, BaseURL(), "").error().Text(),
            "missing TUF root JSON metadata");
  // Each lacks an http or https scheme, or a host the pattern accepts.
  for (const char* url : {"ftp://tuf.example/repo", "tuf.example/repo", "file:///srv/tuf",
                          "https://", "https://tuf example/x"}) {
    auto dl = NewDownloader(ctx_, client_.get(), {}, url, "{}");
    ASSERT_FALSE(dl.has_value()) << url;
    EXPECT_EQ(dl.error().Text(),
              base::Sprintf("invalid TUF base URL %q: not an http or https URL", url));
  }
  // The scheme matches case-insensitively and a port is allowed.
  EXPECT_TRUE(
      NewDownloader(ctx_, client_.get(), {}, "HTTPS://tuf.example:8443/tuf/repository", "{}")
          .has_value());

  // A root from another repository trusts none of this one's keys.
  auto other = RepositoryBuilder::Create(base::SystemClock().Now());
  ASSERT_TRUE(other);
  // The update fails because the signatures do not match the keys this root lists.
  Repository stranger(ctx_, {BaseURL(), other->root_history()[0]}, client_.get());
  auto listed = stranger.ListManifests();
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Text(), HasSubstr("TUF client update: "));

  // Built directly, this skips NewDownloader's URL check; the failure then comes from client
  // creation and carries Lookup's init prefix.
  Repository not_http(ctx_, {"ftp://127.0.0.1/repo", repo_->root_history()[0]}, client_.get());
  auto got = not_http.Download({.Artifact = kPackage});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("TUF client init: "));
}

}  // namespace
}  // namespace orvix::tuf
