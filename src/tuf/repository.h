// The agent's access to the signed repository of component manifests and packages.
//
// Every operation builds a fresh client whose metadata lives in memory, seeded with the trusted
// root from the configuration, refreshes all metadata, does its one job and forgets everything:
// nothing about the repository survives between operations, and every byte is verified.
//
//   auto dl = tuf::NewDownloader(ctx, http_client, download_timeout, base_url, root_json);
//   auto bytes = (*dl)->DownloadLatestManifest("acme.plugin", installed_version);
//   if (!bytes && bytes.error().Is(tuf::ErrManifestAlreadyDownloaded())) ...
//
// Repository layout: metadata directly under the base URL, targets under "<base>/targets". A
// manifest is a target named COMPONENTID/VERSION/manifest.yaml; packages are any target.
#ifndef ORVIX_TUF_REPOSITORY_H_
#define ORVIX_TUF_REPOSITORY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/status.h"
#include "http/client.h"
#include "manifest/manifest.h"
#include "semver/semver.h"
#include "tuf/metadata.h"

namespace orvix::tuf {

struct Config {
  std::string TUFBaseURL;  // no trailing slash
  std::string RootJSON;    // the trusted root metadata; never fetched or replaced
};

// One manifest present in the repository.
struct ManifestInfo {
  std::string ComponentID;
  semver::Version Version;
  std::string Target;
};

// "manifest not found" and "manifest already downloaded", recognisable with Error::Is.
const base::Error& ErrManifestNotFound();
const base::Error& ErrManifestAlreadyDownloaded();

// The repository operations; each is a full client build and metadata refresh.
class Repository {
 public:
  // `client` serves metadata and targets and must outlive the repository; `clock` (nullptr: the
  // system clock) judges expiry.
  Repository(base::Context ctx, Config config, http::Client* client,
             const base::Clock* clock = nullptr);

  struct Manifests {
    std::map<std::string, std::vector<ManifestInfo>> all;  // by component, in target order
    std::map<std::string, ManifestInfo> latest;            // the newest of each component
  };
  base::Result<Manifests> ListManifests() const;
  // The verified content of the step's artifact, in memory.
  base::Result<std::string> Download(const manifest::Download& step) const;
  // Writes the verified content of the step's artifact into the open file `fd`; when the
  // content is refused the file is emptied again, and the caller removes it.
  base::Status DownloadToFile(const manifest::Download& step, int fd) const;
  // The artifact's length as the signed metadata records it.
  base::Result<uint64_t> ContentLength(const manifest::Download& step) const;

  const Config& config() const { return config_; }

 private:
  struct Session;
  // A fresh client on the trusted root.
  base::Result<std::unique_ptr<Session>> Open() const;
  // A fresh client, refreshed, with the artifact looked up.
  base::Result<std::unique_ptr<Session>> Lookup(const std::string& artifact) const;
  // The artifact looked up, or "target not found: <name>"; logs either way.
  base::Result<TargetFile> Find(const Session& session, const std::string& artifact) const;

  base::Context ctx_;
  Config config_;
  http::Client* client_;
  const base::Clock* clock_;
};

// What the rest of the agent uses.
class Downloader {
 public:
  virtual ~Downloader() = default;
  // The newest manifest of each component.
  virtual base::Result<std::map<std::string, ManifestInfo>> ListLatestManifests() = 0;
  // The newest manifest's bytes; ErrManifestNotFound() when the component has none, and
  // ErrManifestAlreadyDownloaded() when `installed` is given and not older than the newest.
  virtual base::Result<std::string> DownloadLatestManifest(
      const std::string& component_id, const std::optional<semver::Version>& installed) = 0;
  // The bytes of exactly that version, or ErrManifestNotFound().
  virtual base::Result<std::string> DownloadManifest(const std::string& component_id,
                                                     const semver::Version& version) = 0;
  // Writes the step's package to its target: from the repository when the step names an
  // artifact, else a plain GET of its URL (not checked against the repository). The target must
  // lie below the existing directory `within` (opened as given); below it no component may be a
  // symbolic link and the file is made anew (mode 0660), never written through what was there.
  // A package the repository refuses is removed again.
  virtual base::Status DownloadResource(const manifest::Download& step,
                                        const std::string& within) = 0;
  virtual base::Result<uint64_t> ContentLength(const manifest::Download& step) = 0;
};

// Fails with "missing TUF base URL" or "missing TUF root JSON metadata". `client` serves the
// repository (without an overall time-out) and the direct downloads, which are bounded by
// `download_timeout` and end with `ctx`. It must outlive the downloader.
base::Result<std::unique_ptr<Downloader>> NewDownloader(
    const base::Context& ctx, http::Client* client, base::Duration download_timeout,
    const std::string& base_url, const std::string& root_json, const base::Clock* clock = nullptr);

}  // namespace orvix::tuf

#endif  // ORVIX_TUF_REPOSITORY_H_
