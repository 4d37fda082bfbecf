// orvix-tuf-client against hostile and awkward repositories crafted with our publisher and served
// on 127.0.0.1: keys listed under several IDs, signature lists naming one key twice, servers that
// stall or redirect, target names that climb out of the targets directory, delegations that
// reach one role through two delegators, and a client run again against an unchanged
// repository. Where the independent client (tests/peers) has a say, it is asked too.
//
// Built with ORVIX_SOURCE_DIR and ORVIX_TUF_CLIENT_BIN defined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/files.h"
#include "http/test_server.h"
#include "tests/integration/program.h"
#include "tuf/publish.h"
#include "tuf/store.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunProgram;
using testing::Scratch;
using namespace std::chrono_literals;

// Serves scratch/www: the repository lies under /repo (metadata) and /repo/targets. A path can
// be answered by a handler instead; every request path is recorded.
class Server {
 public:
  explicit Server(std::string root) : root_(std::move(root)) {
    server_->Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> handler;
      {
        std::lock_guard lock(mu_);
        paths_.push_back(req.path);
        if (auto it = handlers_.find(req.path); it != handlers_.end()) handler = it->second;
      }
      if (handler) return handler(req, res);
      const std::string file = root_ + req.path;
      if (req.path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
        res.status = 404;
        return;
      }
      res.set_content(core::ReadFile(file).value_or(""), "application/octet-stream");
    });
    server_.Start();
  }

  void Handle(const std::string& path,
              std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  void ClearPaths() {
    std::lock_guard lock(mu_);
    paths_.clear();
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }

 private:
  std::string root_;
  std::mutex mu_;
  std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> handlers_;
  std::vector<std::string> paths_;
  http::testing::LoopbackServer server_;
};

class TufClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = tuf::RepositoryBuilder::Create(base::SystemClock().Now());
    ASSERT_TRUE(b) << b.error().Text();
    repo_.emplace(std::move(b).value());
  }
  // Handlers that hold a connection open end once the test body is over, so the server can stop.
  ~TufClientTest() override { released_ = true; }

  std::string Repo(const std::string& rel = "") const { return scratch_.Path("www/repo/" + rel); }

  void Publish() {
    auto s = repo_->Write(Repo());
    ASSERT_TRUE(s) << s.error().Text();
  }
  // Trusts `root` (default: the first root published).
  Outcome Init(const std::string& root = "") {
    scratch_.Write("trusted-root.json", root.empty() ? repo_->root_history()[0] : root);
    return Run({"--metadata-dir", scratch_.Path("md"), "init", scratch_.Path("trusted-root.json")});
  }
  Outcome Refresh(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--metadata-dir", scratch_.Path("md"), "--metadata-url",
                                     metadata_url_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("refresh");
    return Run(args);
  }
  Outcome Download(const std::vector<std::string>& names, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--metadata-dir", scratch_.Path("md"), "--metadata-url",
                                     metadata_url_,    "--target-base-url", targets_url_,
                                     "--target-dir",   scratch_.Path("out")};
    for (const auto& n : names) {
      args.push_back("--target-name");
      args.push_back(n);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("download");
    return Run(args);
  }
  // Where the client stores a downloaded target, relative to the scratch directory.
  static std::string Downloaded(const std::string& name) {
    return "out/" + tuf::EscapeRoleName(name);
  }

  // Rewrites a served metadata file: `edit` changes the whole envelope (signatures included).
  void Rewrite(const std::string& file, const std::function<void(json&)>& edit) {
    json env = json::parse(scratch_.Read("www/repo/" + file));
    edit(env);
    scratch_.Write("www/repo/" + file, tuf::SerializeMetadata(env));
  }

  Outcome Run(const std::vector<std::string>& args) {
    return RunProgram(ORVIX_TUF_CLIENT_BIN, args, scratch_.dir());
  }

  Scratch scratch_;
  std::optional<tuf::RepositoryBuilder> repo_;
  std::atomic<bool> released_ = false;
  Server server_{scratch_.Path("www")};
  std::string metadata_url_ = server_.URL("/repo");
  std::string targets_url_ = server_.URL("/repo/targets");
};

// --- keys and signatures ---

// A root listing the targets key under its own ID and under "abc", threshold 2, and a targets
// file carrying that key's one signature under both IDs: one key is one vote.
TEST_F(TufClientTest, OneKeyUnderTwoIdsIsOneVote) {
  repo_->AddTarget("pkg", tuf::TargetSource::FromContent("payload"));
  Publish();
  const tuf::PrivateKey& key = repo_->role("targets").keys[0];
  json root = repo_->RootSigned();
  root["keys"]["abc"] = key.public_json();
  root["roles"]["targets"]["keyids"].push_back("abc");
  root["roles"]["targets"]["threshold"] = 2;
  auto signed_root = tuf::SignMetadata(root, repo_->role("root").keys);
  ASSERT_TRUE(signed_root);
  Rewrite("targets.json", [](json& env) {
    json twin = env["signatures"][0];
    twin["keyid"] = "abc";
    env["signatures"].push_back(twin);
  });
  ASSERT_EQ(Init(tuf::SerializeMetadata(*signed_root)).code, 0);
  Outcome refresh = Refresh();
  EXPECT_EQ(refresh.code, 1) << "one key met a threshold of two";
  EXPECT_THAT(refresh.err, HasSubstr("targets: signature threshold not met (1 of 2)"));
  EXPECT_FALSE(scratch_.Exists("md/targets.json"));

  // A second key under "abc" is a second vote.
  auto other = tuf::PrivateKey::Generate();
  ASSERT_TRUE(other);
  root["keys"]["abc"] = other->public_json();
  signed_root = tuf::SignMetadata(root, repo_->role("root").keys);
  Rewrite("targets.json", [&](json& env) {
    auto sig = tuf::SignMetadata(env["signed"], {*other});
    ASSERT_TRUE(sig);
    env["signatures"][1] = (*sig)["signatures"][0];
    env["signatures"][1]["keyid"] = "abc";
  });
  fs::remove_all(scratch_.Path("md"));
  ASSERT_EQ(Init(tuf::SerializeMetadata(*signed_root)).code, 0);
  refresh = Refresh();
  EXPECT_EQ(refresh.code, 0) << refresh.err;
}

// A snapshot whose signatures name one key ID twice is refused, by us and by the independent
// client, and is not stored.
TEST_F(TufClientTest, SignatureListNamingOneKeyTwiceIsRefused) {
  repo_->timestamp_meta_hashes = false;  // the rewritten snapshot keeps its version only
  Publish();
  Rewrite("snapshot.json", [](json& env) { env["signatures"].push_back(env["signatures"][0]); });
  ASSERT_EQ(Init().code, 0);
  Outcome refresh = Refresh();
  EXPECT_EQ(refresh.code, 1);
  EXPECT_THAT(refresh.err, HasSubstr("duplicate key ID"));
  EXPECT_FALSE(scratch_.Exists("md/snapshot.json"));

  ASSERT_TRUE(testing::TufPeersAvailable());
  const std::string peer = std::string(testing::kPeerDir) + "/tuf-client.mjs";
  const std::string peer_md = scratch_.Path("peer-md");
  Outcome init = RunProgram(
      "node", {peer, "--metadata-dir", peer_md, "init", scratch_.Path("trusted-root.json")},
      scratch_.dir());
  ASSERT_EQ(init.code, 0) << init.err;
  Outcome theirs = RunProgram(
      "node", {peer, "--metadata-dir", peer_md, "--metadata-url", metadata_url_, "refresh"},
      scratch_.dir());
  EXPECT_EQ(theirs.code, 1) << "the independent client took it";
  EXPECT_THAT(theirs.err, HasSubstr("multiple signatures found for keyid"));
}

// --- stalls ---

TEST_F(TufClientTest, StalledRepositoryFailsInsteadOfBlocking) {
  repo_->AddTarget("pkg", tuf::TargetSource::FromContent(std::string(4096, 'p')));
  Publish();
  ASSERT_EQ(Init().code, 0);
  const std::vector<std::string> short_window = {"--connect-timeout", "200ms", "--low-speed-window",
                                                 "300ms"};

  // Connects, never answers.
  http::testing::SilentPort silent;
  metadata_url_ = "http://" + silent.Address() + "/repo";
  Outcome refresh = Refresh(short_window);
  EXPECT_EQ(refresh.code, 1);
  EXPECT_THAT(refresh.err, HasSubstr("too slow"));

  // Never finishes connecting.
  http::testing::BusyPort busy;
  metadata_url_ = "http://" + busy.Address() + "/repo";
  refresh = Refresh(short_window);
  EXPECT_EQ(refresh.code, 1);
  EXPECT_THAT(refresh.err, HasSubstr("fetch 2.root.json"));

  // Answers, sends part of the target, then nothing.
  metadata_url_ = server_.URL("/repo");
  server_.Handle("/repo/targets/pkg", [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, sent = false](size_t, httplib::DataSink& sink) mutable {
                                       if (!sent) {
                                         sent = true;
                                         return sink.write(std::string(100, 'p').data(), 100);
                                       }
                                       std::this_thread::sleep_for(20ms);
                                       return !released_.load();
                                     });
  });
  Outcome dl = Download({"pkg"}, short_window);
  EXPECT_EQ(dl.code, 1);
  EXPECT_THAT(dl.err, HasSubstr("too slow"));
  EXPECT_FALSE(scratch_.Exists(Downloaded("pkg")));
}

// A target arriving well above the low-speed limit but slowly arrives whole: there is no
// overall time-out.
TEST_F(TufClientTest, SlowButMovingTargetArrives) {
  const std::string content(4096, 's');
  repo_->AddTarget("pkg", tuf::TargetSource::FromContent(content));
  Publish();
  ASSERT_EQ(Init().code, 0);
  server_.Handle("/repo/targets/pkg", [content](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [content](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= content.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       std::this_thread::sleep_for(50ms);
                                       return sink.write(content.data() + offset, 256);
                                     });
  });
  Outcome dl = Download({"pkg"}, {"--low-speed-window", "300ms"});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_EQ(scratch_.Read(Downloaded("pkg")), content);
}

// --- redirects ---

// A repository behind a redirecting front: every path answers 302 to the same path elsewhere.
TEST_F(TufClientTest, RedirectsAreFollowed) {
  repo_->AddTarget("dir/pkg", tuf::TargetSource::FromContent("moved content"));
  Publish();
  fs::rename(Repo(), scratch_.Path("www/cdn"));
  metadata_url_ = server_.URL("/front");
  targets_url_ = server_.URL("/front/targets");
  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/cdn" + req.path.substr(std::string("/front").size()));
  };
  for (const char* path : {"/front/2.root.json", "/front/timestamp.json", "/front/snapshot.json",
                           "/front/targets.json", "/front/targets/dir/pkg"}) {
    server_.Handle(path, redirect);
  }
  ASSERT_EQ(Init().code, 0);
  Outcome dl = Download({"dir/pkg"});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_EQ(scratch_.Read(Downloaded("dir/pkg")), "moved content");
  EXPECT_THAT(server_.Paths(), Contains("/cdn/targets/dir/pkg"));

  struct Case {
    const char* location;
    const char* error;
  };
  const Case refused[] = {
      {"file:///etc/passwd", "fetch timestamp.json"},     // another scheme
      {"/front/timestamp.json", "fetch timestamp.json"},  // a loop
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.location);
    server_.Handle("/front/timestamp.json", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", c.location);
    });
    Outcome refresh = Refresh();
    EXPECT_EQ(refresh.code, 1);
    EXPECT_THAT(refresh.err, HasSubstr(c.error));
  }
}

// --- target names ---

// A signed target whose name climbs out of the targets directory is never requested.
TEST_F(TufClientTest, TargetNamesWithDotSegmentsAreRefused) {
  repo_->AddTarget("a/../../escape.txt", tuf::TargetSource::FromContent("outside"));
  repo_->AddTarget("good.txt", tuf::TargetSource::FromContent("inside"));
  Publish();
  ASSERT_TRUE(fs::exists(Repo("escape.txt"))) << "the publisher put it where it points";
  ASSERT_EQ(Init().code, 0);
  Outcome dl = Download({"a/../../escape.txt"});
  EXPECT_EQ(dl.code, 1);
  EXPECT_THAT(dl.err, HasSubstr("invalid target path"));
  EXPECT_THAT(server_.Paths(), Not(Contains("/repo/escape.txt")));
  EXPECT_FALSE(scratch_.Exists(Downloaded("a/../../escape.txt")));
  dl = Download({"good.txt"});
  EXPECT_EQ(dl.code, 0) << dl.err;
}

// --- the client workflow ---

// What the client already trusts is not fetched again while the repository's newer documents
// still name it.
TEST_F(TufClientTest, UnchangedMetadataIsNotFetchedAgain) {
  repo_->AddTarget("pkg", tuf::TargetSource::FromContent("payload"));
  Publish();
  ASSERT_EQ(Init().code, 0);
  Outcome refresh = Refresh();
  ASSERT_EQ(refresh.code, 0) << refresh.err;
  EXPECT_THAT(server_.Paths(), Contains("/repo/snapshot.json"));

  server_.ClearPaths();
  refresh = Refresh();
  ASSERT_EQ(refresh.code, 0) << refresh.err;
  EXPECT_EQ(server_.Paths(),
            (std::vector<std::string>{"/repo/2.root.json", "/repo/timestamp.json"}));

  // A new timestamp and snapshot with the same targets: only targets stays.
  repo_->role("timestamp").version = 2;
  repo_->role("snapshot").version = 2;
  Publish();
  server_.ClearPaths();
  refresh = Refresh();
  ASSERT_EQ(refresh.code, 0) << refresh.err;
  EXPECT_THAT(server_.Paths(), Contains("/repo/snapshot.json"));
  EXPECT_THAT(server_.Paths(), Not(Contains("/repo/targets.json")));

  // New targets are fetched.
  repo_->role("timestamp").version = 3;
  repo_->role("snapshot").version = 3;
  repo_->role("targets").version = 2;
  repo_->AddTarget("pkg2", tuf::TargetSource::FromContent("more"));
  Publish();
  server_.ClearPaths();
  Outcome dl = Download({"pkg2"});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_THAT(server_.Paths(), Contains("/repo/targets.json"));
}

// Several --target-name are handled in order by one client, stopping at the first failure.
TEST_F(TufClientTest, SeveralTargetNamesInOrder) {
  for (const char* name : {"one", "two", "three"}) {
    repo_->AddTarget(name, tuf::TargetSource::FromContent(std::string("content of ") + name));
  }
  Publish();
  ASSERT_EQ(Init().code, 0);
  Outcome dl = Download({"one", "two"});
  ASSERT_EQ(dl.code, 0) << dl.err;
  EXPECT_EQ(scratch_.Read(Downloaded("one")), "content of one");
  EXPECT_EQ(scratch_.Read(Downloaded("two")), "content of two");
  // One refresh for both.
  auto paths = server_.Paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/repo/timestamp.json"), 1);

  dl = Download({"missing", "three"});
  EXPECT_EQ(dl.code, 1);
  EXPECT_THAT(dl.err, HasSubstr("target not found: missing"));
  EXPECT_FALSE(scratch_.Exists(Downloaded("three")));
}

// Role "shared" is delegated by "a" (trusting key K1, for x/*) and by "b" (trusting key K2, for
// y/*), and signed by K1 only. Reached through "a" it is trusted; reached through "b" in the same
// client it must be verified again, against K2, and fail.
TEST_F(TufClientTest, DelegatedRoleIsVerifiedPerDelegationPath) {
  tuf::DelegationSetup a{.name = "a", .paths = std::vector<std::string>{"x/*"}};
  tuf::DelegationSetup b{.name = "b", .paths = std::vector<std::string>{"y/*"}};
  ASSERT_TRUE(repo_->AddDelegation(a));
  ASSERT_TRUE(repo_->AddDelegation(b));
  tuf::DelegationSetup shared{
      .name = "shared", .parent = "a", .paths = std::vector<std::string>{"x/*", "y/*"}};
  ASSERT_TRUE(repo_->AddDelegation(shared));
  tuf::DelegationSetup decoy{
      .name = "decoy", .parent = "b", .paths = std::vector<std::string>{"y/*"}};
  ASSERT_TRUE(repo_->AddDelegation(decoy));
  repo_->AddTarget("x/1", tuf::TargetSource::FromContent("x one"), "shared");
  repo_->AddTarget("y/1", tuf::TargetSource::FromContent("y one"), "shared");
  Publish();
  // b's delegation to "decoy" (key K2) becomes one to "shared".
  Rewrite("b.json", [&](json& env) {
    env["signed"]["delegations"]["roles"][0]["name"] = "shared";
    auto resigned = tuf::SignMetadata(env["signed"], repo_->role("b").keys);
    ASSERT_TRUE(resigned);
    env = *resigned;
  });
  ASSERT_EQ(Init().code, 0);

  Outcome dl = Download({"x/1", "y/1"});
  EXPECT_EQ(dl.code, 1) << "y/1 was trusted through a delegation to other keys";
  EXPECT_THAT(dl.err, HasSubstr("shared: signature threshold not met (0 of 1)"));
  EXPECT_EQ(scratch_.Read(Downloaded("x/1")), "x one");
  EXPECT_FALSE(scratch_.Exists(Downloaded("y/1")));
}

}  // namespace
}  // namespace orvix
