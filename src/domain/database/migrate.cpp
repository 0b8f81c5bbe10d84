#include "domain/database/migrate.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "domain/database/pool.h"

namespace corvane::database {

namespace {

constexpr std::string_view kUpMarker = "-- migrate:up";
constexpr std::string_view kDownMarker = "-- migrate:down";

// The offset just past the line that holds `marker` alone, or npos.
std::size_t SectionStart(std::string_view text, std::string_view marker, std::size_t& marker_at) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line == marker) {
      marker_at = pos;
      return end == std::string_view::npos ? text.size() : end + 1;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::string_view::npos;
}

base::Result<Migration> ParseOne(const MigrationFile& file) {
  Migration m;
  m.name = std::string(file.name);
  std::size_t underscore = file.name.find('_');
  std::string_view digits = file.name.substr(0, underscore);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m.version);
  if (underscore == std::string_view::npos || ec != std::errc() || ptr != digits.data() + digits.size() ||
      m.version <= 0 || !file.name.ends_with(".sql")) {
    return base::Fail(fmt::format("migration file {} has no version in its name", file.name));
  }
  std::size_t up_marker = 0, down_marker = 0;
  std::size_t up = SectionStart(file.text, kUpMarker, up_marker);
  if (up == std::string_view::npos)
    return base::Fail(fmt::format("migration file {} has no up section", file.name));
  std::size_t down = SectionStart(file.text, kDownMarker, down_marker);
  if (down != std::string_view::npos && down_marker < up) {
    return base::Fail(fmt::format("migration file {} has its down section first", file.name));
  }
  if (down == std::string_view::npos) {
    m.up = std::string(file.text.substr(up));
  } else {
    m.up = std::string(file.text.substr(up, down_marker - up));
    m.down = std::string(file.text.substr(down));
  }
  return m;
}

base::Result<bool> TableExists(const base::Context& ctx, corvanedb::DBTX& db, std::string_view name) {
  auto row = db.QueryRowContext(ctx, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?",
                                {std::string(name)});
  if (!row) return base::Fail(row.error());
  const auto* n = row->empty() ? nullptr : std::get_if<std::int64_t>(&row->front());
  return n != nullptr && *n > 0;
}

// Creates the version record with version 0 applied, unless it exists.
base::Status EnsureVersionTable(const base::Context& ctx, Pool& pool) {
  auto tx = pool.BeginTx(ctx);
  if (!tx) return base::Fail(tx.error());
  auto exists = TableExists(ctx, **tx, kVersionTable);
  if (!exists) return base::Fail(exists.error());
  if (*exists) return (*tx)->Commit(ctx);
  auto created = (*tx)->ExecScript(ctx, fmt::format("CREATE TABLE {} ("
                                                    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                                    "version_id INTEGER NOT NULL, "
                                                    "is_applied INTEGER NOT NULL, "
                                                    "tstamp TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
                                                    kVersionTable));
  if (!created) return created;
  auto zero = (*tx)->ExecContext(
      ctx, fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (0, 1)", kVersionTable), {});
  if (!zero) return base::Fail(zero.error());
  return (*tx)->Commit(ctx);
}

// Versions whose latest record row says applied.
base::Result<std::set<std::int64_t>> AppliedVersions(const base::Context& ctx, corvanedb::DBTX& db) {
  auto rows = db.QueryContext(
      ctx, fmt::format("SELECT version_id, is_applied FROM {} ORDER BY id", kVersionTable), {});
  if (!rows) return base::Fail(rows.error());
  std::map<std::int64_t, bool> latest;
  for (const auto& row : *rows) {
    const auto* version = row.size() == 2 ? std::get_if<std::int64_t>(&row[0]) : nullptr;
    const auto* applied = row.size() == 2 ? std::get_if<std::int64_t>(&row[1]) : nullptr;
    if (version == nullptr || applied == nullptr) return base::Fail("unreadable row in the migration record");
    latest[*version] = *applied != 0;
  }
  std::set<std::int64_t> out;
  for (const auto& [version, applied] : latest) {
    if (applied) out.insert(version);
  }
  return out;
}

base::Status Apply(const base::Context& ctx, Pool& pool, const Migration& m) {
  auto tx = pool.BeginTx(ctx);
  if (!tx) return base::Fail(tx.error());
  if (auto st = (*tx)->ExecScript(ctx, m.up); !st) return st;
  auto row = (*tx)->ExecContext(
      ctx, fmt::format("INSERT INTO {} (version_id, is_applied) VALUES (?, 1)", kVersionTable), {m.version});
  if (!row) return base::Fail(row.error());
  return (*tx)->Commit(ctx);
}

}  // namespace

base::Result<std::vector<Migration>> ParseMigrations(std::span<const MigrationFile> files) {
  std::vector<Migration> out;
  for (const auto& file : files) {
    auto m = ParseOne(file);
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  std::sort(out.begin(), out.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].version == out[i - 1].version) {
      return base::Fail(
          fmt::format("migrations {} and {} share version {}", out[i - 1].name, out[i].name, out[i].version));
    }
  }
  return out;
}

base::Result<std::int64_t> CurrentVersion(const base::Context& ctx, corvanedb::DBTX& db) {
  auto applied = AppliedVersions(ctx, db);
  if (!applied) return base::Fail(applied.error());
  if (applied->empty()) return std::int64_t{0};
  return *applied->rbegin();
}

base::Status RunMigrations(const base::Context& ctx, Pool& pool, std::span<const MigrationFile> files,
                           const logging::Logger& logger) {
  auto migrations = ParseMigrations(files);
  if (!migrations) return base::Fail(base::Wrap(migrations.error(), "failed to read migrations"));

  if (auto st = EnsureVersionTable(ctx, pool); !st) {
    return base::Fail(base::Wrap(st.error(), "failed to prepare the migration record"));
  }
  auto applied = AppliedVersions(ctx, pool);
  if (!applied) return base::Fail(base::Wrap(applied.error(), "failed to read the migration record"));
  const std::int64_t highest = applied->empty() ? 0 : *applied->rbegin();

  for (const auto& m : *migrations) {
    if (m.version < highest && !applied->contains(m.version)) {
      return base::Fail(
          fmt::format("found missing migration {} below the current version {}", m.name, highest));
    }
  }
  for (const auto& m : *migrations) {
    if (m.version <= highest) continue;
    if (auto st = Apply(ctx, pool, m); !st) {
      return base::Fail(base::Wrap(st.error(), fmt::format("failed to apply migration {}", m.name)));
    }
    logger.Infof("Applied migration {}", m.name);
  }

  auto version = CurrentVersion(ctx, pool);
  if (!version) {
    logger.Warnf("Could not get database version: {}", version.error().Message());
    return base::Ok();
  }
  logger.Debugf("Database schema at version {}", *version);
  return base::Ok();
}

}  // namespace corvane::database
