/*
 * Drives a metadata refresh over HTTP, then resolves and downloads targets against the resulting
 * trusted set. Refresh builds a new TrustedSet from the stored root, then processes root
 * rotations, timestamp, snapshot and top-level targets in that order, saving newly accepted
 * documents to the store. Only a refresh that completes sets ready_. GetTargetInfo requires ready_
 * and searches delegations depth first, loading each delegated role when the search reaches it.
 * Every download method goes through DownloadTargetToSink, which builds the URL, passes the body
 * through a length guard and a hasher, and then compares the length and digests.
 */
#include "tuf/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/strings.h"

namespace orvix::tuf {
namespace {

std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A target path in a URL keeps "/" and the characters URLs allow in paths.
std::string EscapePath(std::string_view path) { return PercentEncode(path, "-._~!$&'()*+,;=:@/"); }

// No empty, "." or ".." segment: such a path could resolve outside the targets directory.
bool IsSafeTargetPath(std::string_view path) {
  for (std::string_view segment : base::SplitString(path, '/')) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // An interrupted write is retried; a short write loops with the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<Updater>> Updater::Create(UpdaterOptions options) {
  // Only the prefix is checked, so both http and https URLs pass.
  if (!options.metadata_base_url.starts_with("http")) {
    return base::Error(base::Sprintf("invalid base URL %q", options.metadata_base_url));
  }
  options.metadata_base_url = TrimSlash(options.metadata_base_url);
  if (options.targets_base_url.empty()) {
    options.targets_base_url = options.metadata_base_url + "/targets";
  } else if (!options.targets_base_url.starts_with("http")) {
    return base::Error(base::Sprintf("invalid base URL %q", options.targets_base_url));
  }
  options.targets_base_url = TrimSlash(options.targets_base_url);
  if (options.client == nullptr) return base::Error("no HTTP client");
  if (options.store == nullptr) return base::Error("no metadata store");
  if (options.clock == nullptr) options.clock = &base::SystemClock();
  std::unique_ptr<Updater> u(new Updater(std::move(options)));
  // The trusted root must be usable before anything is fetched.
  auto root = u->opts_.store->Load(kRoot);
  if (!root) return root.error().Wrap("load trusted root");
  if (!*root || (*root)->empty()) return base::Error("no trusted root metadata");
  // The set is built here only to prove the stored root usable now; Refresh builds its own.
  auto set = TrustedSet::Create(**root, u->opts_.clock->Now());
  if (!set) return set.error();
  return u;
}

http::Request Updater::NewRequest(std::string url, uint64_t max_body_size) const {
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.max_body_size = max_body_size;
  // Every request follows redirects and uses the configured connect and low-speed limits;
  // max_body_size bounds the body.
  req.follow_redirects = true;
  req.connect_timeout = opts_.limits.connect_timeout;
  req.low_speed_limit = opts_.limits.low_speed_limit;
  req.low_speed_window = opts_.limits.low_speed_window;
  return req;
}

base::Result<std::optional<std::string>> Updater::Fetch(const base::Context& ctx,
                                                        const std::string& name, uint64_t limit,
                                                        bool missing_ok) {
  http::Request req = NewRequest(opts_.metadata_base_url + "/" + name, limit);
  auto res = opts_.client->Do(ctx, req);
  if (!res) return res.error().Wrap("fetch " + name);
  // With missing_ok, both 403 and 404 mean "no such document"; UpdateRoot uses this to end
  // rotation.
  if (missing_ok && (res->status == 404 || res->status == 403)) {
    return std::optional<std::string>();
  }
  if (!res->Ok()) {
    return base::Error(
        base::Sprintf("fetch %s: GET %s: HTTP status %s", name, req.url, res->StatusText()));
  }
  return std::optional<std::string>(std::move(res->body));
}

base::Status Updater::Refresh(const base::Context& ctx) {
  ready_ = false;
  // The old set is dropped first, so a failed refresh leaves no trusted state and ready_ false.
  trusted_.reset();
  ORVIX_ASSIGN_OR_RETURN(auto root, opts_.store->Load(kRoot));
  if (!root) return base::Error("no trusted root metadata");
  ORVIX_ASSIGN_OR_RETURN(TrustedSet set, TrustedSet::Create(*root, opts_.clock->Now()));
  trusted_.emplace(std::move(set));
  // The order matters: each TrustedSet update needs the document accepted in the step before.
  ORVIX_RETURN_IF_ERROR(UpdateRoot(ctx));
  ORVIX_RETURN_IF_ERROR(UpdateTimestamp(ctx));
  ORVIX_RETURN_IF_ERROR(UpdateSnapshot(ctx));
  ORVIX_RETURN_IF_ERROR(UpdateTargets(ctx, {kTargets}));
  ready_ = true;
  return base::OkStatus();
}

base::Status Updater::UpdateRoot(const base::Context& ctx) {
  const Root initial = trusted_->root();
  // At most max_root_rotations newer roots are taken per refresh; the first missing N+1 ends the
  // loop early.
  for (int i = 0; i < opts_.limits.max_root_rotations; ++i) {
    int64_t next = trusted_->root().version + 1;
    std::string name = base::Sprintf("%d.root.json", next);
    ORVIX_ASSIGN_OR_RETURN(auto bytes, Fetch(ctx, name, opts_.limits.root_max_length, true));
    if (!bytes) break;
    ORVIX_RETURN_IF_ERROR_CTX(trusted_->UpdateRoot(*bytes), "update root");
    // Each accepted root is stored at once, so a later failure does not lose the rotation.
    ORVIX_RETURN_IF_ERROR_CTX(opts_.store->Save(kRoot, *bytes), "store root");
  }
  // Expiry is checked only on the final root, so an expired intermediate root does not stop the
  // chain.
  ORVIX_RETURN_IF_ERROR(trusted_->CheckRootExpiry());
  // Fast-forward recovery: after a rotation of the timestamp or snapshot keys the documents
  // they signed earlier no longer bound what versions may come.
  const Root& final_root = trusted_->root();
  // The comparison is made against the root from the start, so a key change spread over several
  // rotations still counts.
  if (!SameRoleKeys(initial, final_root, kTimestamp) ||
      !SameRoleKeys(initial, final_root, kSnapshot)) {
    // The stored copies are removed so that no later session loads them as rollback references.
    ORVIX_RETURN_IF_ERROR(opts_.store->Remove(kTimestamp));
    ORVIX_RETURN_IF_ERROR(opts_.store->Remove(kSnapshot));
  }
  return base::OkStatus();
}

base::Status Updater::UpdateTimestamp(const base::Context& ctx) {
  // An earlier session's timestamp guards against rollback; one that fails to verify now is
  // simply not used.
  if (auto local = opts_.store->Load(kTimestamp); local && *local) {
    (void)trusted_->UpdateTimestamp(**local, /*local=*/true);
  }
  ORVIX_ASSIGN_OR_RETURN(
      auto fetched, Fetch(ctx, MetaName(kTimestamp), opts_.limits.timestamp_max_length, false));
  // Never empty: a missing document is an error here.
  const std::string bytes = std::move(fetched).value_or(std::string());
  ORVIX_RETURN_IF_ERROR_CTX(trusted_->UpdateTimestamp(bytes), "update timestamp");
  // An unchanged version leaves the stored copy as it is.
  if (!trusted_->timestamp_unchanged()) {
    ORVIX_RETURN_IF_ERROR_CTX(opts_.store->Save(kTimestamp, bytes), "store timestamp");
  }
  return base::OkStatus();
}

base::Status Updater::UpdateSnapshot(const base::Context& ctx) {
  if (auto local = opts_.store->Load(kSnapshot); local && *local) {
    (void)trusted_->UpdateSnapshot(**local, /*local=*/true);
    // Still the snapshot the timestamp names.
    if (trusted_->snapshot() != nullptr) return base::OkStatus();
  }
  // UpdateTimestamp succeeded just before, so a trusted timestamp exists here.
  const MetaFile& meta = trusted_->timestamp()->snapshot_meta;
  // With consistent snapshots the version is part of the name: version 12 gives
  // "12.snapshot.json".
  std::string name = trusted_->root().consistent_snapshot
                         ? base::Sprintf("%d.snapshot.json", meta.version)
                         : MetaName(kSnapshot);
  ORVIX_ASSIGN_OR_RETURN(
      auto fetched,
      Fetch(ctx, name, meta.length.value_or(opts_.limits.snapshot_max_length), false));
  // Never empty: a missing document is an error here.
  const std::string bytes = std::move(fetched).value_or(std::string());
  ORVIX_RETURN_IF_ERROR_CTX(trusted_->UpdateSnapshot(bytes), "update snapshot");
  ORVIX_RETURN_IF_ERROR_CTX(opts_.store->Save(kSnapshot, bytes), "store snapshot");
  return base::OkStatus();
}

base::Status Updater::UpdateTargets(const base::Context& ctx, const RolePath& path) {
  const std::string& role = path.back();
  auto ctx_text = "update " + role;
  const Snapshot* snap = trusted_->snapshot();
  // Refresh calls this only after UpdateSnapshot has succeeded, and GetTargetInfo only after
  // ready_ is set.
  auto it = snap->meta.find(MetaName(role));
  if (it == snap->meta.end()) {
    return base::Error(base::Sprintf("%s: %s not listed in snapshot", ctx_text, role));
  }
  // A stored copy still matching what the snapshot records needs no fetch; one that does not
  // (or is verified through another delegation path) is fetched again.
  if (auto local = opts_.store->Load(role);
      local && *local && trusted_->UpdateDelegatedTargets(**local, path)) {
    return base::OkStatus();
  }
  const MetaFile& meta = it->second;
  // Role names are escaped as DirectoryStore escapes them: role "a/b" with version 3 is fetched as
  // "a%2Fb.json", or as "3.a%2Fb.json" under consistent snapshots.
  std::string file = EscapeRoleName(role) + ".json";
  if (trusted_->root().consistent_snapshot) file = base::Sprintf("%d.%s", meta.version, file);
  ORVIX_ASSIGN_OR_RETURN(
      auto fetched, Fetch(ctx, file, meta.length.value_or(opts_.limits.targets_max_length), false));
  // Never empty: a missing document is an error here.
  const std::string bytes = std::move(fetched).value_or(std::string());
  ORVIX_RETURN_IF_ERROR_CTX(trusted_->UpdateDelegatedTargets(bytes, path), ctx_text);
  // The store key is the bare role, so the copy loaded on the next pass is the last one saved for
  // that role, whichever path it came through.
  ORVIX_RETURN_IF_ERROR_CTX(opts_.store->Save(role, bytes), "store " + role);
  return base::OkStatus();
}

std::vector<std::string> Updater::TargetNames() const {
  std::vector<std::string> names;
  // Before a complete refresh the list is empty.
  if (!ready_) return names;
  if (const Targets* t = trusted_->targets({kTargets})) {
    for (const auto& [name, _] : t->targets) names.push_back(name);
  }
  return names;
}

base::Result<std::optional<TargetFile>> Updater::GetTargetInfo(const base::Context& ctx,
                                                               std::string_view name) {
  if (!ready_) return base::Error("metadata not refreshed");
  std::string target(name);
  // Delegation paths; the back is visited next.
  std::vector<RolePath> stack = {{kTargets}};
  std::set<std::string> visited;
  int delegations = 0;
  while (!stack.empty()) {
    RolePath path = std::move(stack.back());
    stack.pop_back();
    const std::string& role = path.back();
    // A role already searched is skipped even when reached by another path; the first path taken
    // wins.
    if (visited.contains(role)) continue;
    if (path.size() > 1) {
      // Each delegated role visited counts, the top-level role does not; past the limit the search
      // ends with no result.
      if (++delegations > opts_.limits.max_delegations) break;
      // Delegated roles are loaded only when the search reaches them, and any load failure ends
      // the search with that error.
      if (trusted_->targets(path) == nullptr) ORVIX_RETURN_IF_ERROR(UpdateTargets(ctx, path));
    }
    visited.insert(role);
    const Targets* t = trusted_->targets(path);
    // The first role in search order that lists the target decides the answer.
    if (auto it = t->targets.find(target); it != t->targets.end()) return {it->second};
    if (!t->delegations) continue;
    std::vector<RolePath> children;
    for (const auto& d : t->delegations->roles) {
      // Only delegations whose path patterns match the target are followed.
      if (!d.IsDelegatedPath(target)) continue;
      children.push_back(path);
      children.back().push_back(d.name);
      // Matching delegations listed before the terminating one stay in children, so they and the
      // terminating role are still searched.
      if (d.terminating) {
        // Nothing after a matching terminating delegation is consulted.
        stack.clear();
        break;
      }
    }
    // Pushed in reverse so the first listed delegation is popped next, giving earlier delegations
    // priority.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return std::optional<TargetFile>();
}

base::Result<std::string> Updater::TargetURL(const TargetFile& target) const {
  if (!IsSafeTargetPath(target.name)) {
    return base::Error(base::Sprintf("invalid target path %q", target.name));
  }
  std::string path = target.name;
  // Under consistent snapshots the digest prefixes the file name: "dir/app.tar" with digest "ab12"
  // becomes "dir/ab12.app.tar".
  if (trusted_ && trusted_->root().consistent_snapshot && !target.hashes.empty()) {
    auto h = target.hashes.find("sha256");
    // sha256 is preferred; otherwise the entry begin() gives is used.
    if (h == target.hashes.end()) h = target.hashes.begin();
    // Digests are compared as hexadecimal text, so anything else could never verify.
    if (h->second.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return base::Error(base::Sprintf("%s digest is not hexadecimal", h->first));
    }
    auto slash = path.rfind('/');
    path = slash == std::string::npos
               ? h->second + "." + path
               : path.substr(0, slash + 1) + h->second + "." + path.substr(slash + 1);
  }
  // EscapePath keeps "/", so directory separators stay in the URL.
  return opts_.targets_base_url + "/" + EscapePath(path);
}

base::Status Updater::DownloadTargetToSink(
    const base::Context& ctx, const TargetFile& target,
    const std::function<base::Status(std::string_view)>& sink) {
  auto fail = [&](const base::Error& e) {
    return e.Wrap("download target " + base::Quote(target.name));
  };
  auto url = TargetURL(target);
  if (!url) return fail(url.error());
  // The hasher is built from the target's recorded algorithms; one it cannot build fails before
  // any request.
  auto for_target = Hasher::For(target.hashes);
  if (!for_target) return fail(for_target.error());
  // Hashed in the write callback, as each piece arrives: a digest runs at more than a GB/s,
  // cheaper than handing pieces to another thread.
  Hasher hasher = std::move(for_target).value();
  uint64_t received = 0;
  // Zero would mean "no limit" to the client; the sink below refuses any byte then.
  http::Request req = NewRequest(std::move(url).value(), target.length);
  req.body_sink = [&](std::string_view chunk) -> base::Status {
    received += chunk.size();
    // The running total stops the transfer once it passes the expected length, before the chunk
    // reaches the sink or the hasher.
    if (received > target.length) {
      return base::Error(base::Sprintf("more than the expected %d bytes", target.length));
    }
    hasher.Update(chunk);
    return sink(chunk);
  };
  auto res = opts_.client->Do(ctx, req);
  if (!res) return fail(res.error());
  if (!res->Ok()) {
    return fail(base::Error(base::Sprintf("GET %s: HTTP status %s", req.url, res->StatusText())));
  }
  // A short body never trips the guard above, so equality is checked once the transfer ends.
  if (received != target.length) {
    return fail(base::Error(
        base::Sprintf("length mismatch: expected %d bytes, got %d", target.length, received)));
  }
  // The digests are compared only after the whole body has been received, so the sink has already
  // seen every byte by then.
  if (auto s = CompareHashes(hasher.Finish(), target.hashes); !s) return fail(s.error());
  return base::OkStatus();
}

base::Result<std::string> Updater::DownloadTarget(const base::Context& ctx,
                                                  const TargetFile& target) {
  std::string data;
  ORVIX_RETURN_IF_ERROR(DownloadTargetToSink(ctx, target, [&](std::string_view chunk) {
    data.append(chunk);
    return base::OkStatus();
  }));
  return data;
}

base::Status Updater::DownloadTargetTo(const base::Context& ctx, const TargetFile& target, int fd) {
  // The starting offset lets a failure roll the file back; if lseek fails, for example on a pipe,
  // nothing is undone.
  off_t start = ::lseek(fd, 0, SEEK_CUR);
  auto s = DownloadTargetToSink(ctx, target,
                                [&](std::string_view chunk) { return WriteAll(fd, chunk); });
  if (!s && start >= 0) {
    // Leave nothing of refused content behind.
    (void)::ftruncate(fd, start);
    (void)::lseek(fd, start, SEEK_SET);
  }
  return s;
}

base::Status Updater::DownloadTargetToFile(const base::Context& ctx, const TargetFile& target,
                                           const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Error::FromErrno(errno, "open " + path);
  auto s = DownloadTargetTo(ctx, target, fd);
  // A close error replaces only a success, so the first failure is the one reported.
  if (::close(fd) != 0 && s) s = base::Error::FromErrno(errno, "close " + path);
  // After any failure the file opened and truncated above is removed.
  if (!s) ::unlink(path.c_str());
  return s;
}

}  // namespace orvix::tuf
