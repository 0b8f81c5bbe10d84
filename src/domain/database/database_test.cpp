#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "domain/database/corvane/querier.h"
#include "domain/database/default_destination.h"
#include "domain/database/migrate.h"
#include "domain/database/pool.h"
#include "domain/database/recovery.h"
#include "domain/database/service.h"
#include "domain/database/sqlite.h"
#include "domain/database/testing.h"

namespace corvane::database {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::FileMode;
using testing::ReadFile;
using testing::SideConnection;
using testing::TempDir;
using testing::WriteFile;

base::Context Bg() { return base::Context::Background(); }

std::shared_ptr<Pool> MustOpen(const std::string& path, PoolOptions options = {}) {
  auto pool = OpenPool(path, std::move(options));
  if (!pool) ADD_FAILURE() << pool.error().Message();
  return pool ? *pool : nullptr;
}

std::int64_t Version(Pool& pool) {
  auto v = CurrentVersion(Bg(), pool);
  EXPECT_TRUE(v) << v.error().Message();
  return v ? *v : -1;
}

std::int64_t Count(Pool& pool, const std::string& sql) {
  auto row = pool.QueryRowContext(Bg(), sql, {});
  EXPECT_TRUE(row) << row.error().Message();
  return row ? std::get<std::int64_t>(row->front()) : -1;
}

TEST(StoreOpen, FreshDeviceIsCreatedMigratedAndCheckedThenLeftAloneOnSecondStart) {
  TempDir dir;
  const std::string path = dir.path() + "/data/corvane-agent/corvane.db";
  CapturedLog log;
  {
    auto pool = MustOpen(path);
    ASSERT_TRUE(pool);
    EXPECT_EQ(FileMode(dir.path() + "/data/corvane-agent"), 0755u);
    EXPECT_EQ(FileMode(path), 0600u);

    ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
    EXPECT_EQ(log.Count("Applied migration"), 5);
    EXPECT_EQ(Version(*pool), 20250622181932);
    ASSERT_TRUE(CheckCriticalTables(Bg(), *pool, log.logger()));
    EXPECT_TRUE(log.Has("✓ Table exists: app_settings"));
    // Every schema object: five tables, seven indexes, the version record and its sequence,
    // plus the automatic indexes of the text primary keys.
    EXPECT_EQ(
        Count(*pool, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"),
        6);
    EXPECT_EQ(Count(*pool, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 7);

    corvanedb::Queries q(pool);
    ASSERT_TRUE(EnsureDefaultWebRTCDestination(Bg(), q, log.logger()));
    EXPECT_TRUE(log.Has("Created default WebRTC destination: Default WebRTC Stream"));
    ASSERT_TRUE(pool->Close());
  }
  CapturedLog second;
  auto pool = MustOpen(path);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, second.logger()));
  EXPECT_FALSE(second.Has("Applied migration"));
  corvanedb::Queries q(pool);
  ASSERT_TRUE(EnsureDefaultWebRTCDestination(Bg(), q, second.logger()));
  EXPECT_TRUE(second.Has("Default WebRTC destination already exists, skipping creation"));
  auto all = q.ListDestinations(Bg());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Type, "webrtc");
}

TEST(StoreOpen, MigratesFromEachEarlierVersionWithoutTouchingExistingRows) {
  auto files = EmbeddedMigrationFiles();
  ASSERT_EQ(files.size(), 5u);
  for (std::size_t k = 0; k <= files.size(); ++k) {
    SCOPED_TRACE(k);
    TempDir dir;
    CapturedLog log;
    auto pool = MustOpen(dir.File("corvane.db"));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(RunMigrations(Bg(), *pool, files.first(k), log.logger()));
    if (k >= 1) {
      ASSERT_TRUE(pool->ExecContext(
          Bg(), "INSERT INTO media_sources (id, name, type) VALUES ('s1', 'cam', 'rtsp')", {}));
    }
    CapturedLog full;
    ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, full.logger()));
    EXPECT_EQ(full.Count("Applied migration"), static_cast<int>(files.size() - k));
    EXPECT_FALSE(full.Has("Attempting database recovery"));
    EXPECT_EQ(Version(*pool), 20250622181932);
    EXPECT_TRUE(CheckCriticalTables(Bg(), *pool, full.logger()));
    if (k >= 1) {
      EXPECT_EQ(Count(*pool, "SELECT count(*) FROM media_sources"), 1);
    }
  }
}

TEST(StoreOpen, RecordMissingAnOlderVersionFailsBeforeApplyingAnything) {
  TempDir dir;
  CapturedLog log;
  auto pool = MustOpen(dir.File("corvane.db"));
  ASSERT_TRUE(pool);
  auto files = EmbeddedMigrationFiles();
  ASSERT_TRUE(RunMigrations(Bg(), *pool, files.first(2), log.logger()));
  // Record version 4 as applied while 3 never was.
  ASSERT_TRUE(pool->ExecContext(
      Bg(), "INSERT INTO corvane_db_version (version_id, is_applied) VALUES (20250511133544, 1)", {}));
  auto st = RunMigrations(Bg(), *pool, files, log.logger());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("20250406172416_media_routes.sql"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(Count(*pool, "SELECT count(*) FROM sqlite_master WHERE name='app_settings'"), 0);
}

TEST(StoreOpen, AdoptsStoreWhoseTablesExistWithoutOurRecord) {
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  {
    SideConnection side(path);
    ASSERT_EQ(
        side.Exec(
            "CREATE TABLE media_sources (id TEXT PRIMARY KEY, name TEXT NOT NULL, type TEXT NOT NULL,"
            " config TEXT NOT NULL DEFAULT '{}', created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
            " updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);"
            "INSERT INTO media_sources (id, name, type) VALUES ('keep', 'cam', 'rtsp');"),
        "");
  }
  CapturedLog log;
  auto pool = MustOpen(path);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
  EXPECT_FALSE(log.Has("Attempting database recovery"));
  EXPECT_EQ(Count(*pool, "SELECT count(*) FROM media_sources WHERE id='keep'"), 1);
}

// Files SQLite reports as damaged (SQLITE_NOTADB, SQLITE_CORRUPT).
TEST(StoreRecovery, DamagedFileIsMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& path)> damage;  // gives the damaged bytes
  } cases[] = {
      {"not a database",
       [](const std::string& path) {
         WriteFile(path, std::string(4096, 'x'));
         return ReadFile(path);
       }},
      {"schema page overwritten",
       [](const std::string& path) {
         {
           SideConnection side(path);
           EXPECT_EQ(side.Exec("CREATE TABLE media_sources (id TEXT PRIMARY KEY); "
                               "INSERT INTO media_sources VALUES ('s1')"),
                     "");
         }
         std::string bytes = ReadFile(path);
         EXPECT_GE(bytes.size(), 4096u);
         // The file header stays valid; the schema's page behind it is garbage.
         for (std::size_t i = 100; i < 4096 && i < bytes.size(); ++i) bytes[i] = '\xff';
         WriteFile(path, bytes);
         return bytes;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("corvane.db");
    const std::string damaged = c.damage(path);
    CapturedLog log;
    // Opening, foreign keys and the ping do not read the schema, so the damage shows in the migrations.
    auto pool = MustOpen(path);
    ASSERT_TRUE(pool);
    RecoveryOptions options;
    options.now = [] { return base::SystemTime(std::chrono::seconds(1750000000)); };
    ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger(), options));

    const std::string backup = path + ".corrupted.1750000000";
    EXPECT_TRUE(ReadFile(backup) == damaged);
    EXPECT_TRUE(log.Has("Migration attempt 1 failed: "));
    EXPECT_FALSE(log.Has("Database not available"));
    EXPECT_TRUE(log.Has("Attempting database recovery..."));
    EXPECT_TRUE(log.Has("Removing corrupted database file: " + path));
    EXPECT_TRUE(log.Has("Corrupted database backed up to: " + backup));
    EXPECT_TRUE(log.Has("Running database migrations (attempt 2/2)"));
    // The same pool object now works on the new file.
    EXPECT_EQ(Version(*pool), 20250622181932);
    EXPECT_TRUE(CheckCriticalTables(Bg(), *pool, log.logger()));
    EXPECT_EQ(FileMode(path), 0600u);
    corvanedb::Queries q(pool);
    ASSERT_TRUE(EnsureDefaultWebRTCDestination(Bg(), q, log.logger()));
    EXPECT_EQ(Count(*pool, "SELECT count(*) FROM media_destinations"), 1);
  }
}

TEST(StoreRecovery, FailedMoveAsideKeepsTheFileAndReportsRecoveryImpossible) {
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  const std::string garbage(4096, 'y');
  WriteFile(path, garbage);
  // A non-empty directory at the backup name makes the rename fail, even for root.
  const std::string backup = path + ".corrupted.1750000000";
  std::filesystem::create_directory(backup);
  WriteFile(backup + "/occupied", "z");

  CapturedLog log;
  auto pool = MustOpen(path);
  ASSERT_TRUE(pool);
  RecoveryOptions options;
  options.now = [] { return base::SystemTime(std::chrono::seconds(1750000000)); };
  auto st = MigrateWithRecovery(Bg(), *pool, log.logger(), options);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRecoveryImpossible(st.error()));
  EXPECT_EQ(st.error().Message().rfind("migration failed and recovery impossible: ", 0), 0u)
      << st.error().Message();
  EXPECT_TRUE(log.Has("Could not backup corrupted database: "));
  EXPECT_TRUE(log.Has("Failed to remove corrupted database: "));
  EXPECT_EQ(ReadFile(path), garbage);
}

// The names in `dir` that a set-aside store would have.
std::vector<std::string> SetAsideFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.find(".corrupted") != std::string::npos) out.push_back(name);
  }
  return out;
}

// A store with a catalogue: one source and the default destination, its connection closed.
struct SeededStore {
  explicit SeededStore(std::string store_path) : path(std::move(store_path)) {
    CapturedLog log;
    auto pool = MustOpen(path);
    if (!pool) return;
    EXPECT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
    corvanedb::Queries q(pool);
    EXPECT_TRUE(EnsureDefaultWebRTCDestination(Bg(), q, log.logger()));
    EXPECT_TRUE(pool->ExecContext(
        Bg(), "INSERT INTO media_sources (id, name, type) VALUES ('keep', 'cam', 'rtsp')", {}));
    default_id = DefaultID(pool);
    EXPECT_TRUE(pool->Close());
    bytes = ReadFile(path);
  }
  static std::string DefaultID(const std::shared_ptr<Pool>& pool) {
    auto row = pool->QueryRowContext(Bg(), "SELECT id FROM media_destinations WHERE type='webrtc'", {});
    return row && !row->empty() ? std::get<std::string>(row->front()) : std::string();
  }
  // True when the catalogue reads as it was seeded.
  bool Intact(const std::shared_ptr<Pool>& pool) const {
    return !default_id.empty() && DefaultID(pool) == default_id &&
           Count(*pool, "SELECT count(*) FROM media_sources WHERE id='keep'") == 1;
  }
  std::string path;
  std::string default_id;
  std::string bytes;
};

// A migration that cannot run: on a damaged store the new file fails too; a sound store is left
// as it is.
TEST(StoreRecovery, FailingMigrationSetsAsideOnlyADamagedStore) {
  const MigrationFile broken[] = {{"20990101000000_broken.sql", "-- migrate:up\nCREATE TABLE;\n"}};
  struct Case {
    const char* name;
    bool damaged;
  } cases[] = {{"damaged store", true}, {"sound store", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("corvane.db");
    std::optional<SeededStore> sound;
    if (c.damaged) {
      WriteFile(path, std::string(4096, 'x'));
    } else {
      sound.emplace(path);
    }
    const std::string before = ReadFile(path);
    CapturedLog log;
    auto pool = MustOpen(path);
    ASSERT_TRUE(pool);
    RecoveryOptions options;
    options.migrations = broken;
    options.now = [] { return base::SystemTime(std::chrono::seconds(1750000000)); };
    auto st = MigrateWithRecovery(Bg(), *pool, log.logger(), options);
    ASSERT_FALSE(st);
    EXPECT_FALSE(IsRecoveryImpossible(st.error()));
    EXPECT_FALSE(log.Has("Database not available"));
    if (c.damaged) {
      EXPECT_EQ(st.error().Message(), "migrations failed after 2 attempts");
      EXPECT_TRUE(log.Has("Migration attempt 2 failed: failed to apply migration 20990101000000_broken.sql"));
      EXPECT_TRUE(ReadFile(path + ".corrupted.1750000000") == before);
    } else {
      const auto* kept = base::As<StoreLeftUntouched>(st.error());
      ASSERT_NE(kept, nullptr) << st.error().Message();
      EXPECT_FALSE(kept->transient);
      EXPECT_EQ(st.error().Message(), "database " + path +
                                          " was left untouched: failed to apply migration "
                                          "20990101000000_broken.sql: near \";\": syntax error");
      EXPECT_TRUE(log.Has("Migration attempt 1 failed: failed to apply migration"));
      EXPECT_FALSE(log.Has("Attempting database recovery"));
      EXPECT_EQ(SetAsideFiles(dir.path()), std::vector<std::string>{});
      EXPECT_TRUE(ReadFile(path) == before);
      EXPECT_TRUE(sound->Intact(pool));
    }
  }
}

// Runs MigrateWithRecovery on its own thread, on a manual clock: `during` runs once the first
// attempt has failed and the retry waits, and may move the clock. Later waits are each moved past
// the retry bound, so that the run ends whatever it does.
base::Status MigrateWhileWaiting(Pool& pool, const logging::Logger& logger, RecoveryOptions options,
                                 const std::function<void(base::ManualClock&)>& during) {
  auto clock = std::make_shared<base::ManualClock>();
  options.clock = clock;
  base::Status result = base::Ok();
  std::atomic<bool> finished{false};
  std::thread run([&] {
    result = MigrateWithRecovery(Bg(), pool, logger, options);
    finished = true;
  });
  EXPECT_TRUE(clock->AwaitWaiters(1));
  during(*clock);
  while (!finished) {
    if (clock->AwaitWaiters(1, 20ms)) clock->Advance(options.retry_for);
  }
  run.join();
  return result;
}

// Another process holds BEGIN EXCLUSIVE on the store while the agent starts.
TEST(StoreLocked, WaitsForTheLockAndNeverSetsTheStoreAside) {
  struct Case {
    const char* name;
    bool released;  // the other process lets go within the bound
  } cases[] = {{"released while waiting", true}, {"held past the bound", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SeededStore store(dir.File("corvane.db"));
    ASSERT_FALSE(store.default_id.empty());
    testing::LockHolder lock(store.path);
    ASSERT_TRUE(lock.Held()) << "the sqlite3 shell did not take the lock";

    PoolOptions pool_options;
    pool_options.busy_timeout = 20ms;
    auto pool = MustOpen(store.path, pool_options);
    ASSERT_TRUE(pool);
    CapturedLog log;
    RecoveryOptions options;
    auto st = MigrateWhileWaiting(*pool, log.logger(), options, [&](base::ManualClock& clock) {
      if (c.released) {
        lock.Release();
        clock.Advance(1s);
      } else {
        clock.Advance(options.retry_for);
      }
    });
    EXPECT_TRUE(log.Has("Database not available, retrying in 100ms: "));
    EXPECT_TRUE(log.Has("database is locked"));
    EXPECT_FALSE(log.Has("Attempting database recovery"));
    EXPECT_EQ(SetAsideFiles(dir.path()), std::vector<std::string>{});
    if (c.released) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      const auto* kept = base::As<StoreLeftUntouched>(st.error());
      ASSERT_NE(kept, nullptr) << st.error().Message();
      EXPECT_TRUE(kept->transient);
      EXPECT_EQ(st.error().Message(), "database " + store.path +
                                          " is still unavailable after 10s; it was left untouched: failed to "
                                          "prepare the migration record: database is locked");
      EXPECT_TRUE(ReadFile(store.path) == store.bytes);
      lock.Release();
      ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
    }
    EXPECT_TRUE(store.Intact(pool));
    corvanedb::Queries q(pool);
    ASSERT_TRUE(EnsureDefaultWebRTCDestination(Bg(), q, log.logger()));
    EXPECT_EQ(Count(*pool, "SELECT count(*) FROM media_destinations"), 1);
  }
}

// A small tmpfs mounted over a directory for the test's length (needs CAP_SYS_ADMIN).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }

  // Writes `file` until the file system has no block left.
  bool Fill(const std::string& file) const {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    int err = 0;
    for (;;) {
      if (::write(fd, block.data(), block.size()) < 0) {
        err = errno;
        break;
      }
    }
    ::close(fd);
    return err == ENOSPC;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// The default VFS, except that every write fails as SQLITE_FULL while `full` holds: a full disk
// where no small file system can be mounted. It is the default VFS for its lifetime.
class FullDiskVfs {
 public:
  FullDiskVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "corvane-full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &FullDiskVfs::Open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FullDiskVfs() { sqlite3_vfs_unregister(&vfs_); }
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  std::atomic<bool> full{true};

 private:
  // Our file, followed in the same allocation by the default VFS's own.
  struct File {
    sqlite3_file base;
    FullDiskVfs* owner;
    sqlite3_file* real;
  };
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags, int* out_flags) {
    auto* self = static_cast<FullDiskVfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(out);
    file->owner = self;
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    int rc = self->base_->xOpen(self->base_, name, file->real, flags, out_flags);
    if (file->real->pMethods != nullptr) {
      self->methods_ = *file->real->pMethods;
      self->methods_.xClose = [](sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); };
      self->methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
        return Real(f)->pMethods->xRead(Real(f), p, n, at);
      };
      self->methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
        if (reinterpret_cast<File*>(f)->owner->full) return SQLITE_FULL;
        return Real(f)->pMethods->xWrite(Real(f), p, n, at);
      };
      self->methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
        return Real(f)->pMethods->xTruncate(Real(f), n);
      };
      self->methods_.xSync = [](sqlite3_file* f, int fl) { return Real(f)->pMethods->xSync(Real(f), fl); };
      self->methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
        return Real(f)->pMethods->xFileSize(Real(f), n);
      };
      self->methods_.xLock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); };
      self->methods_.xUnlock = [](sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); };
      self->methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return Real(f)->pMethods->xCheckReservedLock(Real(f), r);
      };
      self->methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
      };
      self->methods_.xSectorSize = [](sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); };
      self->methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
        return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
      };
      // No shared memory and no memory map: the store runs in rollback-journal mode here.
      self->methods_.iVersion = 1;
      file->base.pMethods = &self->methods_;
    }
    return rc;
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
};

// A first start on a full disk: the migration gives up within the bound, sets nothing aside and
// keeps the file; once `make_room` has run, the same file becomes the store.
void ExpectFirstStartOnAFullDisk(const std::string& dir, const std::function<void()>& make_room) {
  const std::string path = dir + "/corvane.db";
  auto pool = MustOpen(path);  // an empty file takes no block
  ASSERT_TRUE(pool);
  CapturedLog log;
  RecoveryOptions options;
  auto st = MigrateWhileWaiting(*pool, log.logger(), options,
                                [&](base::ManualClock& clock) { clock.Advance(options.retry_for); });
  ASSERT_FALSE(st);
  const auto* kept = base::As<StoreLeftUntouched>(st.error());
  ASSERT_NE(kept, nullptr) << st.error().Message();
  EXPECT_TRUE(kept->transient);
  EXPECT_NE(st.error().Message().find("is still unavailable after 10s; it was left untouched: "),
            std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("database or disk is full"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(log.Has("Database not available, retrying in 100ms: "));
  EXPECT_FALSE(log.Has("Attempting database recovery"));
  EXPECT_EQ(SetAsideFiles(dir), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(path));

  make_room();
  auto again = MigrateWithRecovery(Bg(), *pool, log.logger());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(Version(*pool), 20250622181932);
  EXPECT_TRUE(CheckCriticalTables(Bg(), *pool, log.logger()));
}

TEST(StoreFullDisk, FirstStartOnAFullFileSystem) {
  TempDir dir;
  SmallTmpfs disk(dir.File("disk"));
  if (!disk.Mounted()) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << disk.Why()
                 << "); StoreFullDisk.FirstStartWithWritesRefused covers the same path";
  }
  const std::string filler = dir.File("disk/filler");
  ASSERT_TRUE(disk.Fill(filler));
  ExpectFirstStartOnAFullDisk(dir.File("disk"), [&] { std::filesystem::remove(filler); });
}

TEST(StoreFullDisk, FirstStartWithWritesRefused) {
  TempDir dir;
  FullDiskVfs vfs;
  ExpectFirstStartOnAFullDisk(dir.path(), [&] { vfs.full = false; });
}

TEST(StoreCheck, DroppedCriticalTableIsReported) {
  TempDir dir;
  CapturedLog log;
  auto pool = MustOpen(dir.File("corvane.db"));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
  ASSERT_TRUE(pool->ExecContext(Bg(), "DROP TABLE media_routes", {}));
  ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));  // the record is complete: nothing to do
  auto st = CheckCriticalTables(Bg(), *pool, log.logger());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "critical table missing: media_routes");
}

TEST(StorePool, ReplacedConnectionKeepsForeignKeysAndCascades) {
  TempDir dir;
  CapturedLog log;
  std::atomic<std::int64_t> minutes{0};
  PoolOptions options;
  options.now = [&] { return std::chrono::steady_clock::time_point(std::chrono::minutes(minutes.load())); };
  auto pool = MustOpen(dir.File("corvane.db"), options);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
  ASSERT_TRUE(
      pool->ExecContext(Bg(), "INSERT INTO media_sources (id, name, type) VALUES ('s', 'cam', 'rtsp')", {}));
  ASSERT_TRUE(pool->ExecContext(
      Bg(), "INSERT INTO media_destinations (id, name, type) VALUES ('d', 'web', 'webrtc')", {}));
  ASSERT_TRUE(pool->ExecContext(
      Bg(), "INSERT INTO media_routes (id, source_id, destination_id) VALUES ('r', 's', 'd')", {}));
  // A temporary table lives only as long as its connection: it shows the replacement.
  ASSERT_TRUE(pool->ExecContext(Bg(), "CREATE TEMP TABLE marker (x)", {}));
  minutes = 6;
  EXPECT_EQ(Count(*pool, "SELECT count(*) FROM sqlite_temp_master WHERE name='marker'"), 0);
  ASSERT_TRUE(pool->ExecContext(Bg(), "DELETE FROM media_sources WHERE id = 's'", {}));
  EXPECT_EQ(Count(*pool, "SELECT count(*) FROM media_routes"), 0);
  auto orphan = pool->ExecContext(
      Bg(), "INSERT INTO media_routes (id, source_id, destination_id) VALUES ('x', 'none', 'd')", {});
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(sqlite::IsConstraintError(orphan.error()));
}

TEST(StorePool, ContextEndsWaitsAndRunningStatements) {
  TempDir dir;
  auto pool = MustOpen(dir.File("corvane.db"));
  ASSERT_TRUE(pool);

  auto [canceled, cancel] = base::Context::WithCancel(Bg());
  cancel();
  auto early = pool->ExecContext(canceled, "SELECT 1", {});
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::Is(early.error(), base::ErrCanceled()));

  // A statement that would run for minutes ends at its deadline.
  auto [short_ctx, cancel_short] = base::Context::WithTimeout(Bg(), 50ms);
  auto long_query = pool->QueryContext(short_ctx,
                                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
                                       "x < 1000000000) SELECT count(*) FROM c",
                                       {});
  cancel_short();
  ASSERT_FALSE(long_query);
  EXPECT_TRUE(base::Is(long_query.error(), base::ErrDeadlineExceeded())) << long_query.error().Message();

  // A caller waiting for the connection stops waiting when its context ends.
  auto tx = pool->BeginTx(Bg());
  ASSERT_TRUE(tx);
  EXPECT_EQ(pool->Stats().in_use, 1);
  auto [wait_ctx, cancel_wait] = base::Context::WithCancel(Bg());
  std::thread canceller([&cancel_wait] {
    std::this_thread::sleep_for(20ms);
    cancel_wait();
  });
  auto waited = pool->ExecContext(wait_ctx, "SELECT 1", {});
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled()));
  ASSERT_TRUE((*tx)->Rollback(Bg()));
  EXPECT_TRUE(pool->ExecContext(Bg(), "SELECT 1", {}));
  EXPECT_EQ(pool->Stats().in_use, 0);
}

TEST(StorePool, StatementsFromManyThreadsRunOneAfterAnother) {
  TempDir dir;
  CapturedLog log;
  auto pool = MustOpen(dir.File("corvane.db"));
  ASSERT_TRUE(pool);
  ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
  corvanedb::Queries q(pool);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        auto now = std::chrono::system_clock::now();
        if (!q.CreateSource(Bg(), {id, "cam", "rtsp", "{}", now, now}) ||
            !q.ListSourcesByType(Bg(), "rtsp")) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(*pool, "SELECT count(*) FROM media_sources"), 40);
  EXPECT_LE(pool->Stats().open_connections, 1);
}

TEST(StoreFiles, StoreAndItsSideFilesAreOwnerOnly) {
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  mode_t old = ::umask(0);  // the most permissive umask must not widen the files
  auto pool = MustOpen(path);
  ::umask(old);
  ASSERT_TRUE(pool);
  CapturedLog log;
  ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
  EXPECT_EQ(FileMode(path), 0600u);

  auto tx = pool->BeginTx(Bg());
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->ExecContext(Bg(), "INSERT INTO app_settings (key, value) VALUES ('k', 'v')", {}));
  EXPECT_EQ(FileMode(path + "-journal"), 0600u);
  ASSERT_TRUE((*tx)->Commit(Bg()));

  ASSERT_TRUE(pool->ExecContext(Bg(), "PRAGMA journal_mode = WAL", {}));
  ASSERT_TRUE(pool->ExecContext(Bg(), "INSERT INTO app_settings (key, value) VALUES ('k2', 'v')", {}));
  EXPECT_EQ(FileMode(path + "-wal"), 0600u);
  EXPECT_EQ(FileMode(path + "-shm"), 0600u);
}

TEST(StoreFiles, OlderWorldReadableStoreIsNarrowed) {
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  {
    SideConnection side(path);
    ASSERT_EQ(side.Exec("CREATE TABLE t (x)"), "");
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto pool = MustOpen(path);
  ASSERT_TRUE(pool);
  EXPECT_EQ(FileMode(path), 0600u);
}

TEST(StoreService, HealthReportsUpThenDown) {
  TempDir dir;
  const std::string path = dir.File("corvane.db");
  auto pool = MustOpen(path);
  ASSERT_TRUE(pool);
  auto service = New(pool, path);
  auto up = service->Health();
  EXPECT_EQ(up["status"], "up");
  EXPECT_EQ(up["message"], "It's healthy");
  EXPECT_EQ(up["database_path"], path);
  EXPECT_EQ(up["open_connections"], "1");
  EXPECT_EQ(up["in_use"], "0");
  EXPECT_EQ(up["idle"], "1");
  EXPECT_EQ(up["tables_count"], "0");

  std::filesystem::remove(path);
  auto gone = service->Health();
  EXPECT_EQ(gone["status"], "down");
  EXPECT_EQ(gone["error"], "Database file does not exist");

  ASSERT_TRUE(service->Shutdown());
  auto closed = service->Health();
  EXPECT_EQ(closed["status"], "down");
  EXPECT_EQ(closed["error"], "db down: sql: database is closed");
  auto after = service->GetQuerier()->ListSources(Bg());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), corvanedb::ErrDatabaseClosed()));
}

TEST(StoreServiceDeathTest, InitializeEndsTheProcessWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  WriteFile(dir.File("blocker"), "a file where a directory must go");
  const std::string path = dir.File("blocker/corvane.db");
  EXPECT_EXIT(Initialize(path), ::testing::ExitedWithCode(1), "Failed to create database directory: ");
}

// Default destination

struct DefaultFixture : ::testing::Test {
  void SetUp() override {
    pool = MustOpen(dir.File("corvane.db"));
    ASSERT_TRUE(pool);
    ASSERT_TRUE(MigrateWithRecovery(Bg(), *pool, log.logger()));
    q = std::make_shared<corvanedb::Queries>(pool);
  }
  std::int64_t WebRTCDefaults() {
    return Count(
        *pool,
        "SELECT count(*) FROM media_destinations WHERE name='Default WebRTC Stream' AND type='webrtc'");
  }
  TempDir dir;
  CapturedLog log;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<corvanedb::Queries> q;
};

TEST_F(DefaultFixture, SameNameOfAnotherTypeDoesNotMakeADefaultAtEveryStart) {
  ASSERT_TRUE(pool->ExecContext(Bg(),
                                "INSERT INTO media_destinations (id, name, type, created_at, updated_at)"
                                " VALUES ('other', 'Default WebRTC Stream', 'hls', '2000-01-01 00:00:00',"
                                " '2000-01-01 00:00:00')",
                                {}));
  for (int boot = 0; boot < 3; ++boot) ASSERT_TRUE(EnsureDefaultWebRTCDestination(Bg(), *q, log.logger()));
  EXPECT_EQ(WebRTCDefaults(), 1);
  EXPECT_EQ(log.Count("Created default WebRTC destination"), 1);
}

TEST_F(DefaultFixture, ExistingDefaultIsLeftAsItIs) {
  ASSERT_TRUE(pool->ExecContext(Bg(),
                                "INSERT INTO media_destinations (id, name, type, config)"
                                " VALUES ('mine', 'Default WebRTC Stream', 'webrtc', '{\"custom\":true}')",
                                {}));
  ASSERT_TRUE(EnsureDefaultWebRTCDestination(Bg(), *q, log.logger()));
  EXPECT_EQ(WebRTCDefaults(), 1);
  auto row = q->GetDestination(Bg(), "mine");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Config, "{\"custom\":true}");
}

TEST_F(DefaultFixture, RowCarriesTheSettingListAndOneCreationInstantButNeverLogsIt) {
  DefaultDestinationOptions options;
  options.ice_servers = [] {
    return ResolveICEServers(
        R"([{"urls":["stun:stun.example.net:3478"]},{"urls":"turn:relay.example.net:443?transport=tcp","username":"u1","credential":"s3cret-pass"}])",
        "");
  };
  const auto instant = base::SystemTime(std::chrono::seconds(1750000000) + std::chrono::milliseconds(125));
  options.now = [instant] { return instant; };
  ASSERT_TRUE(EnsureDefaultWebRTCDestination(Bg(), *q, log.logger(), options));
  auto list = q->ListDestinationsByType(Bg(), "webrtc");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const auto& row = list->front();
  EXPECT_EQ(row.Name, "Default WebRTC Stream");
  EXPECT_EQ(row.ID.size(), 36u);
  EXPECT_EQ(
      row.Config,
      R"({"ice_servers":[{"urls":["stun:stun.example.net:3478"]},)"
      R"({"urls":["turn:relay.example.net:443?transport=tcp"],"username":"u1","credential":"s3cret-pass"}]})");
  EXPECT_EQ(row.CreatedAt, instant);
  EXPECT_EQ(row.UpdatedAt, instant);
  EXPECT_FALSE(log.All().find("s3cret") != std::string::npos);
}

TEST_F(DefaultFixture, InvalidSettingFailsWithoutQuotingIt) {
  DefaultDestinationOptions options;
  options.ice_servers = [] {
    return ResolveICEServers(R"([{"urls":[],"credential":"s3cret-pass"}] trailing)", "");
  };
  auto st = EnsureDefaultWebRTCDestination(Bg(), *q, log.logger(), options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("failed to marshal WebRTC config: invalid CORVANE_ICE_SERVERS: ", 0),
            0u)
      << st.error().Message();
  EXPECT_EQ(st.error().Message().find("s3cret"), std::string::npos);
  EXPECT_EQ(WebRTCDefaults(), 0);
}

TEST(ICEServerSetting, EnvironmentThenBuildThenDefault) {
  const std::string env = R"([{"urls":["stun:env.example:1"]}])";
  const std::string build = R"([{"urls":["stun:build.example:2"]}])";
  struct Case {
    std::optional<std::string> env;
    std::string build;
    std::string first_url;
  } cases[] = {
      {env, build, "stun:env.example:1"},
      {std::string(), build, "stun:build.example:2"},  // an empty variable counts as unset
      {std::nullopt, build, "stun:build.example:2"},
      {std::nullopt, "", "stun:stun.l.google.com:19302"},
  };
  for (const auto& c : cases) {
    auto servers = ResolveICEServers(c.env, c.build);
    ASSERT_TRUE(servers) << servers.error().Message();
    ASSERT_FALSE(servers->empty());
    EXPECT_EQ(servers->front().urls.front(), c.first_url);
  }
  auto fallback = ResolveICEServers(std::nullopt, "");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(WebRTCConfigJSON(*fallback), R"({"ice_servers":[{"urls":["stun:stun.l.google.com:19302"]}]})");
  EXPECT_EQ(WebRTCConfigJSON({}), "{}");

  for (const char* bad :
       {"{}", "[1]", "[{\"urls\":[1]}]", "[{\"urls\":\"stun:a\",\"username\":5}]", "nope"}) {
    auto servers = ResolveICEServers(std::string(bad), "");
    EXPECT_FALSE(servers) << bad;
  }
}

}  // namespace
}  // namespace corvane::database
