/*
 * Tests the file keyring through New, Storage and StoragePassword against real scratch
 * directories. They check the on-disk form, covering file names, the encrypted record, and
 * permissions under several umasks. They also check that Contains looks only at file names, how
 * missing, unreadable, tampered and invalid items fail, and that failed writes leave the old item
 * and no temporary file behind. Some tests build or alter tokens directly with the JWE functions
 * and write them into the item file, so that record-level checks in Get are reached.
 */
#include "keyring/keyring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "core/filepath.h"
#include "core/test_support.h"
#include "keyring/default_password.h"
#include "keyring/encoding.h"
#include "keyring/jwe.h"

namespace orvix::keyring {
namespace {

using core::testing::PermissionsOf;
using core::testing::ScratchDir;
using core::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using core::testing::UmaskGuard;

constexpr char kPrefix[] = "quorvane.orvixclient";
constexpr char kPassword[] = "fig or melon";

// Sets or clears an environment variable for one test and puts the old value back.
class EnvGuard {
 public:
  // The old value is copied into a string at once, since a later setenv or unsetenv may invalidate
  // the pointer getenv returned; a null value unsets the variable.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what was there before: the old value, or no variable at all.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Held as a raw pointer, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Reads in binary mode so token bytes compare exactly; a missing file yields an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A listing failure is recorded and an empty list is returned, so the calling test can go on.
std::vector<std::string> Names(const std::string& dir) {
  auto names = core::ReadDirNames(dir);
  EXPECT_TRUE(names.has_value());
  return names.value_or(std::vector<std::string>{});
}

// On failure the expectation is recorded and nullptr is returned, which is why each test asserts
// the storage is non-null before using it.
std::unique_ptr<Storage> Open(const std::string& dir, std::string password = kPassword) {
  auto storage = New(kPrefix, dir, std::move(password));
  EXPECT_TRUE(storage.has_value()) << storage.error().Text();
  return storage ? std::move(storage).value() : nullptr;
}

// '.' is not percent-encoded, so the item for ".access-token" is stored under this file name.
const std::string kItemFile = std::string(kPrefix) + ".access-token";

TEST(KeyringTest, RoundTrip) {
  ScratchDir tmp;
  auto storage = Open(tmp.Sub("store"));
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "token-1").ok());
  auto got = storage->Get(".access-token");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "token-1");

  // Overwrite, binary bytes and the empty value all come back exactly.
  std::string binary("\0\x01\xfe\xff\n", 5);
  // Each Set must be read back exactly: an overwrite, NUL with 0xfe and 0xff bytes, and the empty
  // value.
  for (const std::string& value : {std::string("token-2"), binary, std::string()}) {
    ASSERT_TRUE(storage->Set(".access-token", value).ok());
    got = storage->Get(".access-token");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, value);
  }

  // A second storage on the same directory (another program) reads the same item.
  auto other = Open(tmp.Sub("store"));
  ASSERT_NE(other, nullptr);
  // Written through the first storage after the second was opened, so the second's Get has to read
  // the file again rather than rely on anything held earlier.
  ASSERT_TRUE(storage->Set(".access-token", "shared").ok());
  got = other->Get(".access-token");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "shared");
}

TEST(KeyringTest, FileNameIsEncodedFullKey) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "a").ok());
  ASSERT_TRUE(storage->Set("/sub/dir%name", "b").ok());
  // '/' becomes %2F and '%' becomes %25, so "/sub/dir%name" stays a single directory entry and no
  // subdirectory appears.
  EXPECT_THAT(Names(tmp.path()),
              UnorderedElementsAre(kItemFile, std::string(kPrefix) + "%2Fsub%2Fdir%25name"));
  auto got = storage->Get("/sub/dir%name");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "b");
}

TEST(KeyringTest, ItemIsEncryptedRecord) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "my token").ok());
  std::string token = ReadAll(tmp.Sub(kItemFile));
  // Neither the value nor its base64 form may appear anywhere in the file.
  EXPECT_EQ(token.find("my token"), std::string::npos);
  EXPECT_EQ(token.find(Base64Encode("my token")), std::string::npos);

  auto header_text = Base64UrlDecode(token.substr(0, token.find('.')));
  ASSERT_TRUE(header_text.has_value());
  auto header = nlohmann::json::parse(*header_text);
  EXPECT_EQ(header["alg"], "PBES2-HS256+A128KW");
  EXPECT_EQ(header["enc"], "A256GCM");
  EXPECT_EQ(header["p2c"], 8192);
  ASSERT_TRUE(header["created"].is_string());
  // RFC 3339: date, "T", time, then "Z" or an offset.
  EXPECT_THAT(header["created"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                      "(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})"));

  // Decrypting with the storage password gives the exact record text, with members in the order
  // SetItem writes them.
  auto plain = Decrypt(token, kPassword);
  ASSERT_TRUE(plain.has_value()) << plain.error().Text();
  EXPECT_EQ(*plain,
            "{\"Key\":\"quorvane.orvixclient.access-token\",\"Data\":\"bXkgdG9rZW4=\","
            "\"Label\":\"\",\"Description\":\"\",\"KeychainNotTrustApplication\":false,"
            "\"KeychainNotSynchronizable\":false}");
}

TEST(KeyringTest, PermissionsDoNotDependOnUmask) {
  // Each umask, including 077 and 0, must give 0700 for every created directory, both parents
  // included, and 0600 for the item.
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
    UmaskGuard umask(mask);
    ScratchDir tmp;
    const std::string dir = tmp.Sub("a/b/keyring");
    auto storage = Open(dir);
    ASSERT_NE(storage, nullptr);
    ASSERT_TRUE(storage->Set(".access-token", "x").ok());
    EXPECT_EQ(PermissionsOf(tmp.Sub("a")), 0700u) << mask;
    EXPECT_EQ(PermissionsOf(tmp.Sub("a/b")), 0700u) << mask;
    EXPECT_EQ(PermissionsOf(dir), 0700u) << mask;
    EXPECT_EQ(PermissionsOf(dir + "/" + kItemFile), 0600u) << mask;
  }
}

TEST(KeyringTest, ExistingDirectoryKeepsItsPermissions) {
  ScratchDir tmp;
  // The existing directory is set to 0750 first, and New must leave that mode alone.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0750), 0);
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(PermissionsOf(tmp.path()), 0750u);
}

TEST(KeyringTest, ReplacedFileGetsPrivateModeAgain) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "x").ok());
  // Loosened by hand to 0644; the next Set replaces the file, which gets 0600 again.
  ASSERT_EQ(::chmod(tmp.Sub(kItemFile).c_str(), 0644), 0);
  ASSERT_TRUE(storage->Set(".access-token", "y").ok());
  EXPECT_EQ(PermissionsOf(tmp.Sub(kItemFile)), 0600u);
}

TEST(KeyringTest, DirectoryThatIsAFile) {
  ScratchDir tmp;
  WriteFile(tmp.Sub("file"), "x");
  auto storage = New(kPrefix, tmp.Sub("file"), kPassword);
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().Text(),
            "failed to create keyring storage: " + tmp.Sub("file") + " is a file, not a directory");

  // A file on the way to the directory fails as well.
  storage = New(kPrefix, tmp.Sub("file/below"), kPassword);
  ASSERT_FALSE(storage.has_value());
  // Only the prefix is checked, since this failure arises while creating the path rather than from
  // the is-a-file check.
  EXPECT_THAT(storage.error().Text(), StartsWith("failed to create keyring storage: "));
}

TEST(KeyringTest, EmptyDirectory) {
  auto storage = New(kPrefix, "", kPassword);
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().Text(),
            "failed to create keyring storage: No directory provided for file keyring");
}

TEST(KeyringTest, MissingItem) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  auto got = storage->Get(".access-token");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "failed to get keyring object: The specified item could not be found in the keyring");
  // The cause is still ErrKeyNotFound after wrapping, so callers can test for a missing item.
  EXPECT_TRUE(got.error().Is(ErrKeyNotFound()));
}

TEST(KeyringTest, UnreadableItemIsNotReportedAsMissing) {
  ScratchDir tmp;
  // A directory at the item path can be opened but not read, so the error comes from read and is
  // not mistaken for a missing item.
  ASSERT_EQ(::mkdir(tmp.Sub(kItemFile).c_str(), 0700), 0);
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  auto got = storage->Get(".access-token");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().Is(ErrKeyNotFound()));
  EXPECT_THAT(got.error().Text(), StartsWith("failed to get keyring object: read "));
}

TEST(KeyringTest, WrongPasswordFailsAndLeavesFileAlone) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "x").ok());
  const std::string before = ReadAll(tmp.Sub(kItemFile));

  // A second storage on the same directory with a different password.
  auto wrong = Open(tmp.path(), "fig or lemon");
  ASSERT_NE(wrong, nullptr);
  auto got = wrong->Get(".access-token");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "failed to get keyring object: jwe: key unwrap failed: wrong password or damaged key");
  // Contains still reports the item, because it only compares file names and never decrypts.
  auto contains = wrong->Contains(".access-token");
  ASSERT_TRUE(contains.has_value());
  EXPECT_TRUE(*contains);

  // The failed Get changed nothing: the file bytes are the same, and the right password still
  // reads the value.
  EXPECT_EQ(ReadAll(tmp.Sub(kItemFile)), before);
  got = storage->Get(".access-token");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "x");
}

TEST(KeyringTest, TamperedItemsFailCleanly) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "secret").ok());
  const std::string token = ReadAll(tmp.Sub(kItemFile));
  auto parts = base::SplitString(token, '.');
  ASSERT_EQ(parts.size(), 5u);

  // Flips bit 0x40 of the first decoded byte in one segment and rebuilds the token from the other
  // segments as stored.
  auto flip_in_segment = [&](size_t segment) {
    auto bytes = Base64UrlDecode(parts[segment]);
    EXPECT_TRUE(bytes.has_value());
    std::string b = bytes.value_or("x");
    b[0] ^= 0x40;
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) out += '.';
      out += i == segment ? Base64UrlEncode(b) : std::string(parts[i]);
    }
    return out;
  };
  // Only the created member changes, yet decryption must fail because the protected header is
  // authenticated.
  auto header = nlohmann::json::parse(*Base64UrlDecode(parts[0]));
  header["created"] = "2000-01-01T00:00:00Z";
  std::string new_header = Base64UrlEncode(header.dump());

  // "" has too few parts, and half the token is cut mid-segment, so that case requires only the
  // "jwe: " prefix.
  const std::pair<std::string, std::string> cases[] = {
      {flip_in_segment(3), "failed to get keyring object: jwe: bad tag"},
      {flip_in_segment(4), "failed to get keyring object: jwe: bad tag"},
      {new_header + token.substr(token.find('.')), "failed to get keyring object: jwe: bad tag"},
      {"", "failed to get keyring object: jwe: malformed compact serialization"},
      {"not a token at all", "failed to get keyring object: jwe: malformed"},
      {token.substr(0, token.size() / 2), "failed to get keyring object: jwe: "},
  };
  for (const auto& [content, want] : cases) {
    // Each case overwrites the item file, and the same storage reads it again.
    WriteFile(tmp.Sub(kItemFile), content, 0600);
    auto got = storage->Get(".access-token");
    ASSERT_FALSE(got.has_value()) << content;
    EXPECT_THAT(got.error().Text(), StartsWith(want)) << content;
  }
}

TEST(KeyringTest, ItemWithHugeIterationCountIsRefusedQuickly) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "secret").ok());
  const std::string token = ReadAll(tmp.Sub(kItemFile));
  auto header = nlohmann::json::parse(*Base64UrlDecode(token.substr(0, token.find('.'))));
  // Above the 1000000 upper bound; the item must be refused in under 100 ms, before any key
  // derivation.
  header["p2c"] = 4000000000LL;
  WriteFile(tmp.Sub(kItemFile), Base64UrlEncode(header.dump()) + token.substr(token.find('.')),
            0600);
  auto start = std::chrono::steady_clock::now();
  auto got = storage->Get(".access-token");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            "failed to get keyring object: jwe: p2c out of range: 4000000000 not in "
            "[1000, 1000000]");
  EXPECT_LT(took, std::chrono::milliseconds(100));
}

TEST(KeyringTest, DecryptedButInvalidRecord) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  // These records are encrypted directly with the storage password, so they pass decryption and
  // fail only at the record checks in GetItem.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "failed to get keyring object: invalid keyring item: "},
      {"[1]", "failed to get keyring object: invalid keyring item: not a JSON object"},
      {R"({"Data":5})", "failed to get keyring object: invalid keyring item: Data is not a string"},
      {R"({"Data":"***"})",
       "failed to get keyring object: invalid keyring item: Data is not valid base64"},
  };
  for (const auto& [record, want] : cases) {
    auto token = Encrypt(record, kPassword, {{"created", "2024-01-01T00:00:00Z"}});
    ASSERT_TRUE(token.has_value());
    WriteFile(tmp.Sub(kItemFile), *token, 0600);
    auto got = storage->Get(".access-token");
    ASSERT_FALSE(got.has_value()) << record;
    EXPECT_THAT(got.error().Text(), StartsWith(want)) << record;
  }
  // A record without data holds the empty value.
  auto token = Encrypt(R"({"Key":"k","Data":null})", kPassword, nullptr);
  ASSERT_TRUE(token.has_value());
  WriteFile(tmp.Sub(kItemFile), *token, 0600);
  auto got = storage->Get(".access-token");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "");
}

TEST(KeyringTest, ContainsSeesItemsAndEveryOtherFile) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  // A failing Contains is recorded as a test failure and counts as false.
  auto has = [&](Storage& s, std::string_view key) {
    auto r = s.Contains(key);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(false);
  };
  EXPECT_FALSE(has(*storage, ".access-token"));
  ASSERT_TRUE(storage->Set(".access-token", "").ok());
  // Set with an empty value still creates the file, so Contains turns true.
  EXPECT_TRUE(has(*storage, ".access-token"));
  EXPECT_FALSE(has(*storage, ".other"));

  // Every file counts as a key, decoded, whatever its content.
  WriteFile(tmp.Sub("dynamic_config.yaml"), "zolt-url: x\n", 0660);
  WriteFile(tmp.Sub("a%2Fb%25c"), "", 0600);
  // An empty prefix makes the full key equal the key name, so names match decoded file names
  // directly.
  auto bare = New("", tmp.path(), kPassword);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(has(**bare, "dynamic_config.yaml"));
  EXPECT_TRUE(has(**bare, "a/b%c"));
  EXPECT_TRUE(has(**bare, "quorvane.orvixclient.access-token"));
  // The literal encoded name is not found: the file decodes to "a/b%c", and Contains compares
  // decoded names.
  EXPECT_FALSE(has(**bare, "a%2Fb%25c"));
}

TEST(KeyringTest, ContainsFailsWhenDirectoryIsGone) {
  ScratchDir tmp;
  auto storage = Open(tmp.Sub("store"));
  ASSERT_NE(storage, nullptr);
  // Removes the still-empty store directory that New created.
  ASSERT_EQ(::rmdir(tmp.Sub("store").c_str()), 0);
  auto r = storage->Contains(".access-token");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to read keyring keys: open " + tmp.Sub("store") +
                                  ": no such file or directory");
  // Writing brings the directory back.
  ASSERT_TRUE(storage->Set(".access-token", "x").ok());
  // SetItem calls MakeDirAll again, which recreates the directory with 0700.
  EXPECT_EQ(PermissionsOf(tmp.Sub("store")), 0700u);
}

TEST(KeyringTest, InvalidKeysAreRefused) {
  ScratchDir tmp;
  // With an empty prefix, an empty key name yields an empty full key and so reaches CheckKey.
  auto bare = New("", tmp.path(), kPassword);
  ASSERT_TRUE(bare.has_value());
  // The NUL key is built with an explicit length of 3, so the NUL stays inside the string.
  for (std::string key :
       {std::string(), std::string("."), std::string(".."), std::string("a\0b", 3)}) {
    auto set = (*bare)->Set(key, "x");
    ASSERT_FALSE(set.ok());
    EXPECT_THAT(set.error().Text(),
                StartsWith("failed to set keyring object: invalid keyring key"));
    auto got = (*bare)->Get(key);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(),
                StartsWith("failed to get keyring object: invalid keyring key"));
  }
  // Nothing may be written to the directory for a refused key.
  EXPECT_TRUE(Names(tmp.path()).empty());
}

TEST(KeyringTest, WritesLeaveNoTemporaryFiles) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  // Ten writes across two items must leave exactly the two item files.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(storage->Set(".access-token", base::Sprintf("token-%d", i)).ok());
    ASSERT_TRUE(storage->Set(".second", "x").ok());
  }
  EXPECT_THAT(Names(tmp.path()), ElementsAre(kItemFile, std::string(kPrefix) + ".second"));
}

TEST(KeyringTest, FailedWriteKeepsOldItemAndRemovesTemporaryFile) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  ASSERT_TRUE(storage->Set(".access-token", "old").ok());
  const std::string before = ReadAll(tmp.Sub(kItemFile));

  // A file size limit below the item's size makes the write fail half-way, even for root.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // SIGXFSZ is ignored, so exceeding the limit makes write fail with EFBIG instead of ending the
  // process.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit small = old_limit;
  // 64 bytes is far below the item size: the 1000-byte value alone becomes 1336 base64 characters
  // before the record is encrypted.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto set = storage->Set(".access-token", std::string(1000, 'n'));
  // The limit and handler are restored before any ASSERT that could return early, so a failure
  // cannot leave the process limited.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);

  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.error().Text(), StartsWith("failed to set keyring object: write "));
  EXPECT_THAT(set.error().Text(), HasSubstr("file too large"));
  // The old bytes remain and only the item file is listed, so the temporary file was removed.
  EXPECT_EQ(ReadAll(tmp.Sub(kItemFile)), before);
  EXPECT_THAT(Names(tmp.path()), ElementsAre(kItemFile));
  auto got = storage->Get(".access-token");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "old");
}

TEST(KeyringTest, FailedRenameRemovesTemporaryFile) {
  ScratchDir tmp;
  auto storage = Open(tmp.path());
  ASSERT_NE(storage, nullptr);
  // A non-empty directory where the item belongs cannot be replaced by a file.
  ASSERT_EQ(::mkdir(tmp.Sub(kItemFile).c_str(), 0700), 0);
  // A file inside keeps the directory non-empty, so rename cannot replace it with the new item.
  WriteFile(tmp.Sub(kItemFile + "/inside"), "x");
  auto set = storage->Set(".access-token", "x");
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.error().Text(), StartsWith("failed to set keyring object: rename "));
  // Only the directory remains, so no temporary file is left after the failed rename.
  EXPECT_THAT(Names(tmp.path()), ElementsAre(kItemFile));
}

// Each block installs its own guard, which restores the variable at the block's end. Unset and
// empty both give the build default, and a non-empty value wins.
TEST(StoragePasswordTest, EnvironmentOverridesBuildDefault) {
  {
    EnvGuard env("ORVIX_KEYRING_PASSWORD", nullptr);
    EXPECT_EQ(StoragePassword(), internal::kDefaultStoragePassword);
  }
  {
    EnvGuard env("ORVIX_KEYRING_PASSWORD", "");
    EXPECT_EQ(StoragePassword(), internal::kDefaultStoragePassword);
  }
  {
    EnvGuard env("ORVIX_KEYRING_PASSWORD", "another one");
    EXPECT_EQ(StoragePassword(), "another one");
  }
}

}  // namespace
}  // namespace orvix::keyring
