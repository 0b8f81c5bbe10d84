// The device's secret store: text values by key, encrypted with AES-256-GCM, in two files of the
// secrets directory (`keyring.key`, 32 random bytes, and `keyring.db`, a JSON store).
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time_text.h"

namespace corvane::keyring {

inline constexpr const char* kKeyFileName = "keyring.key";
inline constexpr const char* kStoreFileName = "keyring.db";

struct KeyringItem {
  std::string Key;
  std::string Value;  // Base64 of nonce, ciphertext and tag
  base::SystemTime CreatedAt{};
  base::SystemTime UpdatedAt{};
};

struct KeyringStore {
  std::map<std::string, KeyringItem> Items;
};

// The store's JSON text: compact, items by key in byte order, item fields in declaration order.
std::string EncodeStore(const KeyringStore& store);
// A missing or null "items" reads as empty; errors read "failed to unmarshal store: <reason>".
base::Result<KeyringStore> DecodeStore(std::string_view text);

// Identity of the "key not found: <key>" errors of Get and Delete.
const base::Error& ErrKeyNotFound();

// No cache: every operation reads the files again. Thread-safe. Changes take the writer side of
// an in-process lock and an exclusive advisory lock on the key file, reads the shared sides, so
// keyrings of other processes over the same files (the console commands beside the agent) do not
// lose each other's changes. Every store write goes through a 0600 temporary file, fsync and a
// rename, so a reader or a crash sees the old or the new store whole.
class Keyring {
 public:
  // Opens the keyring of `secrets_dir`, creating missing files: the key file is published only
  // once complete and never replaces one another process created first; an existing key file is
  // never replaced, and one that is not exactly 32 bytes is refused by the operations that need
  // the key (Set, Get). Other failures to examine the files surface in the operations.
  static base::Result<std::shared_ptr<Keyring>> Load(const std::string& secrets_dir);

  base::Status Set(std::string_view key, std::string_view value);
  // Stores every pair in one store write: a reader, a crash or a kill sees all of them or none.
  base::Status SetItems(const std::vector<std::pair<std::string, std::string>>& items);
  base::Result<std::string> Get(std::string_view key) const;
  base::Status Delete(std::string_view key);
  // The stored keys, in no fixed order.
  base::Result<std::vector<std::string>> List() const;

  Keyring(std::string key_file, std::string storage_file);

 private:
  base::Result<KeyringStore> loadStore() const;
  base::Status saveStore(const KeyringStore& store) const;

  std::string key_file_;
  std::string storage_file_;
  mutable std::shared_mutex mutex_;
};

// AES-256-GCM under SHA-256(key_material), fresh 12-byte nonce, layout nonce|ciphertext|tag,
// standard Base64.
base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key_material);
base::Result<std::string> Decrypt(std::string_view encoded, std::string_view key_material);

}  // namespace corvane::keyring
