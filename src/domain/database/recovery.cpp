#include "domain/database/recovery.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "domain/database/pool.h"
#include "domain/database/service.h"
#include "domain/database/sqlite.h"

namespace corvane::database {

namespace {

constexpr int kAttempts = 2;
constexpr std::chrono::steady_clock::duration kFirstRetryPause = std::chrono::milliseconds(100);
constexpr std::chrono::steady_clock::duration kLongestRetryPause = std::chrono::seconds(1);

// One attempt, run again while it fails for a passing reason and `options.retry_for` allows;
// `gave_up` is set when it stopped because the bound passed.
base::Status MigrateRetrying(const base::Context& ctx, Pool& pool, const logging::Logger& logger,
                             const RecoveryOptions& options, bool& gave_up) {
  gave_up = false;
  const std::shared_ptr<base::Clock> clock = options.clock ? options.clock : base::SystemClock();
  const auto deadline = clock->MonotonicNow() + options.retry_for;
  auto pause = kFirstRetryPause;
  for (;;) {
    auto st = RunMigrations(ctx, pool, options.migrations, logger);
    if (st || ctx.Done() || !sqlite::IsTransientError(st.error())) return st;
    const auto now = clock->MonotonicNow();
    if (now >= deadline) {
      gave_up = true;
      return st;
    }
    logger.Warnf("Database not available, retrying in {}: {}", base::FormatDuration(pause),
                 st.error().Message());
    if (!clock->WaitUntil(ctx, std::min(now + pause, deadline))) return st;
    pause = std::min(pause * 2, kLongestRetryPause);
  }
}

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
  bool gave_up = false;
  auto first = MigrateRetrying(ctx, pool, logger, options, gave_up);
  if (first) return base::Ok();
  logger.Errorf("Migration attempt {} failed: {}", 1, first.error().Message());
  if (!sqlite::IsCorruptionError(first.error())) {
    // A lock, a full disk or a failing device says nothing about the catalogue: keep it.
    std::string message =
        gave_up ? fmt::format("database {} is still unavailable after {}; it was left untouched: {}",
                              pool.Path(), base::FormatDuration(options.retry_for), first.error().Message())
                : fmt::format("database {} was left untouched: {}", pool.Path(), first.error().Message());
    return base::Fail(base::Error::Typed<StoreLeftUntouched>(StoreLeftUntouched{gave_up}, std::move(message),
                                                             first.error()));
  }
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
  auto second = MigrateRetrying(ctx, pool, logger, options, gave_up);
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
