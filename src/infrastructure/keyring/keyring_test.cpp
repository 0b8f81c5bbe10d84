#include "infrastructure/keyring/keyring.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "infrastructure/keyring/file_fault.h"

namespace corvane::keyring {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvane-keyring-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/secrets";
    fs::create_directory(dir_);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path()); }

  std::shared_ptr<Keyring> Open() {
    auto r = Keyring::Load(dir_);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }
  std::string KeyPath() const { return dir_ + "/keyring.key"; }
  std::string DbPath() const { return dir_ + "/keyring.db"; }
  nlohmann::json Db() const { return nlohmann::json::parse(ReadAll(DbPath())); }

  std::string dir_;
};

TEST_F(KeyringTest, FirstLoadCreatesPrivateFilesAndLaterLoadsKeepThem) {
  mode_t old = ::umask(0);  // the modes must not depend on the umask
  auto ring = Open();
  ::umask(old);
  ASSERT_TRUE(ring);
  EXPECT_EQ(ReadAll(KeyPath()).size(), 32u);
  EXPECT_EQ(ReadAll(DbPath()), R"({"items":{}})");
  EXPECT_EQ(Mode(KeyPath()), 0600u);
  EXPECT_EQ(Mode(DbPath()), 0600u);
  std::string key = ReadAll(KeyPath());
  ASSERT_TRUE(ring->Set("a", "1"));
  std::string db = ReadAll(DbPath());

  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadAll(KeyPath()), key);
  EXPECT_EQ(ReadAll(DbPath()), db);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_TRUE(e.path().filename() == "keyring.key" || e.path().filename() == "keyring.db") << e.path();
  }
}

// A writer killed between writing its temporary and publishing it leaves the key (or a store) in
// "<file>.<pid>-<hex>.tmp": the next Load removes those of processes that have ended, and this
// process's own, and leaves what a running process may still publish and every other file.
TEST_F(KeyringTest, LoadRemovesTemporariesOfEndedWriters) {
  const pid_t ended = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  const std::string hex = "0123456789abcdef";
  auto temp = [&](const char* file, pid_t pid) { return fmt::format("{}.{}-{}.tmp", file, pid, hex); };
  const struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {temp("keyring.key", ended), true},
      {temp("keyring.db", ended), true},
      {temp("keyring.key", ::getpid()), true},
      {temp("keyring.key", ::getppid()), false},  // its writer still runs
      {temp("keyring.key", 1), false},
      {"keyring.key." + std::to_string(ended) + "-0123.tmp", false},  // not a name of ours
      {"keyring.key." + std::to_string(ended) + "-0123456789abcdeg.tmp", false},
      {"other.key." + std::to_string(ended) + "-" + hex + ".tmp", false},
      {"keyring.key.tmp", false},
  };
  for (const auto& c : cases) WriteAll(dir_ + "/" + c.name, std::string(32, 'k'));
  ASSERT_NE(Open(), nullptr);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ + "/" + c.name), !c.removed) << c.name;
  EXPECT_EQ(fs::file_size(KeyPath()), 32u);
}

TEST_F(KeyringTest, KeyFileOfAnyOtherSizeThan32BytesIsRefusedAndKept) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("a", "v"));
  const std::string db = ReadAll(DbPath());
  for (std::size_t size : {0u, 5u, 31u, 33u, 64u}) {
    const std::string bad(size, 'k');
    WriteAll(KeyPath(), bad);
    ASSERT_TRUE(Open()) << size;  // a later start neither fails nor writes a new key
    const std::string want = "failed to read key file: " + KeyPath() + " holds " + std::to_string(size) +
                             " bytes, a key is exactly 32";
    auto get = ring->Get("a");
    ASSERT_FALSE(get) << size;
    EXPECT_EQ(get.error().Message(), want);
    auto set = ring->Set("b", "v");
    ASSERT_FALSE(set) << size;
    EXPECT_EQ(set.error().Message(), want);
    EXPECT_EQ(ring->Get("zz").error().Message(), "key not found: zz");  // no key needed
    EXPECT_EQ(ReadAll(KeyPath()), bad);
    EXPECT_EQ(ReadAll(DbPath()), db);
  }
}

TEST_F(KeyringTest, ValuesRoundTripWithFreshNoncesAndKeepCreationTime) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("b", "secret"));
  std::string first = Db()["items"]["b"]["value"];
  auto created = Db()["items"]["b"]["created_at"].get<std::string>();
  auto updated = Db()["items"]["b"]["updated_at"].get<std::string>();
  EXPECT_EQ(created, updated);  // one clock reading for a new item

  ASSERT_TRUE(ring->Set("b", "secret"));
  std::string second = Db()["items"]["b"]["value"];
  EXPECT_NE(first, second);
  EXPECT_EQ(Db()["items"]["b"]["created_at"], created);
  EXPECT_NE(Db()["items"]["b"]["updated_at"], updated);
  EXPECT_EQ(*ring->Get("b"), "secret");

  ASSERT_TRUE(ring->Set("a", ""));
  EXPECT_EQ(base::DecodeBase64(Db()["items"]["a"]["value"].get<std::string>())->size(), 28u);
  EXPECT_EQ(*ring->Get("a"), "");

  auto keys = *ring->List();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(ring->Delete("a"));
  EXPECT_EQ(*ring->List(), std::vector<std::string>{"b"});
}

TEST_F(KeyringTest, StoreTextIsCompactSortedWithFieldsInOrder) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("zeta", "1"));
  ASSERT_TRUE(ring->Set("alpha", "2"));
  std::string text = ReadAll(DbPath());
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.rfind(R"({"items":{"alpha":{"key":"alpha","value":")", 0), 0u) << text;
  auto zeta = text.find(R"("zeta":{"key":"zeta","value":")");
  ASSERT_NE(zeta, std::string::npos);
  auto created = text.find(R"(","created_at":")", zeta);
  auto updated = text.find(R"(","updated_at":")", zeta);
  EXPECT_LT(created, updated);
  // RFC 3339 with a trimmed fraction, and a zone.
  auto t = Db()["items"]["zeta"]["created_at"].get<std::string>();
  EXPECT_TRUE(t.size() >= 20 && t[10] == 'T') << t;
  EXPECT_TRUE(t.back() == 'Z' || t[t.size() - 3] == ':') << t;
  EXPECT_NE(t.find('.'), std::string::npos) << t;
  EXPECT_NE(t[t.find_first_of("Z+-", 19) - 1], '0') << t;
}

// Decrypts with code of its own: key = SHA-256 of the whole key file, nonce first, tag last.
std::string IndependentDecrypt(const std::string& key_file, const std::string& b64) {
  std::string raw = *base::DecodeBase64(b64);
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(key_file.data()), key_file.size(), key);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key,
                     reinterpret_cast<const unsigned char*>(raw.data()));
  std::string out(raw.size() - 28, '\0');
  int len = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(raw.data() + 12),
                    static_cast<int>(raw.size() - 28));
  std::string tag = raw.substr(raw.size() - 16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  unsigned char fin[16];
  int ok = EVP_DecryptFinal_ex(ctx, fin, &len);
  EVP_CIPHER_CTX_free(ctx);
  return ok == 1 ? out : "<authentication failed>";
}

TEST_F(KeyringTest, ValueLayoutIsNonceCiphertextTagUnderHashedKeyFile) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("tok", "header.payload.signature"));
  std::string value = Db()["items"]["tok"]["value"];
  EXPECT_EQ(base::DecodeBase64(value)->size(), 12u + 24u + 16u);
  EXPECT_EQ(IndependentDecrypt(ReadAll(KeyPath()), value), "header.payload.signature");
}

TEST_F(KeyringTest, MissingKeysAndDamagedValuesFailWithTheirSteps) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("good", "v"));
  auto miss = ring->Get("nope");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "key not found: nope");
  EXPECT_TRUE(base::Is(miss.error(), ErrKeyNotFound()));
  auto del = ring->Delete("nope");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "key not found: nope");

  // Hand-edit values: too short, not Base64, not sealed under this key.
  auto db = Db();
  db["items"]["short"] = db["items"]["good"];
  db["items"]["short"]["value"] = base::EncodeBase64("0123456789a");  // 11 bytes
  db["items"]["b64"] = db["items"]["good"];
  db["items"]["b64"]["value"] = "***";
  db["items"]["forged"] = db["items"]["good"];
  db["items"]["forged"]["value"] = base::EncodeBase64(std::string(40, 'x'));
  WriteAll(DbPath(), db.dump());
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {"short", "failed to decrypt value: ciphertext too short"},
      {"b64", "failed to decrypt value: illegal base64 data at input byte 0"},
      {"forged", "failed to decrypt value: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = ring->Get(c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  EXPECT_EQ(*ring->Get("good"), "v");
}

TEST_F(KeyringTest, ReplacedKeyFileMakesOldValuesUnreadableButSetStillWorks) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("old", "v1"));
  WriteAll(KeyPath(), std::string(32, 'k'));
  auto r = ring->Get("old");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to decrypt value: cipher: message authentication failed");
  ASSERT_TRUE(ring->Set("new", "v2"));
  EXPECT_EQ(*ring->Get("new"), "v2");
}

TEST_F(KeyringTest, MissingKeyFileFailsOnlyWhereTheKeyIsNeeded) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("a", "v"));
  fs::remove(KeyPath());
  std::string want = "failed to read key file: open " + KeyPath() + ": no such file or directory";
  EXPECT_EQ(ring->Get("a").error().Message(), want);
  EXPECT_EQ(ring->Set("b", "v").error().Message(), want);
  EXPECT_EQ(ring->Get("zz").error().Message(), "key not found: zz");
  EXPECT_TRUE(ring->Delete("a"));
  ASSERT_TRUE(Open());  // the next start writes a new key
  EXPECT_EQ(ReadAll(KeyPath()).size(), 32u);
}

TEST_F(KeyringTest, UnreadableStoreFailsEveryOperationButLoadSucceeds) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("a", "v"));
  std::string good = ReadAll(DbPath());
  for (std::string bad :
       {std::string("not json"), good.substr(0, good.size() / 2), std::string("[1,2]"),
        std::string(R"({"items":{"a":{"key":"a","created_at":"yesterday"}}})"),
        std::string(R"({"items":{"a":{"key":"a","created_at":"4050-01-01T00:00:00Z"}}})"),
        std::string(R"({"items":{"a":{"key":"a","updated_at":"2025-13-45T99:99:99Z"}}})")}) {
    WriteAll(DbPath(), bad);
    ASSERT_TRUE(Keyring::Load(dir_));
    const std::string prefix = "failed to load store: failed to unmarshal store: ";
    EXPECT_EQ(ring->Get("a").error().Message().rfind(prefix, 0), 0u) << bad;
    EXPECT_EQ(ring->Set("b", "v").error().Message().rfind(prefix, 0), 0u) << bad;
    EXPECT_EQ(ring->Delete("a").error().Message().rfind(prefix, 0), 0u) << bad;
    EXPECT_EQ(ring->List().error().Message().rfind(prefix, 0), 0u) << bad;
    EXPECT_EQ(ReadAll(DbPath()), bad);  // a failed change leaves the file as it was
  }
  for (std::string empty : {"{}", R"({"items":null})", "null", R"({"other":1})"}) {
    WriteAll(DbPath(), empty);
    auto keys = ring->List();
    ASSERT_TRUE(keys) << empty;
    EXPECT_TRUE(keys->empty());
    ASSERT_TRUE(ring->Set("x", "y")) << empty;
    EXPECT_EQ(*ring->Get("x"), "y");
  }
  fs::remove(DbPath());
  EXPECT_EQ(ring->Get("x").error().Message(), "failed to load store: failed to read store file: open " +
                                                  DbPath() + ": no such file or directory");
}

TEST_F(KeyringTest, WritesReplaceTheStoreThroughAFreshPrivateTemporary) {
  auto ring = Open();
  std::string tmp = DbPath() + ".tmp";
  // A stale temporary with a wide mode, then a planted link to a file outside.
  WriteAll(tmp, "stale");
  ::chmod(tmp.c_str(), 0644);
  ASSERT_TRUE(ring->Set("a", "1"));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(Mode(DbPath()), 0600u);

  std::string victim = fs::path(dir_).parent_path().string() + "/victim";
  WriteAll(victim, "untouched");
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(ring->Set("b", "2"));
  EXPECT_EQ(ReadAll(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(DbPath()));
  EXPECT_EQ(*ring->Get("a"), "1");

  // A failure before the rename leaves the store as it was.
  std::string before = ReadAll(DbPath());
  fs::create_directories(tmp + "/blocker");
  auto s = ring->Set("c", "3");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("failed to save store: failed to write temp store file: ", 0), 0u)
      << s.error().Message();
  EXPECT_EQ(ReadAll(DbPath()), before);
  auto d = ring->Delete("a");
  ASSERT_FALSE(d);
  EXPECT_EQ(ReadAll(DbPath()), before);
}

TEST_F(KeyringTest, SetItemsIsOneStoreWriteAndAFailedWriteChangesNothing) {
  auto ring = Open();
  ASSERT_TRUE(ring->Set("keep", "0"));
  ASSERT_TRUE(ring->Set("a", "old"));
  struct HookReset {
    ~HookReset() { SetFileFaultHook(nullptr); }
  } reset;
  std::vector<std::string> renamed;
  SetFileFaultHook([&](FileStep step, const std::string& path) {
    if (step == FileStep::kAfterRename) renamed.push_back(path);
    return 0;
  });
  ASSERT_TRUE(ring->SetItems({{"a", "new"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_EQ(renamed, std::vector<std::string>{DbPath()});
  auto again = Open();
  for (auto [key, value] : {std::pair{"keep", "0"}, {"a", "new"}, {"b", "2"}, {"c", "3"}}) {
    EXPECT_EQ(*again->Get(key), value) << key;
  }

  const std::string before = ReadAll(DbPath());
  SetFileFaultHook([](FileStep step, const std::string&) { return step == FileStep::kWrite ? ENOSPC : 0; });
  auto full = ring->SetItems({{"a", "newer"}, {"d", "4"}});
  SetFileFaultHook(nullptr);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "failed to save store: failed to write temp store file: write " +
                                        DbPath() + ".tmp: no space left on device");
  EXPECT_EQ(ReadAll(DbPath()), before);
  EXPECT_FALSE(fs::exists(DbPath() + ".tmp"));
}

// Children run only keyring code and leave with _exit, so forking the test process is safe.
template <typename F>
void RunInChildren(int n, F body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(body(i) ? 0 : 1);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(KeyringTest, ProcessesStartingTogetherAgreeOnOneKey) {
  // No files yet: every child creates the keyring at once and stores one value.
  RunInChildren(6, [&](int i) {
    auto ring = Keyring::Load(dir_);
    return ring && (*ring)->Set("k" + std::to_string(i), "v" + std::to_string(i)).has_value();
  });
  auto ring = Open();
  for (int i = 0; i < 6; ++i) {
    auto v = ring->Get("k" + std::to_string(i));
    ASSERT_TRUE(v) << i << ": " << v.error().Message();
    EXPECT_EQ(*v, "v" + std::to_string(i));
  }
  EXPECT_EQ(ReadAll(KeyPath()).size(), 32u);
}

TEST_F(KeyringTest, ConcurrentWritersInProcessesAndThreadsLoseNoChange) {
  Open();
  constexpr int kPerWriter = 12;
  RunInChildren(3, [&](int p) {
    auto ring = Keyring::Load(dir_);
    if (!ring) return false;
    for (int i = 0; i < kPerWriter; ++i) {
      if (!(*ring)->Set("p" + std::to_string(p) + "-" + std::to_string(i), "x")) return false;
    }
    return true;
  });
  auto shared = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerWriter; ++i) {
        EXPECT_TRUE(shared->Set("t" + std::to_string(t) + "-" + std::to_string(i), "y"));
        EXPECT_TRUE(shared->Get("t" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->List()->size(), 6u * kPerWriter);
}

}  // namespace
}  // namespace corvane::keyring
