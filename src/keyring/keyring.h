// Secret storage: a small encrypted key store kept as one file per item in a private directory.
//
// Every item is a JSON record (Key, Data as base64, Label, Description and two keychain flags)
// encrypted as a compact JWE under the storage password, written atomically with permissions
// 0600. The item's full key is the storage prefix followed directly by the key name given to
// Get, Set and Contains; its file name is that full key with "%" and "/" percent-encoded.
//
//   auto storage = keyring::New("quorvane.orvixclient", dir, keyring::StoragePassword());
//   if (storage) auto token = (*storage)->Get(".access-token");
#ifndef ORVIX_KEYRING_KEYRING_H_
#define ORVIX_KEYRING_KEYRING_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace orvix::keyring {

class Storage {
 public:
  virtual ~Storage() = default;

  // Whether an item with this key name exists. Fails with "failed to read keyring keys: %w".
  virtual base::Result<bool> Contains(std::string_view key) = 0;
  // The bytes stored under the key name. Fails with "failed to get keyring object: %w"; a
  // missing item wraps ErrKeyNotFound().
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  // Stores the bytes under the key name, replacing any earlier value. Fails with
  // "failed to set keyring object: %w".
  virtual base::Status Set(std::string_view key, std::string_view data) = 0;
};

// The cause of a Get of a missing item: "The specified item could not be found in the keyring".
// Always the same error, so callers can test for it with Error::Is.
const base::Error& ErrKeyNotFound();

// Opens the file-backed storage in `directory`, creating it and its missing parents with 0700.
// Fails with "failed to create keyring storage: %w" wrapping "No directory provided for file
// keyring" for an empty path or "<directory> is a file, not a directory".
base::Result<std::unique_ptr<Storage>> New(std::string prefix, std::string directory,
                                           std::string password);

// The storage password shared by every program that opens the same store: the environment
// variable ORVIX_KEYRING_PASSWORD when set and non-empty, otherwise the build-time default (the
// CMake cache variable ORVIX_KEYRING_PASSWORD, "fig or melon" unless changed). Programs that
// disagree on it cannot read each other's items. It is a secret: never log it.
std::string StoragePassword();

}  // namespace orvix::keyring

#endif  // ORVIX_KEYRING_KEYRING_H_
