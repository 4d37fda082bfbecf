/*
 * Implements the agent's repository access. Each public Repository operation opens a Session,
 * which is a fresh Updater over an in-memory store seeded with the configured root. It refreshes
 * the metadata, then either lists target names or looks one target up and downloads it.
 * TUFDownloader wraps one Repository, turns its listings into newest-per-component and
 * exact-version manifest downloads, and writes packages into files it creates below a given
 * directory, either verified through the repository or fetched by a plain HTTP GET. NewDownloader
 * checks the base URL and root before building it; no Session outlives the call that opened it.
 */
#include "tuf/repository.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/ids.h"
#include "base/strings.h"
#include "core/beneath.h"
#include "core/fd.h"
#include "core/filepath.h"
#include "log/logger.h"
#include "tuf/store.h"
#include "tuf/updater.h"

namespace orvix::tuf {
namespace {

// First match, unanchored: COMPONENTID/VERSION[...]/manifest.yaml.
const RE2& ManifestPattern() {
  // PartialMatch is unanchored, so the leftmost match counts: "acme.db/1.10.0/manifest.yaml" gives
  // id "acme.db" and text "1.10.0", while "a/b/c/manifest.yaml" gives "a" and "b" with "/c" taken
  // by ".*". "../1.0.0/manifest.yaml" gives id "..", which the id check then rejects.
  static const RE2 re("([^/]+)/([^/]+).*/manifest.yaml");
  return re;
}

// The metadata-shaped object attached to the debug log of a found target; "custom" appears only
// when the target carries one, so a null custom leaves no key at all.
nlohmann::json Describe(const TargetFile& t) {
  nlohmann::json meta{{"length", t.length}, {"hashes", t.hashes}};
  if (!t.custom.is_null()) meta["custom"] = t.custom;
  return meta;
}

// write may accept fewer bytes than asked, so the loop advances by n each round; EINTR is retried
// and any other errno ends it. Empty data returns success without calling write.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// A function-local static, so every call returns the same object for callers to match, not a fresh
// error with equal text.
const base::Error& ErrManifestNotFound() {
  static const base::Error err("manifest not found");
  return err;
}

const base::Error& ErrManifestAlreadyDownloaded() {
  static const base::Error err("manifest already downloaded");
  return err;
}

// One client built for one operation: its metadata lives in memory and dies with it.
struct Repository::Session {
  // The store holds the trusted root text; Open later hands the updater a pointer to it. Because
  // updater is declared after store it is destroyed first, never outliving the store it points
  // into.
  explicit Session(std::string root) : store(std::move(root)) {}
  MemoryStore store;
  std::unique_ptr<Updater> updater;
  std::optional<TargetFile> target;  // the artifact looked up, when found
};

Repository::Repository(base::Context ctx, Config config, http::Client* client,
                       const base::Clock* clock)
    : ctx_(std::move(ctx)), config_(std::move(config)), client_(client), clock_(clock) {}

// The Session is heap-allocated before the updater is created because the updater receives
// &session->store; moving the unique_ptr out afterwards keeps that address valid. Metadata comes
// from the base URL itself, targets from "<base>/targets". A Create failure is returned unwrapped
// here.
base::Result<std::unique_ptr<Repository::Session>> Repository::Open() const {
  auto session = std::make_unique<Session>(config_.RootJSON);
  auto updater = Updater::Create({.metadata_base_url = config_.TUFBaseURL,
                                  .targets_base_url = config_.TUFBaseURL + "/targets",
                                  .client = client_,
                                  .clock = clock_,
                                  .store = &session->store});
  if (!updater) return updater.error();
  session->updater = std::move(updater).value();
  return session;
}

// Every name from the refreshed target list is tried; names not of the manifest shape are skipped
// silently, while a bad component id or an unparsable version is logged and skipped.
base::Result<Repository::Manifests> Repository::ListManifests() const {
  ORVIX_ASSIGN_OR_RETURN(auto session, Open());
  if (auto s = session->updater->Refresh(ctx_); !s) return s.error().Wrap("TUF client update");
  Manifests out;
  for (const std::string& name : session->updater->TargetNames()) {
    std::string id, text;
    if (!RE2::PartialMatch(name, ManifestPattern(), &id, &text)) continue;
    // Component identifiers name directories and units later on: only valid ones are listed.
    if (!base::ComponentID::Valid(id)) {
      log::Logger()
          ->WithField("component_id", id)
          .Warn("Failed to parse component ID from TUF target path");
      continue;
    }
    auto version = semver::Version::Parse(text);
    if (!version) {
      log::Logger()
          ->WithField("version", text)
          .Warn("Failed to parse manifest version from TUF target path");
      continue;
    }
    // info is copied into all first and only moved into latest afterwards, so the entry in all
    // keeps its contents.
    ManifestInfo info{.ComponentID = id, .Version = *version, .Target = name};
    out.all[id].push_back(info);
    auto latest = out.latest.find(id);
    if (latest == out.latest.end()) {
      out.latest.emplace(id, std::move(info));
    } else if (info.Version > latest->second.Version) {
      latest->second = std::move(info);
    }
  }
  return out;
}

// Init failures get the "TUF client init" prefix, refresh failures "TUF client update"; a
// GetTargetInfo error is passed on as is. An artifact that is simply absent leaves target empty,
// which Find and ContentLength then report in their own words.
base::Result<std::unique_ptr<Repository::Session>> Repository::Lookup(
    const std::string& artifact) const {
  auto session = Open();
  if (!session) return session.error().Wrap("TUF client init");
  Updater& updater = *(*session)->updater;
  if (auto s = updater.Refresh(ctx_); !s) return s.error().Wrap("TUF client update");
  ORVIX_ASSIGN_OR_RETURN((*session)->target, updater.GetTargetInfo(ctx_, artifact));
  return session;
}

base::Result<TargetFile> Repository::Find(const Session& session,
                                          const std::string& artifact) const {
  if (!session.target) {
    log::Logger()
        ->WithField("target", artifact)
        .WithField("tufBaseURL", config_.TUFBaseURL)
        .Error("TUF target not found");
    return base::Error("target not found: " + artifact);
  }
  log::Logger()
      ->WithField("target", artifact)
      .WithField("meta", Describe(*session.target))
      .Debug("TUF target found");
  return *session.target;
}

// The session stays alive until the download returns, since the updater doing it lives inside the
// session.
base::Result<std::string> Repository::Download(const manifest::Download& step) const {
  ORVIX_ASSIGN_OR_RETURN(auto session, Lookup(step.Artifact));
  ORVIX_ASSIGN_OR_RETURN(TargetFile target, Find(*session, step.Artifact));
  return session->updater->DownloadTarget(ctx_, target);
}

base::Status Repository::DownloadToFile(const manifest::Download& step, int fd) const {
  ORVIX_ASSIGN_OR_RETURN(auto session, Lookup(step.Artifact));
  ORVIX_ASSIGN_OR_RETURN(TargetFile target, Find(*session, step.Artifact));
  // ftruncate's own result is ignored: the verification error is the one reported.
  if (auto s = session->updater->DownloadTargetTo(ctx_, target, fd); !s) {
    // Nothing of refused content may stay where an installer could pick it up.
    (void)::ftruncate(fd, 0);
    return s;
  }
  return {};
}

// Only metadata is consulted, nothing is downloaded. A step without an artifact looks up the empty
// name, giving "could not find  artifact in TUF" with two spaces.
base::Result<uint64_t> Repository::ContentLength(const manifest::Download& step) const {
  ORVIX_ASSIGN_OR_RETURN(auto session, Lookup(step.Artifact));
  if (!session->target) {
    return base::Error(base::Sprintf("could not find %s artifact in TUF", step.Artifact));
  }
  return session->target->length;
}

namespace {

// ctx_ and client_ serve the plain URL downloads; repo_ is built on the same context and client
// for everything verified.
class TUFDownloader : public Downloader {
 public:
  TUFDownloader(base::Context ctx, http::Client* client, base::Duration download_timeout,
                Config config, const base::Clock* clock)
      : ctx_(ctx),
        client_(client),
        download_timeout_(download_timeout),
        repo_(ctx, std::move(config), client, clock) {}

  base::Result<std::map<std::string, ManifestInfo>> ListLatestManifests() override {
    ORVIX_ASSIGN_OR_RETURN(auto manifests, repo_.ListManifests());
    return std::move(manifests.latest);
  }

  // ErrManifestNotFound when the component has no listed manifest. An installed version equal to
  // or newer than the newest (2.0.0 against 1.10.0) gives ErrManifestAlreadyDownloaded, so nothing
  // is downgraded. Only when installed is absent or strictly older is the manifest fetched, in a
  // second session of its own.
  base::Result<std::string> DownloadLatestManifest(
      const std::string& component_id, const std::optional<semver::Version>& installed) override {
    ORVIX_ASSIGN_OR_RETURN(auto manifests, List());
    auto latest = manifests.latest.find(component_id);
    if (latest == manifests.latest.end()) return ErrManifestNotFound();
    const ManifestInfo& newest = latest->second;
    log::Logger()
        ->WithField("component_id", component_id)
        .WithField("version", newest.Version.String())
        .Debug("Latest version of manifest found in TUF");
    log::Logger()
        ->WithField("manifest_count", static_cast<int64_t>(manifests.latest.size()))
        .Debug("Found manifests in TUF");
    if (installed && !(*installed < newest.Version)) {
      log::Logger()
          ->WithField("component_id", component_id)
          .Info("Latest version of manifest already downloaded, skipping");
      return ErrManifestAlreadyDownloaded();
    }
    return DownloadManifestTarget(newest);
  }

  // Searches every listed version of the component, not only the newest, and downloads the first
  // equal one.
  base::Result<std::string> DownloadManifest(const std::string& component_id,
                                             const semver::Version& version) override {
    ORVIX_ASSIGN_OR_RETURN(auto manifests, List());
    auto entries = manifests.all.find(component_id);
    if (entries != manifests.all.end()) {
      for (const ManifestInfo& info : entries->second) {
        if (info.Version == version) return DownloadManifestTarget(info);
      }
    }
    return ErrManifestNotFound();
  }

  base::Status DownloadResource(const manifest::Download& step,
                                const std::string& within) override {
    if (step.Artifact.empty() && step.URL.empty()) {
      return base::Error(
          base::Sprintf("download step for %s names neither an artifact nor a URL", step.Target));
    }
    // The target was checked as text; it is opened below `within` so that a link planted on the
    // way (by an earlier step, say) cannot send the package elsewhere.
    const std::string root = core::CleanPath(within);
    const std::string target = core::CleanPath(step.Target);
    // With within "/srv/a": "/srv/a/x/p.zip" gives rel "x/p.zip"; "/srv/ab/p.zip" fails the '/'
    // test and "/srv/a" itself fails the length test.
    if (target.size() <= root.size() + 1 || target.compare(0, root.size(), root) != 0 ||
        target[root.size()] != '/') {
      return base::Errorf("open %s: not below %s", step.Target, within);
    }
    const std::string rel = target.substr(root.size() + 1);
    ORVIX_ASSIGN_OR_RETURN(core::UniqueFd root_fd, core::OpenDir(root));
    const std::string parent_rel = core::DirPath(rel);
    // A target directly inside within has parent "." and is passed as an empty path; O_PATH makes
    // the handle usable only as the base of the *at calls below.
    ORVIX_ASSIGN_OR_RETURN(core::UniqueFd parent,
                           core::OpenBeneath(root_fd.get(), parent_rel == "." ? "" : parent_rel,
                                             O_PATH | O_DIRECTORY));
    const std::string name = core::BasePath(rel);
    // A fresh file: never truncating whatever (or whatever link) stood there before.
    if (::unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Error::FromErrno(errno, base::Sprintf("open %s", step.Target));
    }
    // O_EXCL and O_NOFOLLOW fail if something reappears at the name after the unlink, instead of
    // writing through it.
    auto opened =
        core::OpenBeneath(parent.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0660);
    if (!opened) return opened.error().Wrap(base::Sprintf("open %s", step.Target));
    core::UniqueFd fd = std::move(opened).value();
    base::Status result =
        step.Artifact.empty() ? FetchURL(step, fd.get()) : FetchArtifact(step, fd.get());
    // Only a refused repository artifact is unlinked; a failed URL download keeps its (possibly
    // truncated) file for the caller's cleanup.
    if (!result.ok() && !step.Artifact.empty()) ::unlinkat(parent.get(), name.c_str(), 0);
    // Released from UniqueFd and closed here so that a close error can be logged; it never changes
    // the returned result.
    if (::close(fd.Release()) != 0) {
      log::Logger()
          ->WithError(base::Error::FromErrno(errno, "close"))
          .Error(base::Sprintf("Could not close %s file", step.Target));
    }
    return result;
  }

  base::Result<uint64_t> ContentLength(const manifest::Download& step) override {
    return repo_.ContentLength(step);
  }

 private:
  // Logs a listing failure and still hands it back unchanged.
  base::Result<Repository::Manifests> List() {
    auto manifests = repo_.ListManifests();
    if (!manifests) {
      log::Logger()
          ->WithError(manifests.error())
          .Error("There was an error getting the list of manifests from TUF");
    }
    return manifests;
  }

  base::Result<std::string> DownloadManifestTarget(const ManifestInfo& info) {
    log::Logger()
        ->WithField("url", repo_.config().TUFBaseURL + "/" + info.Target)
        .Info("Downloading manifest from TUF");
    auto bytes = repo_.Download({.Artifact = info.Target});
    if (!bytes) {
      log::Logger()
          ->WithError(bytes.error())
          .Error("There was an error downloading the manifest from TUF");
    }
    return bytes;
  }

  // Failures come back prefixed "download <base>/<artifact>"; the duration uses steady_clock, so
  // wall-clock changes do not distort it.
  base::Status FetchArtifact(const manifest::Download& step, int fd) {
    const std::string url = repo_.config().TUFBaseURL + "/" + step.Artifact;
    log::Logger()->WithField("url", url).Debug("Start downloading resource");
    const auto start = std::chrono::steady_clock::now();
    if (auto s = repo_.DownloadToFile(step, fd); !s) {
      return s.error().Wrap(base::Sprintf("download %s", url));
    }
    log::Logger()
        ->WithField("url", url)
        .WithField("duration", std::chrono::steady_clock::now() - start)
        .Info("Download complete");
    return {};
  }

  // A plain web download: bounded by the download time-out, ended by the service's end, and not
  // compared with repository metadata.
  base::Status FetchURL(const manifest::Download& step, int fd) {
    const auto start = std::chrono::steady_clock::now();
    // Redirects are followed and every received chunk goes straight into fd through WriteAll, so
    // the body is never held whole in memory.
    http::Request req{.url = step.URL, .timeout = download_timeout_, .follow_redirects = true};
    req.body_sink = [fd](std::string_view chunk) { return WriteAll(fd, chunk); };
    auto res = client_->Do(ctx_, req);
    if (!res) return res.error().Wrap(base::Sprintf("download %s", step.URL));
    // Any status other than 200 counts as failure, other 2xx codes included.
    if (res->status != 200) {
      // Whatever error page arrived is not the package.
      if (::ftruncate(fd, 0) != 0) {
        return base::Error::FromErrno(errno, base::Sprintf("truncate %s", step.Target));
      }
      return base::Error("resource download HTTP status: " + res->StatusText());
    }
    log::Logger()
        ->WithField("url", step.URL)
        .WithField("duration", std::chrono::steady_clock::now() - start)
        .Info("Download complete");
    return {};
  }

  base::Context ctx_;
  http::Client* client_;
  base::Duration download_timeout_;
  Repository repo_;
};

}  // namespace

base::Result<std::unique_ptr<Downloader>> NewDownloader(
    const base::Context& ctx, http::Client* client, base::Duration download_timeout,
    const std::string& base_url, const std::string& root_json, const base::Clock* clock) {
  if (base_url.empty()) return base::Error("missing TUF base URL");
  if (root_json.empty()) return base::Error("missing TUF root JSON metadata");
  // Everything is fetched over HTTP(S) below this URL; anything else would only fail at the
  // first deployment, long after the start.
  static const RE2 kHTTPURL("(?i)https?://[^/?#\\s]+(/\\S*)?");
  if (!RE2::FullMatch(base_url, kHTTPURL)) {
    return base::Errorf("invalid TUF base URL %q: not an http or https URL", base_url);
  }
  return std::unique_ptr<Downloader>(std::make_unique<TUFDownloader>(
      ctx, client, download_timeout, Config{base_url, root_json}, clock));
}

}  // namespace orvix::tuf
