#include "domain/database/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "infrastructure/logging/logger.h"

namespace corvane::database {

namespace {

constexpr auto kPingTimeout = std::chrono::seconds(5);
constexpr auto kHealthTimeout = std::chrono::seconds(1);

base::Error OpenFailed(std::string_view what, const base::Error& cause) {
  return base::Error::Typed<StoreOpenError>(StoreOpenError{}, fmt::format("{}: {}", what, cause.Message()),
                                            cause);
}

// Creates `dir` and its missing parents with mode 0755.
base::Status MakeDirectories(const std::filesystem::path& dir) {
  if (dir.empty()) return base::Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return base::Ok();
  if (auto st = MakeDirectories(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Fail(fmt::format("mkdir {}: {}", dir.string(), std::strerror(errno)));
  }
  if (!std::filesystem::is_directory(dir, ec))
    return base::Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  return base::Ok();
}

class connectionImpl : public Service {
 public:
  connectionImpl(std::shared_ptr<Pool> pool, std::string path)
      : logger_(logging::StandardLogger().WithField("component", "database")),
        db_(std::move(pool)),
        querier_(std::make_shared<corvanedb::Queries>(db_)),
        db_path_(std::move(path)) {}

  std::shared_ptr<Pool> GetConnection() override { return db_; }
  std::shared_ptr<corvanedb::Querier> GetQuerier() override { return querier_; }

  std::map<std::string, std::string> Health() override {
    std::map<std::string, std::string> stats;
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kHealthTimeout);
    if (auto st = db_->Ping(ctx); !st) {
      stats["status"] = "down";
      stats["error"] = fmt::format("db down: {}", st.error().Message());
      logger_.Errorf("db down: {}", st.error().Message());
      cancel();
      return stats;
    }
    std::error_code ec;
    if (!std::filesystem::exists(db_path_, ec)) {
      stats["status"] = "down";
      stats["error"] = "Database file does not exist";
      logger_.Error("Database file does not exist");
      cancel();
      return stats;
    }
    stats["status"] = "up";
    stats["message"] = "It's healthy";
    stats["database_path"] = db_path_;
    PoolStats pool = db_->Stats();
    stats["open_connections"] = std::to_string(pool.open_connections);
    stats["in_use"] = std::to_string(pool.in_use);
    stats["idle"] = std::to_string(pool.idle);
    auto row = db_->QueryRowContext(ctx, "SELECT count(*) FROM sqlite_master", {});
    const std::int64_t* count = row && !row->empty() ? std::get_if<std::int64_t>(&row->front()) : nullptr;
    if (count != nullptr) {
      stats["tables_count"] = std::to_string(*count);
    } else {
      std::string why = row ? std::string("unreadable count") : row.error().Message();
      stats["message"] = fmt::format("Database query error: {}", why);
      logger_.Errorf("Database query error: {}", why);
    }
    cancel();
    return stats;
  }

  base::Status Shutdown() override {
    logger_.Infof("Disconnected from SQLite database: {}", db_path_);
    return db_->Close();
  }

 private:
  logging::Logger logger_;
  std::shared_ptr<Pool> db_;
  std::shared_ptr<corvanedb::Queries> querier_;
  std::string db_path_;
};

}  // namespace

std::shared_ptr<Service> New(std::shared_ptr<Pool> pool, std::string path) {
  return std::make_shared<connectionImpl>(std::move(pool), std::move(path));
}

base::Status OpenStore(Pool& pool) {
  if (auto st = MakeDirectories(std::filesystem::path(pool.Path()).parent_path()); !st) {
    return base::Fail(OpenFailed("Failed to create database directory", st.error()));
  }
  if (auto st = pool.Open(); !st) {
    (void)pool.Close();  // the open's error is the one returned
    const OpenFailure* why = base::As<OpenFailure>(st.error());
    bool foreign_keys = why != nullptr && why->step == OpenFailure::Step::kForeignKeys;
    return base::Fail(
        OpenFailed(foreign_keys ? "Failed to enable foreign keys" : "Database open error", st.error()));
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPingTimeout);
  auto ping = pool.Ping(ctx);
  cancel();
  if (!ping) {
    (void)pool.Close();  // the ping's error is the one returned
    return base::Fail(OpenFailed("Database ping error", ping.error()));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<Pool>> OpenPool(const std::string& path, PoolOptions options) {
  auto pool = Pool::Create(path, std::move(options));
  if (auto st = OpenStore(*pool); !st) return base::Fail(st.error());
  return pool;
}

std::shared_ptr<Service> Initialize(const std::string& path) {
  auto pool = OpenPool(path);
  if (!pool) logging::StandardLogger().Fatal(pool.error().Message());
  return New(std::move(*pool), path);
}

}  // namespace corvane::database
