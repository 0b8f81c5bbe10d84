#include "domain/database/recovery.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "domain/database/pool.h"
#include "domain/database/service.h"

namespace corvane::database {

namespace {

constexpr int kAttempts = 2;

}  // namespace

bool IsRecoveryImpossible(const base::Error& err) { return base::As<RecoveryImpossible>(err) != nullptr; }

base::Result<std::string> SetAsideDamagedStore(const std::string& path, base::SystemTime now,
                                               const logging::Logger& logger) {
  logger.Warnf("Removing corrupted database file: {}", path);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string backup = fmt::format("{}.corrupted.{}", path, seconds);
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    int err = errno;
    if (err == ENOENT) return std::string();  // nothing to move aside
    base::Error cause(fmt::format("rename {} {}: {}", path, backup, std::strerror(err)));
    logger.Warnf("Could not backup corrupted database: {}", cause.Message());
    return base::Fail(base::Wrap(cause, "failed to move corrupted database aside"));
  }
  // A hot journal left at the old name would be dropped by the new store; keep it with its file.
  for (const char* suffix : {"-journal", "-wal"}) {
    std::string from = path + suffix, to = backup + suffix;
    if (std::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      logger.Warnf("Could not move {} beside the backup: {}", from, std::strerror(errno));
    }
  }
  logger.Infof("Corrupted database backed up to: {}", backup);
  return backup;
}

base::Status MigrateWithRecovery(const base::Context& ctx, Pool& pool, const logging::Logger& logger,
                                 const RecoveryOptions& options) {
  auto first = RunMigrations(ctx, pool, options.migrations, logger);
  if (first) return base::Ok();
  logger.Errorf("Migration attempt {} failed: {}", 1, first.error().Message());
  logger.Warn("Attempting database recovery...");

  if (auto st = pool.Close(); !st)
    logger.Warnf("Failed to close database connection: {}", st.error().Message());

  auto now = options.now ? options.now() : std::chrono::system_clock::now();
  auto moved = SetAsideDamagedStore(pool.Path(), now, logger);
  if (!moved) {
    logger.Errorf("Failed to remove corrupted database: {}", moved.error().Message());
    return base::Fail(base::Error::Typed<RecoveryImpossible>(
        RecoveryImpossible{},
        fmt::format("migration failed and recovery impossible: {}", moved.error().Message()), moved.error()));
  }

  if (auto st = OpenStore(pool); !st) return st;

  logger.Infof("Running database migrations (attempt {}/{})", kAttempts, kAttempts);
  auto second = RunMigrations(ctx, pool, options.migrations, logger);
  if (second) return base::Ok();
  logger.Errorf("Migration attempt {} failed: {}", kAttempts, second.error().Message());
  return base::Fail(
      base::Error::WithCause(fmt::format("migrations failed after {} attempts", kAttempts), second.error()));
}

base::Status CheckCriticalTables(const base::Context& ctx, corvanedb::DBTX& db,
                                 const logging::Logger& logger) {
  for (std::string_view table : kCriticalTables) {
    auto row = db.QueryRowContext(ctx, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?",
                                  {std::string(table)});
    if (!row) {
      return base::Fail(base::Wrap(row.error(), fmt::format("failed to check table {}", table)));
    }
    const auto* count = row->empty() ? nullptr : std::get_if<std::int64_t>(&row->front());
    if (count == nullptr || *count == 0) return base::Fail(fmt::format("critical table missing: {}", table));
    logger.Debugf("✓ Table exists: {}", table);
  }
  return base::Ok();
}

}  // namespace corvane::database
