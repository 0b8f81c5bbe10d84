// Versioned schema migrations built into the executable, and the runner that applies them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/database/corvane/db.h"
#include "infrastructure/logging/logger.h"

namespace corvane::database {

class Pool;

// One migration file: "<version>_<title>.sql" with a "-- migrate:up" section and a
// "-- migrate:down" section (the reverse step, never run by the agent).
struct MigrationFile {
  std::string_view name;
  std::string_view text;
};

struct Migration {
  std::int64_t version = 0;
  std::string name;
  std::string up;
  std::string down;
};

// The store's five migrations, in ascending version order.
std::span<const MigrationFile> EmbeddedMigrationFiles();

// Reads versions and sections; gives the migrations sorted by version.
base::Result<std::vector<Migration>> ParseMigrations(std::span<const MigrationFile> files);

// The table of applied versions kept in the store.
inline constexpr std::string_view kVersionTable = "corvane_db_version";

// One attempt: applies, in ascending order and each in its own transaction together with its
// version row, every migration above the highest applied version. A store whose record lacks a
// version below its highest one fails before anything is applied; recorded versions that no file
// has are ignored. Progress goes to `logger`.
base::Status RunMigrations(const base::Context& ctx, Pool& pool, std::span<const MigrationFile> files,
                           const logging::Logger& logger);

// The highest applied version (0 for a store with an empty record).
base::Result<std::int64_t> CurrentVersion(const base::Context& ctx, corvanedb::DBTX& db);

}  // namespace corvane::database
