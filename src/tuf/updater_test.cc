/*
 * Exercises the repository client end to end: a RepositoryBuilder signs a repository, Publish
 * writes it into a scratch directory, a loopback HTTP server serves that directory, and Updaters
 * built over a real curl client refresh and download from it. UpdaterTest owns the shared state: a
 * fake clock that drives expiry, a MemoryStore seeded with the first root, the server and the
 * client. Most tests edit the builder, publish, then refresh one or more fresh updaters that share
 * the store across "sessions". Handlers registered on RepoServer replace single paths to inject
 * redirects, stalls, errors or altered bytes, and its per-path request counters let tests assert
 * which files were fetched.
 */
#include "tuf/updater.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/files.h"
#include "core/test_support.h"
#include "http/test_server.h"
#include "tuf/publish.h"

namespace orvix::tuf {
namespace {

using core::testing::ReadFile;
using core::testing::ScratchDir;
using nlohmann::json;
using ::testing::HasSubstr;

// Serves a repository directory; single paths can be answered by a handler instead.
class RepoServer {
 public:
  // One catch-all GET route serves every request; the regex capture is the path without its
  // leading "/", and that exact string keys both the handler map and the request counters, so
  // "cdn/timestamp.json" is counted apart from "timestamp.json". The route is registered before
  // Start so no request can arrive unrouted.
  explicit RepoServer(std::string dir) : dir_(std::move(dir)) {
    server_->Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.matches[1];
      std::function<void(httplib::Response&)> handler;
      {
        // The counter is bumped before the handler lookup, so requests answered by a handler are
        // counted too. The handler is copied out under the lock and run after it is released, so a
        // handler that blocks for a long time does not stop Handle or Requests on the test thread.
        std::lock_guard lock(mu_);
        ++requests_[path];
        if (auto it = handlers_.find(path); it != handlers_.end()) handler = it->second;
      }
      // A registered handler replaces the file lookup entirely; the file on disk is not read for
      // that path.
      if (handler) return handler(res);
      std::string file = dir_ + "/" + path;
      // Any path containing ".." is answered 404 without touching the disk, as are missing files
      // and directories. A 404 for the next "N.root.json" is how root rotation stops in these
      // tests.
      if (path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file)) {
        res.status = 404;
        return;
      }
      res.set_content(ReadFile(file), "application/octet-stream");
    });
    server_.Start();
  }
  // Passing nullptr stores an empty std::function, which the route's `if (handler)` treats as
  // absent, so the path falls back to the file on disk again.
  void Handle(const std::string& path, std::function<void(httplib::Response&)> h) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(h);
  }
  // operator[] inserts a zero count for a path never requested, so asking about an unseen file
  // returns 0 rather than failing.
  int Requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return requests_[path];
  }
  std::string URL() const { return server_.URL(""); }

 private:
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::function<void(httplib::Response&)>> handlers_;
  std::map<std::string, int> requests_;
  // Declared last so it is destroyed first, before the mutex and maps its route reads.
  http::testing::LoopbackServer server_;
};

// Member order matters: dir_ is built before server_, which is given its path, and released_ is
// declared before server_ so it still exists while the server shuts down and its stalled handlers
// poll it.
class UpdaterTest : public ::testing::Test {
 protected:
  // The store starts with root_history()[0], the first root, so every refresh must walk through
  // any roots the builder commits later. Tests that need other keys or settings replace repo_ and
  // store_ together.
  void SetUp() override {
    auto b = RepositoryBuilder::Create(clock_.Now());
    ASSERT_TRUE(b) << b.error().Text();
    repo_.emplace(std::move(b).value());
    store_.emplace(repo_->root_history()[0]);
  }

  // An ASSERT inside a void helper returns only from the helper; the calling test goes on after
  // recording the failure.
  void Publish() {
    auto s = repo_->Write(dir_.path());
    ASSERT_TRUE(s) << s.error().Text();
  }

  // By default the updater uses the fixture's store_, so successive updaters see what earlier ones
  // saved; the fake clock makes expiry follow clock_. On failure it records a non-fatal failure
  // and returns nullptr, which callers dereference directly.
  std::unique_ptr<Updater> NewUpdater(MetadataStore* store = nullptr, Limits limits = {}) {
    auto u = Updater::Create({.metadata_base_url = server_.URL(),
                              .targets_base_url = server_.URL() + "/targets",
                              .client = client_.get(),
                              .clock = &clock_,
                              .store = store ? store : &*store_,
                              .limits = limits});
    EXPECT_TRUE(u) << u.error().Text();
    return u ? std::move(u).value() : nullptr;
  }

  // A new updater per call: each call is a fresh session that shares only the store with earlier
  // ones.
  base::Status Refresh() { return NewUpdater()->Refresh(ctx_); }

  // Changes the signed part of a served metadata file and signs it again with `role`'s keys.
  void Tamper(const std::string& file, const std::string& role, std::function<void(json&)> edit) {
    // The edited part is signed again with the role's own keys, so signatures stay valid and only
    // the client's version, hash, length and delegation checks can notice the change. The file's
    // bytes change, so a hash of it recorded elsewhere no longer matches.
    json env = json::parse(ReadFile(dir_.Sub(file)));
    edit(env["signed"]);
    auto bytes = repo_->Sign(role, env["signed"]);
    ASSERT_TRUE(bytes);
    core::testing::WriteFile(dir_.Sub(file), *bytes);
  }

  // Adds to a served metadata file a copy of its first signature that names another key ID.
  void AddTwinSignature(const std::string& file, const std::string& keyid) {
    // The signed part is left untouched, so the copied signature is still a valid signature by the
    // same key material, now claimed under a second key ID.
    json env = json::parse(ReadFile(dir_.Sub(file)));
    json twin = env["signatures"][0];
    twin["keyid"] = keyid;
    env["signatures"].push_back(twin);
    core::testing::WriteFile(dir_.Sub(file), SerializeMetadata(env));
  }

  // Looks a target up after a fresh refresh and downloads it into a scratch file, which must
  // stay empty on failure.
  base::Result<std::string> Fetch(Updater& u, const std::string& name) {
    auto info = u.GetTargetInfo(ctx_, name);
    if (!info) return info.error();
    if (!*info) return base::Error("not found");
    std::string path = dir_.Sub("out.bin");
    // O_TRUNC makes the scratch file start empty, so the size read back after a failed download
    // shows whether DownloadTargetTo truncated refused bytes away.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    auto s = u.DownloadTargetTo(ctx_, **info, fd);
    // The size is taken before the descriptor is closed, because it is the descriptor the updater
    // wrote through.
    struct stat st;
    ::fstat(fd, &st);
    ::close(fd);
    if (!s) {
      EXPECT_EQ(st.st_size, 0) << "refused content was left in the file";
      return s.error();
    }
    return ReadFile(path);
  }

  // Ends the handlers that hold their connection open, so that the server can stop.
  ~UpdaterTest() override { released_ = true; }

  base::FakeClock clock_;
  // Built on the fake clock, so deadlines in the context follow clock_ too.
  base::Context ctx_ = base::Context::Background(clock_);
  ScratchDir dir_;
  // Set only in the destructor; stalled content providers keep their connection open until they
  // read true here.
  std::atomic<bool> released_ = false;
  RepoServer server_{dir_.path()};
  std::unique_ptr<http::Client> client_ = http::NewCurlClient({.proxy = ""});
  // Optional so tests can emplace a different builder or a fresh store; emplacing store_ with the
  // first root starts a client that remembers nothing of earlier sessions.
  std::optional<RepositoryBuilder> repo_;
  std::optional<MemoryStore> store_;
};

// --- happy paths ---

struct LayoutCase {
  // The key type used for every role and whether the root sets consistent_snapshot.
  KeyType type;
  bool consistent;
};

class LayoutTest : public UpdaterTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutTest, RefreshesAndDownloads) {
  // A builder with the parameter's key type has different keys, so the store is re-seeded with
  // that builder's own first root.
  auto b = RepositoryBuilder::Create(clock_.Now(), GetParam().type);
  ASSERT_TRUE(b);
  repo_.emplace(std::move(b).value());
  store_.emplace(repo_->root_history()[0]);
  // The flags are set before CommitRoot so they land in root version 2; the client starts from
  // version 1 and must rotate to learn the layout.
  repo_->consistent_snapshot = GetParam().consistent;
  repo_->snapshot_meta_hashes = true;
  ASSERT_TRUE(repo_->CommitRoot());
  repo_->AddTarget("comp/1.0.0/manifest.yaml", TargetSource::FromContent("name: comp\n"));
  // A 100000-byte file read from disk checks FromFile and a download that arrives in many pieces
  // through the fd path.
  core::testing::WriteFile(dir_.Sub("pkg.src"), std::string(100000, 'p'));
  repo_->AddTarget("comp/1.0.0/pkg.tar.gz", TargetSource::FromFile(dir_.Sub("pkg.src")));
  Publish();
  auto u = NewUpdater();
  auto s = u->Refresh(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(u->TargetNames(),
            (std::vector<std::string>{"comp/1.0.0/manifest.yaml", "comp/1.0.0/pkg.tar.gz"}));
  auto info = u->GetTargetInfo(ctx_, "comp/1.0.0/manifest.yaml");
  ASSERT_TRUE(info && *info);
  // "name: comp\n" is n-a-m-e-:-space-c-o-m-p-newline, 11 bytes.
  EXPECT_EQ((*info)->length, 11u);
  auto data = u->DownloadTarget(ctx_, **info);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, "name: comp\n");
  auto pkg = Fetch(*u, "comp/1.0.0/pkg.tar.gz");
  ASSERT_TRUE(pkg) << pkg.error().Text();
  EXPECT_EQ(pkg->size(), 100000u);
  // An unlisted name is a successful lookup that returns nullopt, not an error.
  auto none = u->GetTargetInfo(ctx_, "comp/2.0.0/manifest.yaml");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With consistent snapshots the versioned names 1.snapshot.json and 1.targets.json are fetched
  // once each and the plain snapshot.json never; the target URL puts the sha256 digest before the
  // basename inside the target's directory.
  if (GetParam().consistent) {
    EXPECT_EQ(server_.Requests("1.snapshot.json"), 1);
    EXPECT_EQ(server_.Requests("1.targets.json"), 1);
    EXPECT_EQ(server_.Requests("snapshot.json"), 0);
    EXPECT_THAT(
        u->TargetURL(**info).value(),
        HasSubstr("/targets/comp/1.0.0/" + (*info)->hashes.at("sha256") + ".manifest.yaml"));
  } else {
    EXPECT_EQ(server_.Requests("snapshot.json"), 1);
    EXPECT_EQ(u->TargetURL(**info).value(), server_.URL() + "/targets/comp/1.0.0/manifest.yaml");
  }
  // The new root was taken and kept in the store.
  EXPECT_EQ(**store_.value().Load("root"), repo_->root_history()[1]);
}

// Four cases cover each key type and both layouts, not every pairing.
INSTANTIATE_TEST_SUITE_P(All, LayoutTest,
                         ::testing::Values(LayoutCase{KeyType::kEd25519, false},
                                           LayoutCase{KeyType::kEd25519, true},
                                           LayoutCase{KeyType::kRsa, false},
                                           LayoutCase{KeyType::kEcdsa, true}));

// Three commits each replace the root key, giving roots 1 to 4. The client walks 2, 3 and 4;
// 5.root.json is requested once, is missing, and ends the walk, leaving version 4
// (root_history()[3]) in the store.
TEST_F(UpdaterTest, RotatesOverSeveralRoots) {
  for (int i = 0; i < 3; ++i) {
    auto k = PrivateKey::Generate();
    ASSERT_TRUE(k);
    repo_->role("root").keys = {*k};
    ASSERT_TRUE(repo_->CommitRoot());
  }
  Publish();
  auto s = Refresh();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(server_.Requests("4.root.json"), 1);
  EXPECT_EQ(server_.Requests("5.root.json"), 1);
  EXPECT_EQ(**store_->Load("root"), repo_->root_history()[3]);
}

// Roots 1 to 3 exist; with a limit of one rotation only 2.root.json is taken, 3.root.json is never
// asked for, and the refresh still succeeds with version 2 trusted.
TEST_F(UpdaterTest, RootRotationLimit) {
  ASSERT_TRUE(repo_->CommitRoot());
  ASSERT_TRUE(repo_->CommitRoot());
  Publish();
  Limits limits;
  limits.max_root_rotations = 1;
  auto s = NewUpdater(nullptr, limits)->Refresh(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(server_.Requests("3.root.json"), 0);
  EXPECT_EQ(**store_->Load("root"), repo_->root_history()[1]);
}

// Sessions share store_, so the version 1000 accepted in the second refresh becomes the floor the
// third refresh is judged against.
TEST_F(UpdaterTest, FastForwardRecoveryAfterTimestampKeyRotation) {
  Publish();
  ASSERT_TRUE(Refresh());
  // A compromised timestamp key pushed version 1000.
  repo_->role("timestamp").version = 1000;
  Publish();
  ASSERT_TRUE(Refresh());
  // Without new keys, going back is a rollback.
  repo_->role("timestamp").version = 2;
  Publish();
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("timestamp rollback: version 2 is lower than the "
                                          "trusted version 1000"));
  // Rotating the timestamp key in a new root lets the client start over.
  auto k = PrivateKey::Generate();
  ASSERT_TRUE(k);
  repo_->role("timestamp").keys = {*k};
  // The new root changes only the timestamp role's keys; the next refresh rotates to it and then
  // accepts timestamp version 2 despite the stored 1000.
  ASSERT_TRUE(repo_->CommitRoot());
  Publish();
  s = Refresh();
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_F(UpdaterTest, DirectoryStoreKeepsStateAndRoot) {
  ScratchDir state;
  core::testing::WriteFile(state.Sub("root.json"), repo_->root_history()[0]);
  DelegationSetup d{.name = "team-a", .paths = std::vector<std::string>{"a/*"}};
  ASSERT_TRUE(repo_->AddDelegation(d));
  repo_->AddTarget("a/x", TargetSource::FromContent("x"), "team-a");
  ASSERT_TRUE(repo_->CommitRoot());
  Publish();
  DirectoryStore store(state.path());
  auto u = NewUpdater(&store);
  ASSERT_TRUE(u->Refresh(ctx_));
  auto info = u->GetTargetInfo(ctx_, "a/x");
  ASSERT_TRUE(info && *info) << (info ? "not found" : info.error().Text());
  EXPECT_EQ(ReadFile(state.Sub("root.json")), repo_->root_history()[1]);
  for (const char* f : {"timestamp.json", "snapshot.json", "targets.json", "team-a.json"}) {
    EXPECT_TRUE(std::filesystem::exists(state.Sub(f))) << f;
  }
  // The stored timestamp protects the next session against rollback.
  repo_->role("timestamp").version = 5;
  Publish();
  ASSERT_TRUE(NewUpdater(&store)->Refresh(ctx_));
  repo_->role("timestamp").version = 4;
  Publish();
  EXPECT_FALSE(NewUpdater(&store)->Refresh(ctx_));
}

// SaveKeys writes every role's keys, here five entries, one of them the delegated "team/a", and
// LoadKeys reads them back with the same key IDs.
TEST_F(UpdaterTest, RepositoryFromSavedKeys) {
  // A repository rebuilt from saved keys and a fixed root expiry has the same root.
  ScratchDir keys;
  DelegationSetup d{.name = "team/a", .paths = std::vector<std::string>{"a/*"}};
  ASSERT_TRUE(repo_->AddDelegation(d));
  ASSERT_TRUE(repo_->SaveKeys(keys.path()));
  auto loaded = RepositoryBuilder::LoadKeys(keys.path());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->size(), 5u);
  ASSERT_EQ(loaded->at("team/a").size(), 1u);
  EXPECT_EQ(loaded->at("team/a")[0].keyid(), repo_->role("team/a").keys[0].keyid());
  BuilderOptions opts{.keys = *loaded, .expires = {{"root", repo_->role("root").expires}}};
  // Created five hours later with the same keys and the root's expiry pinned, the rebuilt builder
  // yields byte-identical first root, so the original store's root still verifies the rebuilt
  // repository written over dir_.
  auto again = RepositoryBuilder::Create(clock_.Now() + std::chrono::hours(5), opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->root_history()[0], repo_->root_history()[0]);
  ASSERT_TRUE(again->Write(dir_.path()));
  EXPECT_TRUE(Refresh());
}

TEST_F(UpdaterTest, PublishDirectoryAgainIsFollowed) {
  ScratchDir in, keys;
  std::filesystem::create_directories(in.Sub("comp/1.0.0"));
  core::testing::WriteFile(in.Sub("comp/1.0.0/manifest.yaml"), "v1");
  core::testing::WriteFile(in.Sub("readme.txt"), "hello");
  // keys_dir does not exist yet on the first run; the second run reuses the keys it left there.
  PublishOptions opts{.input_dir = in.path(),
                      .output_dir = dir_.path(),
                      .keys_dir = keys.Sub("k"),
                      .now = clock_.Now()};
  auto s = PublishDirectory(opts);
  ASSERT_TRUE(s) << s.error().Text();
  std::string root = ReadFile(dir_.Sub("root.json"));
  // The store is seeded from the versioned 1.root.json; root.json is kept to check below that a
  // republish leaves the current root unchanged.
  store_.emplace(ReadFile(dir_.Sub("1.root.json")));
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  EXPECT_EQ(u->TargetNames(), (std::vector<std::string>{"comp/1.0.0/manifest.yaml", "readme.txt"}));

  // Changed input an hour later: root.json stays the same, the new snapshot is written under its
  // versioned name, and a new session following the stored state downloads the changed content
  // "v2".
  core::testing::WriteFile(in.Sub("comp/1.0.0/manifest.yaml"), "v2");
  clock_.Advance(std::chrono::hours(1));
  opts.now = clock_.Now();
  s = PublishDirectory(opts);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dir_.Sub("root.json")), root);
  EXPECT_TRUE(std::filesystem::exists(dir_.Sub("2.snapshot.json")));
  u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));  // the store keeps the first session's timestamp
  auto got = Fetch(*u, "comp/1.0.0/manifest.yaml");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "v2");

  // Other keys cannot continue the repository.
  ScratchDir other;
  // A fresh, empty keys directory yields new keys, which the existing root in the output directory
  // does not list, so publishing is refused.
  opts.keys_dir = other.Sub("k");
  s = PublishDirectory(opts);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("keys are not the ones the root in"));
}

// Both sessions see the same timestamp; the second reuses stored snapshot, targets and team files
// because they are still the ones named, so only timestamp.json is fetched twice.
TEST_F(UpdaterTest, TrustedMetadataIsNotFetchedAgain) {
  DelegationSetup d{.name = "team", .paths = std::vector<std::string>{"t/*"}};
  ASSERT_TRUE(repo_->AddDelegation(d));
  repo_->AddTarget("t/x", TargetSource::FromContent("x"), "team");
  Publish();
  for (int session = 0; session < 2; ++session) {
    auto u = NewUpdater();
    auto s = u->Refresh(ctx_);
    ASSERT_TRUE(s) << s.error().Text();
    auto info = u->GetTargetInfo(ctx_, "t/x");
    ASSERT_TRUE(info && *info) << (info ? "not found" : info.error().Text());
  }
  EXPECT_EQ(server_.Requests("timestamp.json"), 2);
  for (const char* file : {"snapshot.json", "targets.json", "team.json"}) {
    EXPECT_EQ(server_.Requests(file), 1) << file << " was fetched again";
  }

  // Stored copies that no longer match what the newer documents record are fetched again: a
  // snapshot whose bytes differ from the hash in the timestamp, a targets file whose version is
  // not the one in the snapshot.
  ASSERT_TRUE(store_->Save("snapshot", **store_->Load("snapshot") + " "));
  repo_->role("timestamp").version = 2;
  repo_->role("snapshot").version = 2;
  repo_->role("team").version = 2;
  Publish();
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  ASSERT_TRUE(u->GetTargetInfo(ctx_, "t/x"));
  EXPECT_EQ(server_.Requests("snapshot.json"), 2);
  EXPECT_EQ(server_.Requests("targets.json"), 1);
  EXPECT_EQ(server_.Requests("team.json"), 2);
}

// A second copy of the repository under dir_/cdn is served at "/cdn/...". Three paths redirect
// there with 301 or 307 and a relative Location; the counters on the cdn paths show the redirected
// copies were the ones fetched.
TEST_F(UpdaterTest, RedirectsAreFollowed) {
  repo_->AddTarget("dir/pkg", TargetSource::FromContent("moved content"));
  Publish();
  ASSERT_TRUE(repo_->Write(dir_.Sub("cdn")));
  for (const std::string path : {"timestamp.json", "snapshot.json", "targets/dir/pkg"}) {
    server_.Handle(path, [path](httplib::Response& res) {
      res.status = path == "timestamp.json" ? 301 : 307;
      res.set_header("Location", "/cdn/" + path);
    });
  }
  auto u = NewUpdater();
  auto s = u->Refresh(ctx_);
  ASSERT_TRUE(s) << s.error().Text();
  auto got = Fetch(*u, "dir/pkg");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "moved content");
  EXPECT_EQ(server_.Requests("cdn/timestamp.json"), 1);
  EXPECT_EQ(server_.Requests("cdn/targets/dir/pkg"), 1);
}

TEST_F(UpdaterTest, TargetPathsWithDotSegmentsAreRefused) {
  // The publisher writes it where it points: beside the metadata, outside targets/.
  repo_->AddTarget("a/../../escape.txt", TargetSource::FromContent("outside"));
  Publish();
  // Refusal happens when the URL is built: the server never sees a request for escape.txt.
  ASSERT_TRUE(std::filesystem::exists(dir_.Sub("escape.txt")));
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  auto got = Fetch(*u, "a/../../escape.txt");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("invalid target path \"a/../../escape.txt\""));
  EXPECT_EQ(server_.Requests("escape.txt"), 0);
  // Each name fails the segment check: ".." and "../x" have a ".." segment, "a/./b" and "." a "."
  // segment, "a//b" an empty middle one, "/abs" an empty first one, "dir/" an empty last one, and
  // "" is one empty segment.
  for (const char* name : {"..", "../x", "a/./b", "a//b", "/abs", "dir/", ".", ""}) {
    TargetFile t{.name = name, .length = 1, .hashes = {{"sha256", core::Sha256Hex("x")}}};
    auto s = u->DownloadTarget(ctx_, t);
    ASSERT_FALSE(s) << name;
    EXPECT_THAT(s.error().Text(), HasSubstr("invalid target path")) << name;
  }
}

// With consistent snapshots the sha256 digest becomes part of the target's file name, so a digest
// holding "/" and ".." would change the URL path; the digest is refused unless hexadecimal.
TEST_F(UpdaterTest, TargetDigestsInFileNamesMustBeHexadecimal) {
  repo_->consistent_snapshot = true;
  ASSERT_TRUE(repo_->CommitRoot());
  repo_->AddTarget("dir/pkg", TargetSource::FromContent("x"));
  Publish();
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  auto info = u->GetTargetInfo(ctx_, "dir/pkg");
  ASSERT_TRUE(info && *info);
  TargetFile t = **info;
  t.hashes["sha256"] = "../../../escape";
  auto s = u->DownloadTarget(ctx_, t);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("sha256 digest is not hexadecimal"));
}

// "/" is escaped to %2F, so "../x/y" becomes the single name "..%2Fx%2Fy.json" inside the
// directory; ".." stays as is but gains ".json", giving the plain file name "...json". Removing an
// absent role succeeds, and a load afterwards succeeds with nullopt. EscapeRoleName escapes the
// space as %20 and "ü" as its two UTF-8 bytes %C3%BC.
TEST(DirectoryStoreTest, RoleNamesStayInsideTheDirectory) {
  ScratchDir state;
  DirectoryStore store(state.path());
  EXPECT_EQ(store.PathOf("../x/y"), state.path() + "/..%2Fx%2Fy.json");
  EXPECT_EQ(store.PathOf(".."), state.path() + "/...json");
  ASSERT_TRUE(store.Save("../x/y", "data"));
  EXPECT_EQ(**store.Load("../x/y"), "data");
  ASSERT_TRUE(store.Remove("../x/y"));
  ASSERT_TRUE(store.Remove("../x/y"));
  EXPECT_FALSE(*store.Load("../x/y"));
  EXPECT_EQ(EscapeRoleName("a b/ü"), "a%20b%2F%C3%BC");
}

// --- delegations ---

class DelegationTest : public UpdaterTest {
 protected:
  // Delegates from the top-level targets role unless another parent is given.
  void Delegate(const std::string& name, std::vector<std::string> paths, bool terminating = false,
                const std::string& parent = "targets") {
    DelegationSetup d{.name = name, .parent = parent, .paths = paths, .terminating = terminating};
    ASSERT_TRUE(repo_->AddDelegation(d));
  }
  // Publishes the builder's current state first, then looks up and downloads with a fresh updater;
  // returns nullopt when the name is not found or a step fails, failures being recorded as
  // non-fatal expectations. Calls in one test share store_.
  std::optional<std::string> Lookup(const std::string& name, Limits limits = {}) {
    Publish();
    auto u = NewUpdater(nullptr, limits);
    auto s = u->Refresh(ctx_);
    EXPECT_TRUE(s) << s.error().Text();
    auto info = u->GetTargetInfo(ctx_, name);
    EXPECT_TRUE(info) << info.error().Text();
    if (!info || !*info) return std::nullopt;
    auto data = u->DownloadTarget(ctx_, **info);
    EXPECT_TRUE(data) << data.error().Text();
    return data ? std::optional<std::string>(*data) : std::nullopt;
  }
};

TEST_F(DelegationTest, PreorderSearchWithBacktracking) {
  // Two roles list the same name with different content: hash-named target files keep both.
  repo_->consistent_snapshot = true;
  ASSERT_TRUE(repo_->CommitRoot());
  Delegate("a", {"pkg/*"});
  Delegate("a-child", {"pkg/*"}, false, "a");
  Delegate("b", {"pkg/*"});
  repo_->AddTarget("pkg/x", TargetSource::FromContent("from b"), "b");
  repo_->AddTarget("pkg/x", TargetSource::FromContent("from a-child"), "a-child");
  repo_->AddTarget("pkg/y", TargetSource::FromContent("y from b"), "b");
  EXPECT_EQ(Lookup("pkg/x"), "from a-child");
  EXPECT_EQ(Lookup("pkg/y"), "y from b");
}

TEST_F(DelegationTest, TerminatingDelegationEndsSearch) {
  Delegate("a", {"pkg/*"}, /*terminating=*/true);
  Delegate("b", {"pkg/*"});
  repo_->AddTarget("pkg/x", TargetSource::FromContent("from b"), "b");
  EXPECT_EQ(Lookup("pkg/x"), std::nullopt);
  EXPECT_EQ(server_.Requests("b.json"), 0);
}

TEST_F(DelegationTest, TargetOutsideDelegatedPathsIsNotTrusted) {
  Delegate("a", {"pkg/*"});
  repo_->AddTarget("other/x", TargetSource::FromContent("sneaky"), "a");
  repo_->AddTarget("pkg/sub/x", TargetSource::FromContent("deep"), "a");
  EXPECT_EQ(Lookup("other/x"), std::nullopt);
  EXPECT_EQ(Lookup("pkg/sub/x"), std::nullopt);
  EXPECT_EQ(server_.Requests("a.json"), 0);
}

// bin-00's prefix does not match the hash of "abc", so its file is never fetched.
TEST_F(DelegationTest, PathHashPrefixes) {
  // sha256("abc") starts with "ba78".
  DelegationSetup d{.name = "bin-ba", .path_hash_prefixes = std::vector<std::string>{"ba"}};
  ASSERT_TRUE(repo_->AddDelegation(d));
  DelegationSetup other{.name = "bin-00", .path_hash_prefixes = std::vector<std::string>{"00"}};
  ASSERT_TRUE(repo_->AddDelegation(other));
  repo_->AddTarget("abc", TargetSource::FromContent("hashed"), "bin-ba");
  EXPECT_EQ(Lookup("abc"), "hashed");
  EXPECT_EQ(server_.Requests("bin-00.json"), 0);
}

// targets→d1→d2; with max_delegations 1 only d1 is visited, so x is not found (nullopt, no error);
// the default of 32 reaches d2.
TEST_F(DelegationTest, MaxDelegations) {
  Delegate("d1", {"*"});
  Delegate("d2", {"*"}, false, "d1");
  repo_->AddTarget("x", TargetSource::FromContent("deep"), "d2");
  Limits limits;
  limits.max_delegations = 1;
  EXPECT_EQ(Lookup("x", limits), std::nullopt);
  EXPECT_EQ(Lookup("x"), "deep");
}

TEST_F(DelegationTest, DelegatedRoleSignedByWrongKeyIsRefused) {
  Delegate("a", {"*"});
  repo_->AddTarget("x", TargetSource::FromContent("x"), "a");
  auto k = PrivateKey::Generate();
  ASSERT_TRUE(k);
  // signing_keys replaces the keys that sign a's file while targets still lists a's original key,
  // so none of the signatures count.
  repo_->role("a").signing_keys = std::vector<PrivateKey>{*k};
  Publish();
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  auto info = u->GetTargetInfo(ctx_, "x");
  // The refresh succeeded: a delegated role is loaded and verified only when a lookup reaches it.
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Text(), HasSubstr("a: signature threshold not met (0 of 1)"));
}

TEST_F(DelegationTest, RoleReachedThroughAnotherDelegatorIsVerifiedAgain) {
  // "shared" is delegated by "a" (for x/*, with its own key) and, after the edit below, by "b"
  // (for y/*, with the key of "decoy"); it is signed by its own key only.
  Delegate("a", {"x/*"});
  Delegate("b", {"y/*"});
  Delegate("shared", {"x/*", "y/*"}, false, "a");
  Delegate("decoy", {"y/*"}, false, "b");
  repo_->AddTarget("x/1", TargetSource::FromContent("x one"), "shared");
  repo_->AddTarget("y/1", TargetSource::FromContent("y one"), "shared");
  Publish();
  Tamper("b.json", "b", [](json& s) { s["delegations"]["roles"][0]["name"] = "shared"; });
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  auto x = u->GetTargetInfo(ctx_, "x/1");
  ASSERT_TRUE(x && *x) << (x ? "not found" : x.error().Text());
  auto y = u->GetTargetInfo(ctx_, "y/1");
  ASSERT_FALSE(y) << "y/1 was trusted through a delegation to other keys";
  EXPECT_THAT(y.error().Text(), HasSubstr("shared: signature threshold not met (0 of 1)"));
  // Still trusted through "a".
  EXPECT_TRUE(u->GetTargetInfo(ctx_, "x/1"));
}

// --- keys are counted by their material, not by their IDs ---

TEST_F(UpdaterTest, OneKeyIsOneVoteWhateverItsIds) {
  repo_->AddTarget("pkg", TargetSource::FromContent("x"));
  const PrivateKey targets_key = repo_->role("targets").keys[0];
  struct Case {
    const char* name;
    std::function<void(json& root)> edit_root;
    std::function<void()> edit_files;
    std::string error;  // empty: accepted
  };
  // Lists the role's first key again under `id` and raises the threshold to 2; with `upper` the
  // public key's hex is upper-cased first, which must still count as the same key.
  auto alias = [](const char* id, const char* role, bool upper) {
    return [=](json& root) {
      std::string key_id = root["roles"][role]["keyids"][0];
      json key = root["keys"][key_id];
      if (upper) {
        std::string pub = key["keyval"]["public"];
        for (char& c : pub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        key["keyval"]["public"] = pub;
      }
      root["keys"][id] = key;
      root["roles"][role]["keyids"].push_back(id);
      root["roles"][role]["threshold"] = 2;
    };
  };
  // The first three cases need two keys but offer one key under two IDs and fail with 1 of 2; the
  // fourth lets timestamp use the targets key under another ID and is accepted, so one key may
  // serve two roles.
  const Case cases[] = {
      {"one key under two ids", alias("abc", "targets", false),
       [this] { AddTwinSignature("targets.json", "abc"); },
       "targets: signature threshold not met (1 of 2)"},
      {"one key, its hex in upper case", alias("upper", "targets", true),
       [this] { AddTwinSignature("targets.json", "upper"); },
       "targets: signature threshold not met (1 of 2)"},
      {"one key under two ids, for root itself", alias("abc", "root", false), nullptr,
       "trusted root metadata: root: signature threshold not met (1 of 2)"},
      {"two roles sharing a key under different ids",
       [&](json& root) {
         root["keys"]["ts-alias"] = targets_key.public_json();
         root["roles"]["timestamp"]["keyids"] = json::array({"ts-alias"});
       },
       [&] {
         json env = json::parse(ReadFile(dir_.Sub("timestamp.json")));
         auto resigned = SignMetadata(env["signed"], {targets_key});
         ASSERT_TRUE(resigned);
         (*resigned)["signatures"][0]["keyid"] = "ts-alias";
         core::testing::WriteFile(dir_.Sub("timestamp.json"), SerializeMetadata(*resigned));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish();
    // The edited root is signed by the root keys and placed straight into a new store, so the
    // client trusts it as its starting root without a rotation. Publish runs first each time,
    // undoing the file edits of the previous case.
    json root = repo_->RootSigned();
    c.edit_root(root);
    auto env = SignMetadata(root, repo_->role("root").keys);
    ASSERT_TRUE(env);
    // The root case signs twice under the two IDs of the one root key.
    if (std::string(c.name).find("root itself") != std::string::npos) {
      json twin = (*env)["signatures"][0];
      twin["keyid"] = "abc";
      (*env)["signatures"].push_back(twin);
    }
    if (c.edit_files) c.edit_files();
    MemoryStore store(SerializeMetadata(*env));
    // No targets_base_url: the default, metadata_base_url + "/targets", applies. A failed Create
    // is turned into a status so both failure points share one check.
    auto u = Updater::Create({.metadata_base_url = server_.URL(),
                              .client = client_.get(),
                              .clock = &clock_,
                              .store = &store});
    base::Status s = u ? (*u)->Refresh(ctx_) : base::Status(u.error());
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
    }
  }
}

TEST_F(UpdaterTest, RootRotationCountsKeysByMaterial) {
  Publish();
  const PrivateKey root_key = repo_->role("root").keys[0];
  // Version 2 lists the one root key under a new ID only: the old root knows its signature by
  // the old ID, the new root by the new one. A change of ID scheme, accepted.
  json next = repo_->RootSigned();
  // The old root verifies the copy signed under the old ID, the new root the copy under "new-id";
  // both checks count the same key.
  next["version"] = 2;
  next["keys"].erase(root_key.keyid());
  next["keys"]["new-id"] = root_key.public_json();
  next["roles"]["root"]["keyids"] = json::array({"new-id"});
  auto env = SignMetadata(next, {root_key});
  ASSERT_TRUE(env);
  json twin = (*env)["signatures"][0];
  twin["keyid"] = "new-id";
  (*env)["signatures"].push_back(twin);
  core::testing::WriteFile(dir_.Sub("2.root.json"), SerializeMetadata(*env));
  auto s = Refresh();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(**store_->Load("root"), SerializeMetadata(*env));

  // Version 3 asks for two root signatures and lists the one key under two IDs.
  store_.emplace(repo_->root_history()[0]);
  next["version"] = 3;
  next["keys"]["other-id"] = root_key.public_json();
  next["roles"]["root"]["keyids"] = json::array({"new-id", "other-id"});
  next["roles"]["root"]["threshold"] = 2;
  auto v3 = SignMetadata(next, {root_key});
  ASSERT_TRUE(v3);
  // v3 carries three signatures by the one key, under its old ID, "new-id" and "other-id"; counted
  // by material they are one vote of the two needed.
  for (const char* id : {"new-id", "other-id"}) {
    json sig = (*v3)["signatures"][0];
    sig["keyid"] = id;
    (*v3)["signatures"].push_back(sig);
  }
  core::testing::WriteFile(dir_.Sub("3.root.json"), SerializeMetadata(*v3));
  s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("root version 3: by its own keys: root: signature "
                                          "threshold not met (1 of 2)"));
  // The failed rotation to version 3 leaves version 2, the last accepted root, in the store.
  EXPECT_EQ(**store_->Load("root"), SerializeMetadata(*env));
}

// --- attacks ---

TEST_F(UpdaterTest, ArbitraryPackageRefused) {
  repo_->AddTarget("pkg", TargetSource::FromContent("good content"));
  Publish();
  // Same length as the signed content, so only the hash check can refuse it; Fetch also checks
  // that the refused bytes were truncated out of its file.
  core::testing::WriteFile(dir_.Sub("targets/pkg"), "evil content");  // same length
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  auto got = Fetch(*u, "pkg");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("download target \"pkg\": sha256 hash mismatch"));
  // The path variant removes what it created.
  auto info = u->GetTargetInfo(ctx_, "pkg");
  ASSERT_TRUE(info && *info);
  EXPECT_FALSE(u->DownloadTargetToFile(ctx_, **info, dir_.Sub("pkg.out")));
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("pkg.out")));
}

TEST_F(UpdaterTest, EndlessTargetRefused) {
  repo_->AddTarget("pkg", TargetSource::FromContent("good"));
  Publish();
  // The provider never signals done and always writes 4096 bytes, far past the 4 signed bytes, so
  // the download must be cut off by length rather than by the stream ending.
  server_.Handle("targets/pkg", [](httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       std::string block(4096, 'A');
                                       return sink.write(block.data(), block.size());
                                     });
  });
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  auto got = Fetch(*u, "pkg");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("download target \"pkg\""));
}

TEST_F(UpdaterTest, StallsFailInsteadOfBlocking) {
  repo_->AddTarget("pkg", TargetSource::FromContent(std::string(4096, 'p')));
  Publish();
  Limits limits;
  // A 200 ms window keeps the test short; the lines after it check the documented defaults.
  limits.low_speed_window = std::chrono::milliseconds(200);
  EXPECT_EQ(Limits{}.connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(Limits{}.low_speed_limit, 1024u);
  EXPECT_EQ(Limits{}.low_speed_window, std::chrono::seconds(30));
  // Sends `prefix`, then nothing until the test is over.
  auto stall = [this](std::string prefix) {
    // After the prefix the provider sleeps 10 ms per call and returns true, holding the connection
    // open without sending, until released_ is set and returning false ends it.
    return [this, prefix](httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [this, prefix, sent = false](size_t, httplib::DataSink& sink) mutable {
            if (!sent && !prefix.empty()) {
              sent = true;
              return sink.write(prefix.data(), prefix.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return !released_.load();
          });
    };
  };
  server_.Handle("timestamp.json", stall(""));
  auto s = NewUpdater(nullptr, limits)->Refresh(ctx_);
  ASSERT_FALSE(s);
  // The stall error keeps its ErrTooSlow identity through wrapping, and its text is prefixed with
  // the file that was being fetched.
  EXPECT_TRUE(s.error().Is(http::ErrTooSlow())) << s.error().Text();
  EXPECT_THAT(s.error().Text(), HasSubstr("fetch timestamp.json: "));

  // Removing the handler serves timestamp.json from disk again; the target then stalls after 100
  // of its 4096 bytes.
  server_.Handle("timestamp.json", nullptr);
  server_.Handle("targets/pkg", stall(std::string(100, 'p')));
  auto u = NewUpdater(nullptr, limits);
  ASSERT_TRUE(u->Refresh(ctx_));
  auto got = Fetch(*u, "pkg");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(http::ErrTooSlow())) << got.error().Text();
}

TEST_F(UpdaterTest, SlowButMovingTargetArrives) {
  const std::string content(4096, 's');
  repo_->AddTarget("pkg", TargetSource::FromContent(content));
  Publish();
  // Sends 256 bytes every 20 ms, about 12800 bytes per second, well above the 1024 limit; 4096
  // bytes take 16 calls, roughly 320 ms, longer than the 200 ms window, so a slow but moving
  // transfer must outlast one window. offset counts bytes already sent, and 4096 is a multiple of
  // 256, so the last write ends exactly at the content's end.
  server_.Handle("targets/pkg", [content](httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [content](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= content.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       return sink.write(content.data() + offset, 256);
                                     });
  });
  Limits limits;
  limits.low_speed_window = std::chrono::milliseconds(200);
  auto u = NewUpdater(nullptr, limits);
  ASSERT_TRUE(u->Refresh(ctx_));
  auto got = Fetch(*u, "pkg");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, content);
}

TEST_F(UpdaterTest, ShortTargetRefused) {
  repo_->AddTarget("pkg", TargetSource::FromContent("good"));
  Publish();
  // One byte short of the signed 4: "expected 4 bytes, got 3".
  core::testing::WriteFile(dir_.Sub("targets/pkg"), "goo");
  auto u = NewUpdater();
  ASSERT_TRUE(u->Refresh(ctx_));
  auto got = Fetch(*u, "pkg");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), HasSubstr("length mismatch: expected 4 bytes, got 3"));
}

TEST_F(UpdaterTest, EndlessMetadataRefused) {
  Publish();
  // Timestamp has no recorded length: the configured cap applies.
  server_.Handle("timestamp.json", [](httplib::Response& res) {
    // 17 KiB is over the default 16 KiB cap for the timestamp.
    res.set_content(std::string(17 * 1024, ' '), "application/json");
  });
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("response body exceeds"));
}

TEST_F(UpdaterTest, SnapshotLongerThanRecordedRefused) {
  Publish();
  std::string snapshot = ReadFile(dir_.Sub("snapshot.json"));
  server_.Handle("snapshot.json", [snapshot](httplib::Response& res) {
    // One byte more than the length the timestamp records for the snapshot.
    res.set_content(snapshot + " ", "application/json");
  });
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("fetch snapshot.json"));
}

TEST_F(UpdaterTest, MetadataLargerThanLimitRefused) {
  repo_->AddTarget("pkg", TargetSource::FromContent("x"));
  Publish();
  Limits limits;
  // Even the targets file listing one target is longer than 100 bytes, so the cap cuts it off.
  limits.targets_max_length = 100;
  auto s = NewUpdater(nullptr, limits)->Refresh(ctx_);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("fetch targets.json"));
  EXPECT_THAT(s.error().Text(), HasSubstr("response body exceeds 100 bytes"));
}

// The first refresh stores versions 3; store_ is never reset, so every case is judged against
// them. Each case writes a modified copy of the builder over the served files, leaving repo_
// itself unchanged.
TEST_F(UpdaterTest, Rollbacks) {
  repo_->role("timestamp").version = 3;
  repo_->role("snapshot").version = 3;
  repo_->role("targets").version = 3;
  Publish();
  ASSERT_TRUE(Refresh());
  struct Case {
    std::function<void(RepositoryBuilder&)> change;
    std::string error;
  };
  const Case cases[] = {
      {[](RepositoryBuilder& r) { r.role("timestamp").version = 2; },
       "timestamp rollback: version 2 is lower than the trusted version 3"},
      {[](RepositoryBuilder& r) {
         r.role("timestamp").version = 4;
         r.role("snapshot").version = 2;
       },
       "snapshot rollback: timestamp lists snapshot version 2, lower than the trusted 3"},
      {[](RepositoryBuilder& r) {
         r.role("timestamp").version = 4;
         r.role("snapshot").version = 4;
         r.role("targets").version = 2;
       },
       "snapshot rollback: targets.json version 2 is lower than the trusted version 3"},
  };
  for (const auto& c : cases) {
    RepositoryBuilder r = *repo_;
    c.change(r);
    ASSERT_TRUE(r.Write(dir_.path()));
    auto s = Refresh();
    ASSERT_FALSE(s) << c.error;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.error));
  }
}

TEST_F(UpdaterTest, FreezeAttacks) {
  Publish();
  ASSERT_TRUE(Refresh());
  // After 400 more days both root and timestamp are past expiry; the root's expiry is the one
  // reported.
  clock_.Advance(std::chrono::hours(25));  // timestamp lives one day
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("timestamp metadata expired at"));
  clock_.Advance(std::chrono::hours(24 * 400));
  s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("root metadata expired at"));
}

TEST_F(UpdaterTest, ExpiredSnapshotAndTargets) {
  // Each role in turn expires an hour before now; store_ is reset so each iteration starts from
  // the first root rather than what the last one stored.
  for (const char* role : {"snapshot", "targets"}) {
    RepositoryBuilder r = *repo_;
    r.role(role).expires = clock_.Now() - std::chrono::hours(1);
    ASSERT_TRUE(r.Write(dir_.path()));
    store_.emplace(repo_->root_history()[0]);
    auto s = Refresh();
    ASSERT_FALSE(s) << role;
    EXPECT_THAT(s.error().Text(), HasSubstr(std::string(role) + " metadata expired"));
  }
}

TEST_F(UpdaterTest, MixAndMatch) {
  repo_->AddTarget("pkg", TargetSource::FromContent("x"));
  Publish();
  // Timestamp names snapshot version 2 while version 1 is served.
  Tamper("timestamp.json", "timestamp", [](json& s) {
    s["meta"]["snapshot.json"]["version"] = 2;
    s["meta"]["snapshot.json"].erase("hashes");
    s["meta"]["snapshot.json"].erase("length");
  });
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("snapshot version mismatch: timestamp lists 2, got 1"));

  // Each case starts from a fresh client: the store would otherwise keep the tampered timestamp.
  store_.emplace(repo_->root_history()[0]);
  Publish();
  // Editing the snapshot changes its bytes, so the timestamp's recorded hashes and length are
  // erased as well; otherwise those checks would fire before the targets version check.
  Tamper("snapshot.json", "snapshot", [](json& s) { s["meta"]["targets.json"]["version"] = 7; });
  Tamper("timestamp.json", "timestamp", [](json& s) {
    s["meta"]["snapshot.json"].erase("hashes");
    s["meta"]["snapshot.json"].erase("length");
  });
  s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("targets version mismatch: snapshot lists 7, got 1"));

  // A snapshot whose bytes do not match the hash the timestamp recorded (with no length to
  // stop it earlier).
  store_.emplace(repo_->root_history()[0]);
  Publish();
  // An extra field keeps the snapshot validly signed but changes its bytes; with the recorded
  // length gone, the sha256 comparison is what refuses it.
  Tamper("snapshot.json", "snapshot", [](json& s) { s["x-extra"] = 1; });
  Tamper("timestamp.json", "timestamp",
         [](json& s) { s["meta"]["snapshot.json"].erase("length"); });
  s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("sha256 hash mismatch"));
}

TEST_F(UpdaterTest, ThresholdNotMet) {
  auto k = PrivateKey::Generate();
  ASSERT_TRUE(k);
  // The committed root lists the original targets key and k with threshold 2. Signing with k alone
  // gives 1 of 2; signing with k twice names one key ID twice and is refused while parsing, before
  // signatures are counted; resetting signing_keys signs with both listed keys again.
  repo_->role("targets").keys.push_back(*k);
  repo_->role("targets").threshold = 2;
  ASSERT_TRUE(repo_->CommitRoot());
  repo_->role("targets").signing_keys = std::vector<PrivateKey>{*k};
  Publish();
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("targets: signature threshold not met (1 of 2)"));
  // Signing twice with the one key names its ID twice: refused as it is parsed.
  repo_->role("targets").signing_keys = std::vector<PrivateKey>{*k, *k};
  Publish();
  s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("duplicate key ID"));
  repo_->role("targets").signing_keys.reset();
  Publish();
  EXPECT_TRUE(Refresh());
}

TEST_F(UpdaterTest, WrongKeyTypeForScheme) {
  // The trusted root lists the timestamp key as an RSA key with the ed25519 scheme.
  json root = repo_->RootSigned();
  std::string ts_id = repo_->role("timestamp").keys[0].keyid();
  // An RSA key type with the key's ed25519 scheme makes the timestamp key unusable, so its one
  // signature counts as 0 of 1.
  root["keys"][ts_id]["keytype"] = "rsa";
  auto env = SignMetadata(root, repo_->role("root").keys);
  ASSERT_TRUE(env);
  store_.emplace(SerializeMetadata(*env));
  Publish();
  // Removing any served 2.root.json keeps the edited root as the trusted one instead of rotating
  // away from it.
  std::filesystem::remove(dir_.Sub("2.root.json"));
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("timestamp: signature threshold not met (0 of 1)"));
}

TEST_F(UpdaterTest, RootRotationNeedsOldThreshold) {
  Publish();
  auto k = PrivateKey::Generate();
  ASSERT_TRUE(k);
  // A copy of the builder with a new root key and version 2, written over the published
  // 2.root.json. Signed only by the new key it fails against the trusted root (0 of 1) and the
  // store keeps the first root; signed only by the old key it fails against its own new keys.
  RepositoryBuilder r = *repo_;
  r.role("root").keys = {*k};
  r.role("root").version = 2;
  // Signed by the new key only.
  auto env = SignMetadata(r.RootSigned(), {*k});
  ASSERT_TRUE(env);
  core::testing::WriteFile(dir_.Sub("2.root.json"), SerializeMetadata(*env));
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("update root: root version 2: by the trusted root's "
                                          "keys: root: signature threshold not met (0 of 1)"));
  EXPECT_EQ(**store_->Load("root"), repo_->root_history()[0]);
  // And by the old key only: the new root must vouch for itself.
  env = SignMetadata(r.RootSigned(), repo_->role("root").keys);
  core::testing::WriteFile(dir_.Sub("2.root.json"), SerializeMetadata(*env));
  s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("by its own keys"));
}

TEST_F(UpdaterTest, RootVersionMustBeNext) {
  Publish();
  json root = repo_->RootSigned();
  // Served as 2.root.json but claiming version 3: the client accepts only exactly the next
  // version.
  root["version"] = 3;
  auto env = SignMetadata(root, repo_->role("root").keys);
  core::testing::WriteFile(dir_.Sub("2.root.json"), SerializeMetadata(*env));
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("root version mismatch: expected 2, got 3"));
}

TEST_F(UpdaterTest, ServerErrors) {
  Publish();
  // A 500 for the next root fails the refresh; a 403 is taken like a missing file and ends
  // rotation, so the refresh succeeds. A missing timestamp, by contrast, fails the refresh.
  server_.Handle("2.root.json", [](httplib::Response& res) { res.status = 500; });
  auto s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("HTTP status 500 Internal Server Error"));
  server_.Handle("2.root.json", [](httplib::Response& res) { res.status = 403; });
  EXPECT_TRUE(Refresh());
  std::filesystem::remove(dir_.Sub("timestamp.json"));
  s = Refresh();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("fetch timestamp.json"));
}

TEST_F(UpdaterTest, CreateChecks) {
  auto u =
      Updater::Create({.metadata_base_url = "ftp://x", .client = client_.get(), .store = &*store_});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "invalid base URL \"ftp://x\"");
  // A store whose root is empty fails Create with "no trusted root metadata"; "{}" parses but is
  // no usable root and fails too.
  MemoryStore empty("");
  u = Updater::Create({.metadata_base_url = "http://x", .client = client_.get(), .store = &empty});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "no trusted root metadata");
  MemoryStore broken("{}");
  u = Updater::Create({.metadata_base_url = "http://x", .client = client_.get(), .store = &broken});
  ASSERT_FALSE(u);
  // Lookups need a refresh first.
  auto ok = NewUpdater();
  EXPECT_FALSE(ok->GetTargetInfo(ctx_, "x"));
  EXPECT_TRUE(ok->TargetNames().empty());
}

}  // namespace
}  // namespace orvix::tuf
