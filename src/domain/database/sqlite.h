// A small RAII layer over SQLite's C API: one connection, prepared statements, bound values and
// read values that keep SQL NULL distinct, and statements that end when the caller's context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/database/corvane/db.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::database::sqlite {

// The typed payload of an error that SQLite reported; `base::As<SqliteError>(err)` finds it.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, SQLITE_NOTADB, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

// True when `err` is SQLite's refusal of a schema rule (unique, foreign key, check, not null).
bool IsConstraintError(const base::Error& err);

// True when SQLite found the file damaged or not a database at all (SQLITE_CORRUPT, SQLITE_NOTADB).
bool IsCorruptionError(const base::Error& err);

// True when the failure says nothing about the file's content and may pass: another process holds
// a lock (SQLITE_BUSY, SQLITE_LOCKED), the disk is full, or reading, writing or opening a file
// failed (SQLITE_IOERR, SQLITE_CANTOPEN, SQLITE_NOMEM, SQLITE_PROTOCOL).
bool IsTransientError(const base::Error& err);

class Connection;

// One prepared statement; finalized when destroyed. Bind indexes start at 1, columns at 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  base::Status Bind(int index, const corvanedb::Value& value);
  base::Status BindAll(const std::vector<corvanedb::Value>& values);

  // Runs one step: true when a row is ready, false when the statement is done.
  base::Result<bool> Step();

  int ColumnCount() const;
  // The column's value; NULL reads as std::monostate, BLOBs read as text bytes.
  corvanedb::Value Column(int index) const;

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One open database connection. Not thread-safe: the pool hands it to one caller at a time.
class Connection {
 public:
  // Opens (creating if needed) the file read-write, with extended result codes. The file gets
  // exactly `file_mode` (whatever the umask; an older, more permissive file is narrowed), because
  // the store holds credentials.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& path, unsigned file_mode);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Closes the handle; an error leaves nothing open either (sqlite3_close_v2 defers the close).
  base::Status Close();

  // Statements run under `ctx` until the returned guard is destroyed: a context that ends
  // interrupts the running statement and stops waits on other processes' locks.
  class ContextScope {
   public:
    ContextScope(Connection& conn, const base::Context& ctx);
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;
    ~ContextScope();

   private:
    Connection& conn_;
    const base::Context* previous_;
  };

  base::Result<Statement> Prepare(std::string_view sql);
  // Runs every statement of `sql` in order (no parameters); used for migrations and pragmas.
  base::Status ExecScript(std::string_view sql);
  // Runs one statement with parameters to its end and reports the changed row count.
  base::Result<corvanedb::ExecResult> Exec(std::string_view sql, const std::vector<corvanedb::Value>& args);
  // Runs one statement and reads all of its rows before returning.
  base::Result<std::vector<corvanedb::Row>> Query(std::string_view sql,
                                                  const std::vector<corvanedb::Value>& args);

  // An error for SQLite result code `rc` with the connection's message; the context's own error
  // when the statement was interrupted or gave up on a lock because the context ended.
  base::Error ErrorFor(int rc) const;

  // How long a statement waits for another process's lock before SQLITE_BUSY.
  void SetBusyTimeout(std::chrono::milliseconds timeout) { busy_timeout_ = timeout; }

  sqlite3* Raw() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  static int progressHandler(void* self);
  static int busyHandler(void* self, int count);

  sqlite3* db_ = nullptr;
  const base::Context* ctx_ = nullptr;
  std::chrono::milliseconds busy_timeout_{5000};
};

}  // namespace corvane::database::sqlite
