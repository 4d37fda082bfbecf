/*
 * Stores secrets as one encrypted file per item. New checks or creates the directory and returns a
 * FileStorage holding the prefix, directory and password. Set wraps the base64 data in a JSON
 * record, encrypts it with Encrypt and writes it atomically; Get reads the file, decrypts it and
 * unpacks Data again. Contains only lists the directory and compares decoded file names, so it
 * neither reads nor decrypts items. Record text is wiped with OPENSSL_cleanse once it is no longer
 * needed, and the password is wiped when the storage is destroyed.
 */
#include "keyring/keyring.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"
#include "core/atomic_file.h"
#include "core/directories.h"
#include "core/fd.h"
#include "core/filepath.h"
#include "keyring/default_password.h"
#include "keyring/encoding.h"
#include "keyring/jwe.h"
#include "log/logger.h"

namespace orvix::keyring {

namespace {

// Passed explicitly to MakeDirAll and WriteFileAtomic, so the tests expect these modes whatever
// the umask.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// A full key becomes exactly one directory entry: no "." or "..", no NUL cutting the path.
base::Status CheckKey(const std::string& full_key) {
  // Checked on the full key after the prefix is added, so with an empty prefix an empty name is
  // refused as well; a NUL would end the C path early.
  if (full_key.empty() || full_key == "." || full_key == ".." ||
      full_key.find('\0') != std::string::npos) {
    return base::Errorf("invalid keyring key %q", full_key);
  }
  return {};
}

base::Result<std::string> ReadFile(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Error::FromErrno(errno, "open " + path);
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // Retries reads interrupted by a signal. Any other failure keeps its errno in the error,
      // which lets GetItem tell ENOENT apart from other causes.
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class FileStorage : public Storage {
 public:
  FileStorage(std::string prefix, std::string directory, std::string password)
      : prefix_(std::move(prefix)), dir_(std::move(directory)), password_(std::move(password)) {}
  // Wipes the password bytes before the string's memory is released.
  ~FileStorage() override { OPENSSL_cleanse(password_.data(), password_.size()); }

  base::Result<bool> Contains(std::string_view key) override {
    const std::string full_key = prefix_ + std::string(key);
    auto names = core::ReadDirNames(dir_);
    if (!names) return base::Errorf("failed to read keyring keys: %w", names.error());
    // Every file in the directory is compared by its decoded name, whatever its content; CheckKey
    // is not applied here.
    for (const std::string& name : *names) {
      if (DecodeFileName(name) == full_key) return true;
    }
    return false;
  }

  base::Result<std::string> Get(std::string_view key) override {
    auto data = GetItem(prefix_ + std::string(key));
    if (!data) return base::Errorf("failed to get keyring object: %w", data.error());
    return std::move(data).value();
  }

  base::Status Set(std::string_view key, std::string_view data) override {
    auto status = SetItem(prefix_ + std::string(key), data);
    if (!status) return base::Errorf("failed to set keyring object: %w", status.error());
    return {};
  }

 private:
  base::Result<std::string> GetItem(const std::string& full_key) {
    ORVIX_RETURN_IF_ERROR(CheckKey(full_key));
    auto token = ReadFile(core::JoinPath({dir_, EncodeFileName(full_key)}));
    if (!token) {
      // Only a missing file maps to ErrKeyNotFound; any other open or read failure is passed on
      // unchanged.
      if (token.error().Errno() == ENOENT) return ErrKeyNotFound();
      return token.error();
    }
    auto plaintext = Decrypt(*token, password_);
    if (!plaintext) return plaintext.error();
    nlohmann::json item;
    try {
      item = nlohmann::json::parse(*plaintext);
    } catch (const nlohmann::json::exception& e) {
      // The decrypted record is wiped on both paths: here on a parse error, and below after a
      // successful parse.
      OPENSSL_cleanse(plaintext->data(), plaintext->size());
      return base::Errorf("invalid keyring item: %s", e.what());
    }
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
    if (!item.is_object()) return base::Error("invalid keyring item: not a JSON object");
    auto data = item.find("Data");
    // An item written with no bytes may carry null instead of "".
    if (data == item.end() || data->is_null()) return std::string();
    if (!data->is_string()) return base::Error("invalid keyring item: Data is not a string");
    // Data uses standard base64, not the base64url used for the token segments.
    auto bytes = Base64Decode(data->get_ref<const std::string&>());
    if (!bytes) return base::Error("invalid keyring item: Data is not valid base64");
    return std::move(*bytes);
  }

  base::Status SetItem(const std::string& full_key, std::string_view data) {
    ORVIX_RETURN_IF_ERROR(CheckKey(full_key));
    // The directory may have been removed since the storage was opened.
    ORVIX_RETURN_IF_ERROR(core::MakeDirAll(dir_, kDirMode));
    // ordered_json keeps members in the order written, so the stored record text is fixed: Key,
    // Data, Label, Description, then the two flags.
    nlohmann::ordered_json item = {
        {"Key", full_key},
        {"Data", Base64Encode(data)},
        {"Label", ""},
        {"Description", ""},
        {"KeychainNotTrustApplication", false},
        {"KeychainNotSynchronizable", false},
    };
    std::string plaintext;
    // dump throws on a string that is not valid UTF-8. Data is base64 and the other strings are
    // empty, so only the key can cause it, hence the "invalid keyring key" text.
    try {
      plaintext = item.dump();
    } catch (const nlohmann::json::exception& e) {
      return base::Errorf("invalid keyring key: %s", e.what());
    }
    const nlohmann::json header = {
        {"created", log::FormatTimestamp(base::SystemClock().Now())},
    };
    auto token = Encrypt(plaintext, password_, header);
    // The record is wiped before the result is checked, so it is cleared whether or not Encrypt
    // succeeded.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!token) return token.error();
    // The file name is the percent-encoded full key, inside the storage directory.
    return core::WriteFileAtomic(core::JoinPath({dir_, EncodeFileName(full_key)}), *token,
                                 kFileMode);
  }

  const std::string prefix_;
  const std::string dir_;
  std::string password_;
};

}  // namespace

const base::Error& ErrKeyNotFound() {
  // Built once on the first call; every call returns a reference to this same object.
  static const base::Error err("The specified item could not be found in the keyring");
  return err;
}

base::Result<std::unique_ptr<Storage>> New(std::string prefix, std::string directory,
                                           std::string password) {
  auto fail = [](const base::Error& cause) {
    return base::Errorf("failed to create keyring storage: %w", cause);
  };
  if (directory.empty()) return fail(base::Error("No directory provided for file keyring"));
  struct stat st;
  // An existing directory is used as it is, with its permissions untouched. A missing one is
  // created along with its parents. Any other stat failure is reported, such as ENOTDIR when a
  // file lies on the path.
  if (::stat(directory.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return fail(base::Errorf("%s is a file, not a directory", directory));
    }
  } else if (errno == ENOENT) {
    if (auto made = core::MakeDirAll(directory, kDirMode); !made) return fail(made.error());
  } else {
    return fail(base::Error::FromErrno(errno, "stat " + directory));
  }
  return std::unique_ptr<Storage>(
      new FileStorage(std::move(prefix), std::move(directory), std::move(password)));
}

std::string StoragePassword() {
  const char* env = std::getenv("ORVIX_KEYRING_PASSWORD");
  // An empty variable counts as unset and falls back to the build default.
  if (env != nullptr && *env != '\0') return env;
  return std::string(internal::kDefaultStoragePassword);
}

}  // namespace orvix::keyring
