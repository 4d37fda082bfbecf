// TUF interoperability with an independent implementation, both ways:
//  - repositories written by tests/peers/tuf-repo.mjs (@tufjs/models) are read by our client
//    program orvix-tuf-client, which speaks the conformance client command line
//    (init / refresh / download);
//  - a repository published by `orvix-devcloud tuf publish` is read by tests/peers/tuf-client.mjs
//    (the tuf-js Updater) through the same command line.
// Repositories are served by a static HTTP server in this process on 127.0.0.1: metadata under
// /repo/, target files under /repo/targets/. CI installs node and the peers' modules, so a
// missing peer fails the tests instead of skipping them (program.h).
//
// Built with ORVIX_SOURCE_DIR, ORVIX_TUF_CLIENT_BIN and ORVIX_DEVCLOUD_BIN defined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "core/files.h"
#include "http/test_server.h"
#include "tests/integration/program.h"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::kPeerDir;
using ::testing::Not;
using testing::Outcome;
using testing::RunProgram;
using testing::Scratch;

// The delegated role every repository variant with a delegation gets, and what it owns.
constexpr char kDelegation[] = "comp:comp/*/*";

// The files every repository carries, by target name. Names with directories matter: clients
// must keep them in URLs and may flatten them on disk.
struct InputFile {
  std::string name;
  std::string content;
};

std::vector<InputFile> InputFiles() {
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return {
      {"readme.txt", "top-level file\n"},
      {"comp/1.0.0/manifest.yaml", "name: comp\nversion: 1.0.0\n"},
      {"comp/1.0.0/payload.bin", binary},
  };
}

void WriteInputs(const Scratch& scratch, const std::string& dir) {
  for (const auto& file : InputFiles()) scratch.Write(dir + "/" + file.name, file.content);
}

// Every regular file under dir (recursively); clients choose their own names in a target dir.
std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

// Where a repository stores a target's bytes: with consistent snapshots the file name is
// prefixed by the SHA-256 of the content.
std::string StoredTargetPath(const std::string& repo, const InputFile& file, bool consistent) {
  fs::path name(file.name);
  std::string base = name.filename().string();
  if (consistent) base = core::Sha256Hex(file.content) + "." + base;
  return repo + "/targets/" + (name.parent_path() / base).string();
}

// Same length, other bytes: only the hash check can catch it.
void Tamper(const std::string& path) {
  auto content = core::ReadFile(path);
  ASSERT_TRUE(content.has_value()) << content.error().Text();
  std::string changed = *content;
  changed[0] = static_cast<char>(changed[0] ^ 0x20);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << changed;
}

// A static server for one repository directory, recording the paths it was asked for.
class RepoServer {
 public:
  explicit RepoServer(const std::string& repo_dir) {
    EXPECT_TRUE(server_->set_mount_point("/repo", repo_dir)) << repo_dir;
    // Recorded before the file handler answers, so a finished client's requests are all here.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Start();
  }
  std::string MetadataURL() const { return server_.URL("/repo"); }
  std::string TargetsURL() const { return server_.URL("/repo/targets"); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

 private:
  http::testing::LoopbackServer server_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// One TUF client behind the conformance command line.
class ConformanceClient {
 public:
  // `program` is the executable; `prefix` are arguments before the protocol's (a script).
  ConformanceClient(std::string program, std::vector<std::string> prefix, std::string work_dir)
      : program_(std::move(program)), prefix_(std::move(prefix)), work_dir_(std::move(work_dir)) {}

  Outcome Init(const std::string& metadata_dir, const std::string& trusted_root) const {
    return Run({"--metadata-dir", metadata_dir, "init", trusted_root});
  }
  Outcome Refresh(const std::string& metadata_dir, const RepoServer& server) const {
    return Run({"--metadata-dir", metadata_dir, "--metadata-url", server.MetadataURL(), "refresh"});
  }
  Outcome Download(const std::string& metadata_dir, const RepoServer& server,
                   const std::string& target, const std::string& target_dir) const {
    return Run({"--metadata-dir", metadata_dir, "--metadata-url", server.MetadataURL(),
                "--target-name", target, "--target-base-url", server.TargetsURL(), "--target-dir",
                target_dir, "download"});
  }

 private:
  Outcome Run(std::vector<std::string> args) const {
    std::vector<std::string> all = prefix_;
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(program_, std::move(all), work_dir_);
  }

  std::string program_;
  std::vector<std::string> prefix_;
  std::string work_dir_;
};

// Downloads every input file, each into a target dir of its own, and checks it holds exactly one
// file with the input's bytes; then a target changed on the server must fail and leave nothing.
void CheckDownloads(const ConformanceClient& client, RepoServer& server, const Scratch& scratch,
                    const std::string& repo, bool consistent) {
  const auto files = InputFiles();
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    const std::string out = scratch.Path("out/" + std::to_string(i));
    Outcome dl = client.Download(scratch.Path("md"), server, files[i].name, out);
    ASSERT_EQ(dl.code, 0) << dl.err;
    auto stored = RegularFiles(out);
    ASSERT_EQ(stored.size(), 1u) << "download left " << stored.size() << " files in " << out;
    auto bytes = core::ReadFile(stored[0]);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    EXPECT_EQ(core::Sha256Hex(*bytes), core::Sha256Hex(files[i].content));

    // A second download of an unchanged target succeeds and keeps one file.
    dl = client.Download(scratch.Path("md"), server, files[i].name, out);
    ASSERT_EQ(dl.code, 0) << dl.err;
    EXPECT_EQ(RegularFiles(out).size(), 1u);
  }

  const InputFile& victim = files[1];
  ASSERT_NO_FATAL_FAILURE(Tamper(StoredTargetPath(repo, victim, consistent)));
  const std::string out = scratch.Path("out/tampered");
  Outcome dl = client.Download(scratch.Path("md"), server, victim.name, out);
  EXPECT_EQ(dl.code, 1) << "a target with other bytes than its metadata was accepted";
  EXPECT_THAT(RegularFiles(out), ::testing::IsEmpty());
}

// ---- Repositories written by the independent implementation, read by our client ----

struct RepoVariant {
  const char* name;
  const char* key_type;  // ed25519, rsa, ecdsa
  bool consistent;
  bool delegation;
  int root_rotations;
};

// Test listings name the variant instead of dumping its bytes.
void PrintTo(const RepoVariant& v, std::ostream* os) { *os << v.name; }

const RepoVariant kVariants[] = {
    {"Ed25519Consistent", "ed25519", true, false, 0},
    {"Ed25519Plain", "ed25519", false, false, 0},
    {"RsaConsistent", "rsa", true, false, 0},
    {"RsaPlain", "rsa", false, false, 0},
    {"EcdsaConsistent", "ecdsa", true, false, 0},
    {"EcdsaPlain", "ecdsa", false, false, 0},
    {"Ed25519ConsistentDelegated", "ed25519", true, true, 0},
    {"RsaPlainDelegated", "rsa", false, true, 0},
    {"EcdsaConsistentRotated", "ecdsa", true, false, 3},
    {"Ed25519PlainDelegatedRotated", "ed25519", false, true, 2},
};

class PeerRepositoryTest : public ::testing::TestWithParam<RepoVariant> {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::TufPeersAvailable()); }
};

TEST_P(PeerRepositoryTest, OurClientRefreshesAndDownloads) {
  const RepoVariant& v = GetParam();
  Scratch scratch;
  WriteInputs(scratch, "in");
  const std::string repo = scratch.Path("repo");
  std::vector<std::string> gen = {std::string(kPeerDir) + "/tuf-repo.mjs",
                                  "--in",
                                  scratch.Path("in"),
                                  "--out",
                                  repo,
                                  "--key-type",
                                  v.key_type,
                                  "--consistent-snapshot",
                                  v.consistent ? "true" : "false",
                                  "--rotate-root",
                                  std::to_string(v.root_rotations)};
  if (v.delegation) {
    gen.push_back("--delegate");
    gen.push_back(kDelegation);
  }
  Outcome made = RunProgram("node", gen, scratch.dir());
  ASSERT_EQ(made.code, 0) << made.err;

  RepoServer server(repo);
  ConformanceClient client(ORVIX_TUF_CLIENT_BIN, {}, scratch.dir());
  // The client starts from the first root and must walk every rotation.
  Outcome init = client.Init(scratch.Path("md"), repo + "/1.root.json");
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_THAT(server.Paths(), ::testing::IsEmpty()) << "init must not ask the repository";

  Outcome refresh = client.Refresh(scratch.Path("md"), server);
  ASSERT_EQ(refresh.code, 0) << refresh.err;
  auto trusted = core::ReadFile(scratch.Path("md/root.json"));
  ASSERT_TRUE(trusted.has_value()) << trusted.error().Text();
  nlohmann::json root = nlohmann::json::parse(*trusted, nullptr, false);
  ASSERT_FALSE(root.is_discarded());
  EXPECT_EQ(root["signed"]["version"], v.root_rotations + 1);

  // Versioned metadata names with consistent snapshots, plain ones without.
  const auto paths = server.Paths();
  EXPECT_THAT(paths, Contains("/repo/" + std::to_string(v.root_rotations + 2) + ".root.json"));
  EXPECT_THAT(paths, Contains("/repo/timestamp.json"));
  EXPECT_THAT(paths, Contains(v.consistent ? "/repo/1.snapshot.json" : "/repo/snapshot.json"));
  EXPECT_THAT(paths, Contains(v.consistent ? "/repo/1.targets.json" : "/repo/targets.json"));
  EXPECT_THAT(paths, Not(Contains("/repo/root.json")));

  ASSERT_NO_FATAL_FAILURE(CheckDownloads(client, server, scratch, repo, v.consistent));
  const auto after = server.Paths();
  // Delegated targets are found through the delegated role's own metadata.
  if (v.delegation) {
    EXPECT_THAT(after, Contains(v.consistent ? "/repo/1.comp.json" : "/repo/comp.json"));
  }
  const InputFile manifest = InputFiles()[1];
  const std::string stored = StoredTargetPath("/repo", manifest, v.consistent);
  EXPECT_THAT(after, Contains(stored));
}

INSTANTIATE_TEST_SUITE_P(Variants, PeerRepositoryTest, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<RepoVariant>& info) {
                           return std::string(info.param.name);
                         });

// A root that rotated to keys the client never saw, without the old keys' signature, stops the
// refresh: the client must keep trusting the root it has.
TEST(PeerRepositoryNegativeTest, RootSignedOnlyByNewKeysIsRejected) {
  ASSERT_TRUE(testing::TufPeersAvailable());
  Scratch scratch;
  WriteInputs(scratch, "in");
  // Two independent repositories: the second one's 1.root.json posing as version 2 of the first
  // is signed by keys the first root does not list.
  for (const char* name : {"repo", "other"}) {
    Outcome made = RunProgram("node",
                              {std::string(kPeerDir) + "/tuf-repo.mjs", "--in", scratch.Path("in"),
                               "--out", scratch.Path(name), "--rotate-root", "1"},
                              scratch.dir());
    ASSERT_EQ(made.code, 0) << made.err;
  }
  fs::copy_file(scratch.Path("other/2.root.json"), scratch.Path("repo/2.root.json"),
                fs::copy_options::overwrite_existing);

  RepoServer server(scratch.Path("repo"));
  ConformanceClient client(ORVIX_TUF_CLIENT_BIN, {}, scratch.dir());
  ASSERT_EQ(client.Init(scratch.Path("md"), scratch.Path("repo/1.root.json")).code, 0);
  Outcome refresh = client.Refresh(scratch.Path("md"), server);
  EXPECT_EQ(refresh.code, 1);
  // Compared as JSON: a client may store the metadata it trusts in its own layout.
  auto trusted = nlohmann::json::parse(scratch.Read("md/root.json"), nullptr, false);
  EXPECT_EQ(trusted, nlohmann::json::parse(scratch.Read("repo/1.root.json")));
}

// ---- A repository published by our dev cloud, read by the independent client ----

class PublishedRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::TufPeersAvailable()); }

  Outcome Publish(const Scratch& scratch) {
    return RunProgram(ORVIX_DEVCLOUD_BIN,
                      {"tuf", "publish", "-in", scratch.Path("in"), "-out", scratch.Path("repo"),
                       "-keys", scratch.Path("keys")},
                      scratch.dir());
  }
  static ConformanceClient PeerClient(const Scratch& scratch) {
    return ConformanceClient("node", {std::string(kPeerDir) + "/tuf-client.mjs"}, scratch.dir());
  }
  // Whether the published root asks for consistent snapshots (decides stored target names).
  static bool Consistent(const Scratch& scratch) {
    auto root = nlohmann::json::parse(scratch.Read("repo/root.json"), nullptr, false);
    EXPECT_FALSE(root.is_discarded());
    return root.is_object() && root["signed"].value("consistent_snapshot", false);
  }
};

TEST_F(PublishedRepositoryTest, PeerClientRefreshesAndDownloads) {
  Scratch scratch;
  WriteInputs(scratch, "in");
  Outcome pub = Publish(scratch);
  ASSERT_EQ(pub.code, 0) << pub.err;

  RepoServer server(scratch.Path("repo"));
  ConformanceClient client = PeerClient(scratch);
  Outcome init = client.Init(scratch.Path("md"), scratch.Path("repo/root.json"));
  ASSERT_EQ(init.code, 0) << init.err;
  Outcome refresh = client.Refresh(scratch.Path("md"), server);
  ASSERT_EQ(refresh.code, 0) << refresh.err;
  for (const char* role : {"timestamp.json", "snapshot.json", "targets.json"}) {
    EXPECT_TRUE(scratch.Exists(std::string("md/") + role)) << role;
  }
  ASSERT_NO_FATAL_FAILURE(
      CheckDownloads(client, server, scratch, scratch.Path("repo"), Consistent(scratch)));
}

// Publishing again with the same key directory after a file changed gives a repository a client
// that trusted the first one follows to the new content.
TEST_F(PublishedRepositoryTest, RepublishWithSameKeysIsFollowed) {
  Scratch scratch;
  WriteInputs(scratch, "in");
  ASSERT_EQ(Publish(scratch).code, 0);

  RepoServer server(scratch.Path("repo"));
  ConformanceClient client = PeerClient(scratch);
  ASSERT_EQ(client.Init(scratch.Path("md"), scratch.Path("repo/root.json")).code, 0);
  Outcome refresh = client.Refresh(scratch.Path("md"), server);
  ASSERT_EQ(refresh.code, 0) << refresh.err;

  const std::string changed = "name: comp\nversion: 1.0.1\n";
  scratch.Write("in/comp/1.0.0/manifest.yaml", changed);
  Outcome pub = Publish(scratch);
  ASSERT_EQ(pub.code, 0) << pub.err;

  const std::string out = scratch.Path("out/changed");
  Outcome dl = client.Download(scratch.Path("md"), server, "comp/1.0.0/manifest.yaml", out);
  ASSERT_EQ(dl.code, 0) << dl.err;
  auto stored = RegularFiles(out);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(core::ReadFile(stored[0]).value_or(""), changed);
}

}  // namespace
}  // namespace orvix
