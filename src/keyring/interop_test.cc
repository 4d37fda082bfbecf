// Interoperability with an independent JOSE implementation: tokens and keyring items written
// here must open there and the other way round. The peer is tests/peers/jwe.mjs on node; CI
// installs both, so a missing peer fails the tests instead of skipping them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "core/command.h"
#include "core/test_support.h"
#include "keyring/encoding.h"
#include "keyring/jwe.h"
#include "keyring/keyring.h"

namespace orvix::keyring {
namespace {

// Literal concatenation with ORVIX_SOURCE_DIR gives an absolute path, whatever the test's working
// directory.
constexpr char kPeerDir[] = ORVIX_SOURCE_DIR "/tests/peers";
constexpr char kPassword[] = "fig or melon";
// Item files are named as this prefix followed by the key given to Set, and the tests below read
// and write them under that name.
constexpr char kPrefix[] = "quorvane.orvixclient";

// ok is true only when the process ran and exited successfully. err gathers stderr lines, followed
// by the failure text.
struct PeerResult {
  bool ok = false;
  std::string out;  // lines joined with "\n", no trailing line break
  std::string err;
};

// Checks that node and the peer's modules are installed; the message says how to fix it.
::testing::AssertionResult PeerAvailable() {
  // The lookup result is scoped to the if and is used only to test that node can be found.
  if (auto node = core::LookPath("node"); !node) {
    return ::testing::AssertionFailure()
           << "node is not installed (" << node.error().Text()
           << "); run scripts/install-deps, which CI does before the tests";
  }
  const std::string jose = std::string(kPeerDir) + "/node_modules/jose/package.json";
  // A readable jose package manifest is taken as proof that the peer's modules are installed.
  if (::access(jose.c_str(), R_OK) != 0) {
    return ::testing::AssertionFailure()
           << kPeerDir << "/node_modules is missing; run: npm ci --prefix " << kPeerDir;
  }
  return ::testing::AssertionSuccess();
}

// Runs the peer with mode and password as arguments and input on stdin, collecting stdout and
// stderr separately.
PeerResult RunPeer(const std::string& mode, const std::string& password, const std::string& input) {
  core::Command cmd("node", {"jwe.mjs", mode, password});
  cmd.set_dir(kPeerDir);
  cmd.set_stdin_data(input);
  PeerResult result;
  std::vector<std::string> lines;
  cmd.set_stdout_handler([&lines](std::string_view line) { lines.emplace_back(line); });
  cmd.set_stderr_handler(
      [&result](std::string_view line) { result.err += std::string(line) + "\n"; });
  auto status = cmd.Run();
  // When Run itself fails, its error replaces any stderr collected so far, and ok stays false.
  if (!status) {
    result.err = status.error().Text();
    return result;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) result.out += '\n';
    result.out += lines[i];
  }
  // A process that ran but failed keeps its stderr and gets the status text appended after it.
  result.ok = status->Success();
  if (!result.ok) result.err += status->Text();
  return result;
}

// Reads the whole file as bytes. An unreadable path gives an empty string rather than an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class InteropTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test body from running when the peer check fails.
  void SetUp() override { ASSERT_TRUE(PeerAvailable()); }
};

TEST_F(InteropTest, PeerDecryptsOurTokens) {
  // The empty plaintext covers a token whose ciphertext part is empty.
  for (const std::string plain : {"hello from the agent", "ünïcödé ✓ and\ttabs", ""}) {
    auto token = Encrypt(plain, kPassword, {{"created", "2024-05-06T07:08:09Z"}});
    ASSERT_TRUE(token.has_value()) << token.error().Text();
    PeerResult r = RunPeer("decrypt", kPassword, *token);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out, plain);
  }
}

TEST_F(InteropTest, WeDecryptPeerTokens) {
  const std::vector<std::string> plains = {"hello from the peer", "ünïcödé ✓",
                                           std::string(5000, 'p')};
  for (const std::string& plain : plains) {
    PeerResult r = RunPeer("encrypt", kPassword, plain);
    ASSERT_TRUE(r.ok) << r.err;
    // The protected header is the text before the first '.'. A bad decode parses "{}" instead, so
    // the field checks below fail rather than throw.
    auto header =
        nlohmann::json::parse(Base64UrlDecode(r.out.substr(0, r.out.find('.'))).value_or("{}"));
    EXPECT_EQ(header["alg"], "PBES2-HS256+A128KW");
    EXPECT_EQ(header["enc"], "A256GCM");
    EXPECT_TRUE(header["created"].is_string());
    auto back = Decrypt(r.out, kPassword);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(InteropTest, WrongPasswordFailsOnBothSides) {
  // nullptr becomes a null JSON value, which Encrypt treats as having no extra header.
  auto token = Encrypt("x", kPassword, nullptr);
  ASSERT_TRUE(token.has_value());
  // Both directions are covered: our token opened with the wrong password, then a peer token made
  // with "wrong" opened with kPassword.
  EXPECT_FALSE(RunPeer("decrypt", "wrong", *token).ok);
  PeerResult r = RunPeer("encrypt", "wrong", "x");
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_FALSE(Decrypt(r.out, kPassword).has_value());
}

TEST_F(InteropTest, PeerReadsKeyringItem) {
  core::testing::ScratchDir tmp;
  // New is given the scratch directory, so the item file is written there under the prefix.
  auto storage = New(kPrefix, tmp.path(), kPassword);
  ASSERT_TRUE(storage.has_value()) << storage.error().Text();
  ASSERT_TRUE((*storage)->Set(".access-token", "token from agent").ok());
  PeerResult r =
      RunPeer("decrypt", kPassword, ReadAll(tmp.path() + "/" + kPrefix + ".access-token"));
  ASSERT_TRUE(r.ok) << r.err;
  // The item is a JSON object whose Key joins the prefix and key and whose Data is base64 of the
  // stored value; the other fields keep their empty defaults.
  auto item = nlohmann::json::parse(r.out);
  EXPECT_EQ(item["Key"], "quorvane.orvixclient.access-token");
  EXPECT_EQ(item["Data"], Base64Encode("token from agent"));
  EXPECT_EQ(item["Label"], "");
  EXPECT_EQ(item["Description"], "");
  EXPECT_EQ(item["KeychainNotTrustApplication"], false);
  EXPECT_EQ(item["KeychainNotSynchronizable"], false);
}

TEST_F(InteropTest, KeyringReadsPeerItem) {
  core::testing::ScratchDir tmp;
  // ordered_json keeps the fields in the order written here when the item is dumped.
  nlohmann::ordered_json item = {
      {"Key", "quorvane.orvixclient.access-token"},
      {"Data", Base64Encode("token from peer")},
      {"Label", ""},
      {"Description", ""},
      {"KeychainNotTrustApplication", false},
      {"KeychainNotSynchronizable", false},
  };
  PeerResult r = RunPeer("encrypt", kPassword, item.dump());
  ASSERT_TRUE(r.ok) << r.err;
  // The peer's token is placed where the keyring looks for the item, so Get below has to open a
  // file it did not write.
  core::testing::WriteFile(tmp.path() + "/" + kPrefix + ".access-token", r.out, 0600);
  auto storage = New(kPrefix, tmp.path(), kPassword);
  ASSERT_TRUE(storage.has_value()) << storage.error().Text();
  auto got = (*storage)->Get(".access-token");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "token from peer");
}

}  // namespace
}  // namespace orvix::keyring
