// Migrating the store with one recovery attempt, and checking the tables the agent cannot run without.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "domain/database/corvane/db.h"
#include "domain/database/migrate.h"
#include "infrastructure/logging/logger.h"

namespace corvane::database {

class Pool;

// The typed payload of "migration failed and recovery impossible: ...": the damaged file could
// not be moved aside, so it was kept where it is.
struct RecoveryImpossible {};
bool IsRecoveryImpossible(const base::Error& err);

// The typed payload of a failed migration that left the store file where and as it was, because
// SQLite did not find it damaged: it stayed locked by another process, full or failing to read or
// write for the whole retry bound (`transient`), or it failed for another reason.
struct StoreLeftUntouched {
  bool transient = false;
};

struct RecoveryOptions {
  std::span<const MigrationFile> migrations = EmbeddedMigrationFiles();
  // The clock of the ".corrupted.<unix seconds>" suffix.
  std::function<base::SystemTime()> now;
  // How long an attempt that fails for a passing reason (a lock held by another process, a full
  // disk, an I/O error) is run again before the migration gives up.
  std::chrono::steady_clock::duration retry_for = std::chrono::seconds(10);
  // The time line of those retries and of the pauses between them; the real one when null.
  std::shared_ptr<base::Clock> clock;
};

// Moves the damaged store at `path` aside to "<path>.corrupted.<unix seconds>" (with its -journal
// and -wal files, so the copy stays readable) and gives the new name; a missing file is nothing to
// move. The store is never deleted: a failed move is an error and leaves the file in place.
base::Result<std::string> SetAsideDamagedStore(const std::string& path, base::SystemTime now,
                                               const logging::Logger& logger);

// At most two attempts, each run again while it fails for a passing reason, within
// `options.retry_for`. Only when SQLite finds the store damaged (SQLITE_CORRUPT, SQLITE_NOTADB) does
// the first failure close the pool, move the file aside, re-open the pool on a new file at the same
// path (as OpenStore does) and migrate again; any other failure leaves the file untouched. On
// success the pool is the one to use, whichever file it holds. Errors: StoreLeftUntouched, a failed
// re-open (StoreOpenError, its text the fatal line), RecoveryImpossible, or "migrations failed
// after 2 attempts".
base::Status MigrateWithRecovery(const base::Context& ctx, Pool& pool, const logging::Logger& logger,
                                 const RecoveryOptions& options = {});

inline constexpr std::array<std::string_view, 5> kCriticalTables = {
    "mavlink_configs", "media_sources", "media_destinations", "media_routes", "app_settings"};

// Checks, in order, that each critical table exists; the first failure ends the check.
base::Status CheckCriticalTables(const base::Context& ctx, corvanedb::DBTX& db,
                                 const logging::Logger& logger);

}  // namespace corvane::database
