// The store's connection pool: one SQLite connection that callers take in turn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "domain/database/corvane/db.h"

namespace corvane::database {

struct PoolOptions {
  // A connection older than this is closed and replaced when it is next taken.
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(5);
  // The clock of connection ages (tests move it on).
  std::function<std::chrono::steady_clock::time_point()> now;
  // Permission bits of the database file; its journal files follow them.
  unsigned file_mode = 0600;
  // How long one statement waits for another process's lock before it fails as busy.
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5);
};

struct PoolStats {
  int open_connections = 0;
  int in_use = 0;
  int idle = 0;
};

// The typed payload of a failure to open a connection: which step failed.
struct OpenFailure {
  enum class Step { kOpen, kForeignKeys };
  Step step = Step::kOpen;
};

class Tx;

// At most one open connection, used by one caller at a time; the others wait, each until its own
// context ends. Every connection it opens (the first, replacements after `max_lifetime`, and the
// one opened after a Close and Open) has foreign-key enforcement on. Thread-safe.
class Pool : public corvanedb::DBTX {
 public:
  // Makes a pool on `path` without touching the file.
  static std::shared_ptr<Pool> Create(std::string path, PoolOptions options = {});
  ~Pool() override;

  // Opens the connection now (re-opening a closed pool); errors carry OpenFailure.
  base::Status Open();
  // Runs a trivial statement under `ctx`. It does not read the schema.
  base::Status Ping(const base::Context& ctx);
  // Closes the connection (at once, or when its current user lets go); later calls give
  // ErrDatabaseClosed() until Open. Gives the close failure, if any.
  base::Status Close();

  PoolStats Stats() const;
  const std::string& Path() const;

  // Takes the connection until the transaction ends: every other caller waits meanwhile.
  base::Result<std::shared_ptr<Tx>> BeginTx(const base::Context& ctx);

  base::Result<corvanedb::ExecResult> ExecContext(const base::Context& ctx, std::string_view sql,
                                                  const std::vector<corvanedb::Value>& args) override;
  base::Result<std::vector<corvanedb::Row>> QueryContext(const base::Context& ctx, std::string_view sql,
                                                         const std::vector<corvanedb::Value>& args) override;

  struct State;
  class Lease;

 private:
  explicit Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A transaction holding the pool's connection. Destroying it without Commit rolls it back.
class Tx : public corvanedb::DBTX {
 public:
  ~Tx() override;

  base::Status Commit(const base::Context& ctx);
  base::Status Rollback(const base::Context& ctx);

  // Runs every statement of `sql` in order, without parameters.
  base::Status ExecScript(const base::Context& ctx, std::string_view sql);

  base::Result<corvanedb::ExecResult> ExecContext(const base::Context& ctx, std::string_view sql,
                                                  const std::vector<corvanedb::Value>& args) override;
  base::Result<std::vector<corvanedb::Row>> QueryContext(const base::Context& ctx, std::string_view sql,
                                                         const std::vector<corvanedb::Value>& args) override;

  explicit Tx(std::unique_ptr<Pool::Lease> lease);

 private:
  base::Status finish(const base::Context& ctx, std::string_view sql);

  base::Mutex mu_;
  std::unique_ptr<Pool::Lease> lease_ CORVANE_GUARDED_BY(mu_);  // null once finished
};

// The transaction's error after Commit or Rollback.
const base::Error& ErrTxDone();

}  // namespace corvane::database
