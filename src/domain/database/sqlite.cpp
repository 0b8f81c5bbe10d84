#include "domain/database/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace corvane::database::sqlite {

namespace {

// Virtual-machine steps between two looks at the context.
constexpr int kProgressSteps = 1000;
constexpr std::chrono::milliseconds kBusyPollInterval{10};

base::Error MakeSqliteError(int rc, int extended, std::string message) {
  return base::Error::Typed<SqliteError>(SqliteError{rc & 0xff, extended}, std::move(message));
}

// Creates the file with `mode` when it is missing and sets exactly that mode on it (whatever the
// umask, and narrowing an older, more permissive file). SQLite gives its journal, WAL and shared
// memory files the database file's mode.
base::Status PrepareFileMode(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    return base::Fail(fmt::format("unable to open database file {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  base::Status status = base::Ok();
  if (::fstat(fd, &st) != 0) {
    status = base::Fail(fmt::format("unable to stat database file {}: {}", path, std::strerror(errno)));
  } else if (!S_ISREG(st.st_mode)) {
    status = base::Fail(fmt::format("database path {} is not a regular file", path));
  } else if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
    status =
        base::Fail(fmt::format("unable to set mode of database file {}: {}", path, std::strerror(errno)));
  }
  ::close(fd);
  return status;
}

}  // namespace

bool IsConstraintError(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e != nullptr && e->code == SQLITE_CONSTRAINT;
}

bool IsCorruptionError(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  return e != nullptr && (e->code == SQLITE_CORRUPT || e->code == SQLITE_NOTADB);
}

bool IsTransientError(const base::Error& err) {
  const SqliteError* e = base::As<SqliteError>(err);
  if (e == nullptr) return false;
  switch (e->code) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Statement

Statement::Statement(Statement&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    conn_ = std::exchange(other.conn_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

base::Status Statement::Bind(int index, const corvanedb::Value& value) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value);
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return base::Fail(conn_->ErrorFor(rc));
  return base::Ok();
}

base::Status Statement::BindAll(const std::vector<corvanedb::Value>& values) {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(expected) != values.size()) {
    return base::Fail(fmt::format("sql: expected {} arguments, got {}", expected, values.size()));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto st = Bind(static_cast<int>(i) + 1, values[i]); !st) return st;
  }
  return base::Ok();
}

base::Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(conn_->ErrorFor(rc));
}

int Statement::ColumnCount() const { return sqlite3_column_count(stmt_); }

corvanedb::Value Statement::Column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    default: {
      // Text and BLOB: the bytes, never a null pointer turned into a string.
      const void* data = sqlite3_column_blob(stmt_, index);
      int size = sqlite3_column_bytes(stmt_, index);
      if (data == nullptr || size <= 0) return std::string();
      return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }
  }
}

// Connection

Connection::Connection(sqlite3* db) : db_(db) {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_progress_handler(db_, kProgressSteps, &Connection::progressHandler, this);
  sqlite3_busy_handler(db_, &Connection::busyHandler, this);
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, unsigned file_mode) {
  if (auto st = PrepareFileMode(path, file_mode); !st) return base::Fail(st.error());
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    sqlite3_close_v2(db);
    return base::Fail(MakeSqliteError(rc, extended, std::move(message)));
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

base::Status Connection::Close() {
  if (db_ == nullptr) return base::Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorFor(rc);
    sqlite3_close_v2(db_);  // closes once the remaining statements are finalized
    db_ = nullptr;
    return base::Fail(err);
  }
  db_ = nullptr;
  return base::Ok();
}

Connection::ContextScope::ContextScope(Connection& conn, const base::Context& ctx)
    : conn_(conn), previous_(conn.ctx_) {
  conn_.ctx_ = &ctx;
}

Connection::ContextScope::~ContextScope() { conn_.ctx_ = previous_; }

int Connection::progressHandler(void* self) {
  const auto* conn = static_cast<const Connection*>(self);
  return conn->ctx_ != nullptr && conn->ctx_->Done() ? 1 : 0;
}

int Connection::busyHandler(void* self, int count) {
  const auto* conn = static_cast<const Connection*>(self);
  if (conn->ctx_ != nullptr && conn->ctx_->Done()) return 0;
  if (kBusyPollInterval * count >= conn->busy_timeout_) return 0;
  if (conn->ctx_ != nullptr) {
    return conn->ctx_->WaitFor(kBusyPollInterval) ? 0 : 1;
  }
  std::this_thread::sleep_for(kBusyPollInterval);
  return 1;
}

base::Error Connection::ErrorFor(int rc) const {
  if (ctx_ != nullptr && (rc == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY)) {
    if (auto err = ctx_->Err()) return *err;
  }
  if (db_ == nullptr) return MakeSqliteError(rc, rc, sqlite3_errstr(rc));
  int extended = sqlite3_extended_errcode(db_);
  // The connection's message belongs to its last failing call; fall back to the code's text.
  std::string message = (extended & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return MakeSqliteError(rc, extended, std::move(message));
}

base::Result<Statement> Connection::Prepare(std::string_view sql) {
  if (ctx_ != nullptr) {
    if (auto err = ctx_->Err()) return base::Fail(*err);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return base::Fail(ErrorFor(rc));
  }
  if (stmt == nullptr) return base::Fail("sql: empty statement");
  return Statement(this, stmt);
}

base::Status Connection::ExecScript(std::string_view sql) {
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    if (ctx_ != nullptr) {
      if (auto err = ctx_->Err()) return base::Fail(*err);
    }
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (rc != SQLITE_OK) {
      if (raw != nullptr) sqlite3_finalize(raw);
      return base::Fail(ErrorFor(rc));
    }
    tail = next;
    if (raw == nullptr) continue;  // whitespace or a comment
    Statement stmt(this, raw);
    for (;;) {
      auto more = stmt.Step();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
    }
  }
  return base::Ok();
}

base::Result<corvanedb::ExecResult> Connection::Exec(std::string_view sql,
                                                     const std::vector<corvanedb::Value>& args) {
  auto stmt = Prepare(sql);
  if (!stmt) return base::Fail(stmt.error());
  if (auto st = stmt->BindAll(args); !st) return base::Fail(st.error());
  for (;;) {
    auto more = stmt->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
  }
  return corvanedb::ExecResult{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
}

base::Result<std::vector<corvanedb::Row>> Connection::Query(std::string_view sql,
                                                            const std::vector<corvanedb::Value>& args) {
  auto stmt = Prepare(sql);
  if (!stmt) return base::Fail(stmt.error());
  if (auto st = stmt->BindAll(args); !st) return base::Fail(st.error());
  std::vector<corvanedb::Row> rows;
  const int columns = stmt->ColumnCount();
  for (;;) {
    auto more = stmt->Step();
    if (!more) return base::Fail(more.error());
    if (!*more) break;
    corvanedb::Row row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(stmt->Column(c));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvane::database::sqlite
