#include "infrastructure/keyring/keyring.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/field_value.h"
#include "base/json_text.h"
#include "infrastructure/keyring/file_util.h"
#include "infrastructure/openssl/openssl_exit.h"

namespace corvane::keyring {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned kFileMode = 0600;

std::string JoinDir(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string UniqueTempName(const std::string& target) {
  unsigned char r[8];
  if (RAND_bytes(r, sizeof r) != 1) {
    for (auto& b : r) b = 0;
  }
  std::string hex;
  for (unsigned char b : r) hex += fmt::format("{:02x}", b);
  return fmt::format("{}.{}-{}.tmp", target, ::getpid(), hex);
}

// "<target>.<pid>-<16 hex>.tmp" of UniqueTempName: the pid of the process that wrote it.
std::optional<pid_t> TempWriter(std::string_view name, std::string_view target) {
  if (!name.starts_with(target) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(target.size());
  name.remove_suffix(4);
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 16) return std::nullopt;
  for (char c : name.substr(dash + 1)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  pid_t pid = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || ptr != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Temporaries a process left when it ended between writing and publishing (a crash, a kill -9):
// the key's holds the key itself. Those of a process that still runs may be in use and stay; this
// process's own are never in use here, since Load runs one at a time in the process.
void RemoveStaleTemporaries(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir.empty() ? std::string(".") : dir, ec);
  if (ec) return;
  const pid_t self = ::getpid();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::optional<pid_t> writer = TempWriter(name, kKeyFileName);
    if (!writer) writer = TempWriter(name, kStoreFileName);
    if (!writer) continue;
    if (*writer != self && (::kill(*writer, 0) == 0 || errno != ESRCH)) continue;
    ::unlink(entry.path().c_str());
  }
}

// Serialises Load within the process (see RemoveStaleTemporaries).
std::mutex g_load_mu;

// An advisory lock on the key file, held for one operation. Without a key file there is nothing
// to lock on and the operation goes on unlocked (it then fails where it needs the key).
class KeyFileLock {
 public:
  KeyFileLock(const std::string& path, bool exclusive) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      open_errno_ = errno;
      return;
    }
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~KeyFileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  KeyFileLock(const KeyFileLock&) = delete;
  KeyFileLock& operator=(const KeyFileLock&) = delete;

  // The key file's whole content, read through the locked descriptor.
  base::Result<std::string> ReadKey() const {
    if (fd_ < 0) return base::Fail(SysError("open", path_, open_errno_));
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(SysError("read", path_, errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    // SHA-256 of a short or empty file is a key anyone can compute; the file stays as it is, since
    // the stored values may still be sealed under it.
    if (out.size() != kKeySize) {
      std::size_t size = out.size();
      OPENSSL_cleanse(out.data(), out.size());
      return base::Fail(fmt::format("{} holds {} bytes, a key is exactly {}", path_, size, kKeySize));
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int open_errno_ = 0;
};

std::string OpenSslError(std::string_view what) { return fmt::format("cipher: {} failed", what); }

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string DeriveKey(std::string_view key_material) {
  openssl::EndPoolWorkersBeforeCleanup();  // every cipher call derives its key first
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_material.data()), key_material.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

const char* JsonTypeName(const nlohmann::json& j) { return j.type_name(); }

base::Result<base::SystemTime> DecodeTime(const nlohmann::json& j, std::string_view field) {
  if (j.is_null()) return base::SystemTime{};
  if (!j.is_string()) {
    return base::Fail(fmt::format("cannot unmarshal {} into field {} of type time", JsonTypeName(j), field));
  }
  auto t = base::ParseTime(j.get_ref<const std::string&>());
  if (!t)
    return base::Fail(fmt::format("cannot parse \"{}\" as RFC 3339 time", j.get_ref<const std::string&>()));
  return *t;
}

base::Status DecodeText(const nlohmann::json& j, std::string_view field, std::string& out) {
  if (j.is_null()) return base::Ok();
  if (!j.is_string()) {
    return base::Fail(
        fmt::format("cannot unmarshal {} into field {} of type string", JsonTypeName(j), field));
  }
  out = j.get<std::string>();
  return base::Ok();
}

base::Result<KeyringItem> DecodeItem(const nlohmann::json& j) {
  KeyringItem item;
  if (j.is_null()) return item;
  if (!j.is_object()) return base::Fail(fmt::format("cannot unmarshal {} into item", JsonTypeName(j)));
  for (const auto& [name, value] : j.items()) {
    if (name == "key") {
      if (auto s = DecodeText(value, "key", item.Key); !s) return base::Fail(s.error());
    } else if (name == "value") {
      if (auto s = DecodeText(value, "value", item.Value); !s) return base::Fail(s.error());
    } else if (name == "created_at" || name == "updated_at") {
      auto t = DecodeTime(value, name);
      if (!t) return base::Fail(t.error());
      (name == "created_at" ? item.CreatedAt : item.UpdatedAt) = *t;
    }
  }
  return item;
}

}  // namespace

const base::Error& ErrKeyNotFound() {
  static const base::Error err = base::Error::Sentinel("key not found");
  return err;
}

namespace {

base::Error KeyNotFound(std::string_view key) {
  return base::Error::WithCause(fmt::format("key not found: {}", key), ErrKeyNotFound());
}

}  // namespace

std::string EncodeStore(const KeyringStore& store) {
  nlohmann::ordered_json items = nlohmann::ordered_json::object();
  for (const auto& [name, item] : store.Items) {
    nlohmann::ordered_json j;
    j["key"] = item.Key;
    j["value"] = item.Value;
    j["created_at"] = base::FormatRFC3339(item.CreatedAt);
    j["updated_at"] = base::FormatRFC3339(item.UpdatedAt);
    items[name] = std::move(j);
  }
  nlohmann::ordered_json root;
  root["items"] = std::move(items);
  return base::DumpJsonAny(root);
}

base::Result<KeyringStore> DecodeStore(std::string_view text) {
  auto fail = [](std::string_view reason) {
    return base::Fail(fmt::format("failed to unmarshal store: {}", reason));
  };
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  KeyringStore store;
  if (root.is_null()) return store;
  if (!root.is_object()) return fail(fmt::format("cannot unmarshal {} into store", JsonTypeName(root)));
  auto it = root.find("items");
  if (it == root.end() || it->is_null()) return store;
  if (!it->is_object()) return fail(fmt::format("cannot unmarshal {} into field items", JsonTypeName(*it)));
  for (const auto& [name, value] : it->items()) {
    auto item = DecodeItem(value);
    if (!item) return fail(item.error().Message());
    store.Items[name] = std::move(*item);
  }
  return store;
}

base::Result<std::string> Encrypt(std::string_view plaintext, std::string_view key_material) {
  std::string key = DeriveKey(key_material);
  CipherCtx c;
  if (c.ctx == nullptr) return base::Fail(OpenSslError("context allocation"));
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return base::Fail(OpenSslError("AES-256-GCM set-up"));
  }
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, static_cast<int>(kNonceSize)) != 1) return base::Fail("failed to read random nonce");
  if (EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         bytes) != 1) {
    return base::Fail(OpenSslError("key set-up"));
  }
  int len = 0;
  std::size_t written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(c.ctx, bytes + kNonceSize, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
      return base::Fail(OpenSslError("encryption"));
    }
    written = static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(c.ctx, bytes + kNonceSize + written, &len) != 1) {
    return base::Fail(OpenSslError("encryption"));
  }
  written += static_cast<std::size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes + kNonceSize + written) != 1) {
    return base::Fail(OpenSslError("tag"));
  }
  out.resize(kNonceSize + written + kTagSize);
  return base::EncodeBase64(out);
}

base::Result<std::string> Decrypt(std::string_view encoded, std::string_view key_material) {
  std::string key = DeriveKey(key_material);
  auto raw = base::DecodeBase64(encoded);
  if (!raw) return base::Fail(raw.error());
  if (raw->size() < kNonceSize) return base::Fail("ciphertext too short");
  if (raw->size() < kNonceSize + kTagSize) return base::Fail("cipher: message authentication failed");
  CipherCtx c;
  if (c.ctx == nullptr) return base::Fail(OpenSslError("context allocation"));
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::size_t body = raw->size() - kNonceSize - kTagSize;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         bytes) != 1) {
    return base::Fail(OpenSslError("AES-256-GCM set-up"));
  }
  std::string plain(body, '\0');
  int len = 0;
  std::size_t written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceSize,
                          static_cast<int>(body)) != 1) {
      return base::Fail("cipher: message authentication failed");
    }
    written = static_cast<std::size_t>(len);
  }
  std::string tag(raw->data() + kNonceSize + body, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return base::Fail(OpenSslError("tag"));
  }
  unsigned char scratch[16];
  if (EVP_DecryptFinal_ex(c.ctx, scratch, &len) != 1)
    return base::Fail("cipher: message authentication failed");
  plain.resize(written);
  return plain;
}

Keyring::Keyring(std::string key_file, std::string storage_file)
    : key_file_(std::move(key_file)), storage_file_(std::move(storage_file)) {
  openssl::EndPoolWorkersBeforeCleanup();
}

base::Result<std::shared_ptr<Keyring>> Keyring::Load(const std::string& secrets_dir) {
  auto ring =
      std::make_shared<Keyring>(JoinDir(secrets_dir, kKeyFileName), JoinDir(secrets_dir, kStoreFileName));
  std::lock_guard load_lock(g_load_mu);
  RemoveStaleTemporaries(secrets_dir);
  struct stat st;
  if (::stat(ring->key_file_.c_str(), &st) != 0 && errno == ENOENT) {
    unsigned char key[kKeySize];
    if (RAND_bytes(key, sizeof key) != 1) {
      return base::Fail("failed to generate encryption key: random source failed");
    }
    // Written whole under a private name, then published without replacing a key that another
    // process created meanwhile: a crash or a race never leaves an empty or a second key.
    std::string tmp = UniqueTempName(ring->key_file_);
    auto wrote =
        WriteTempFile(tmp, std::string_view(reinterpret_cast<const char*>(key), sizeof key), kFileMode);
    OPENSSL_cleanse(key, sizeof key);
    if (!wrote) return base::Fail(base::Wrap(wrote.error(), "failed to write key file"));
    auto published = PublishNewFile(tmp, ring->key_file_);
    if (!published) return base::Fail(base::Wrap(published.error(), "failed to write key file"));
  }
  if (::stat(ring->storage_file_.c_str(), &st) != 0 && errno == ENOENT) {
    std::string empty = EncodeStore(KeyringStore{});
    std::string tmp = UniqueTempName(ring->storage_file_);
    auto wrote = WriteTempFile(tmp, empty, kFileMode);
    if (!wrote) return base::Fail(base::Wrap(wrote.error(), "failed to write empty store"));
    // Another process may have stored items meanwhile; never replace its store with an empty one.
    auto published = PublishNewFile(tmp, ring->storage_file_);
    if (!published) return base::Fail(base::Wrap(published.error(), "failed to write empty store"));
  }
  return ring;
}

base::Result<KeyringStore> Keyring::loadStore() const {
  auto text = ReadWholeFile(storage_file_);
  if (!text) return base::Fail(base::Wrap(text.error(), "failed to read store file"));
  return DecodeStore(*text);
}

base::Status Keyring::saveStore(const KeyringStore& store) const {
  std::string text = EncodeStore(store);
  std::string tmp = storage_file_ + ".tmp";
  if (auto s = WriteTempFile(tmp, text, kFileMode); !s) {
    return base::Fail(base::Wrap(s.error(), "failed to write temp store file"));
  }
  if (auto s = ReplaceFile(tmp, storage_file_); !s) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Wrap(s.error(), "failed to rename temp store file"));
  }
  return base::Ok();
}

base::Status Keyring::Set(std::string_view key, std::string_view value) {
  return SetItems({{std::string(key), std::string(value)}});
}

base::Status Keyring::SetItems(const std::vector<std::pair<std::string, std::string>>& items) {
  std::unique_lock lock(mutex_);
  KeyFileLock file_lock(key_file_, true);
  auto material = file_lock.ReadKey();
  if (!material) return base::Fail(base::Wrap(material.error(), "failed to read key file"));
  std::vector<std::string> sealed;
  sealed.reserve(items.size());
  for (const auto& [key, value] : items) {
    auto one = Encrypt(value, *material);
    if (!one) {
      OPENSSL_cleanse(material->data(), material->size());
      return base::Fail(base::Wrap(one.error(), "failed to encrypt value"));
    }
    sealed.push_back(std::move(*one));
  }
  OPENSSL_cleanse(material->data(), material->size());
  auto store = loadStore();
  if (!store) return base::Fail(base::Wrap(store.error(), "failed to load store"));
  auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& key = items[i].first;
    auto it = store->Items.find(key);
    if (it != store->Items.end()) {
      it->second.Value = std::move(sealed[i]);
      it->second.UpdatedAt = now;
    } else {
      store->Items.emplace(key, KeyringItem{key, std::move(sealed[i]), now, now});
    }
  }
  if (auto s = saveStore(*store); !s) return base::Fail(base::Wrap(s.error(), "failed to save store"));
  return base::Ok();
}

base::Result<std::string> Keyring::Get(std::string_view key) const {
  std::shared_lock lock(mutex_);
  KeyFileLock file_lock(key_file_, false);
  auto store = loadStore();
  if (!store) return base::Fail(base::Wrap(store.error(), "failed to load store"));
  auto it = store->Items.find(std::string(key));
  if (it == store->Items.end()) return base::Fail(KeyNotFound(key));
  auto material = file_lock.ReadKey();
  if (!material) return base::Fail(base::Wrap(material.error(), "failed to read key file"));
  auto plain = Decrypt(it->second.Value, *material);
  OPENSSL_cleanse(material->data(), material->size());
  if (!plain) return base::Fail(base::Wrap(plain.error(), "failed to decrypt value"));
  return std::move(*plain);
}

base::Status Keyring::Delete(std::string_view key) {
  std::unique_lock lock(mutex_);
  KeyFileLock file_lock(key_file_, true);
  auto store = loadStore();
  if (!store) return base::Fail(base::Wrap(store.error(), "failed to load store"));
  auto it = store->Items.find(std::string(key));
  if (it == store->Items.end()) return base::Fail(KeyNotFound(key));
  store->Items.erase(it);
  if (auto s = saveStore(*store); !s) return base::Fail(base::Wrap(s.error(), "failed to save store"));
  return base::Ok();
}

base::Result<std::vector<std::string>> Keyring::List() const {
  std::shared_lock lock(mutex_);
  KeyFileLock file_lock(key_file_, false);
  auto store = loadStore();
  if (!store) return base::Fail(base::Wrap(store.error(), "failed to load store"));
  std::vector<std::string> keys;
  keys.reserve(store->Items.size());
  for (const auto& [name, item] : store->Items) keys.push_back(name);
  return keys;
}

}  // namespace corvane::keyring
