#include "domain/database/pool.h"

#include <optional>
#include <utility>

#include "domain/database/sqlite.h"

namespace corvane::database {

using corvanedb::ExecResult;
using corvanedb::Row;
using corvanedb::Value;

struct Pool::State {
  std::string path;
  PoolOptions options;

  mutable base::Mutex mu;
  base::CondVar cv;
  bool closed CORVANE_GUARDED_BY(mu) = true;
  bool in_use CORVANE_GUARDED_BY(mu) = false;
  std::unique_ptr<sqlite::Connection> conn;  // guarded by mu; touched only by the lease holder
  std::chrono::steady_clock::time_point opened_at{};

  std::chrono::steady_clock::time_point Now() const {
    return options.now ? options.now() : std::chrono::steady_clock::now();
  }
};

namespace {

base::Error OpenError(OpenFailure::Step step, const base::Error& cause) {
  return base::Error::Typed<OpenFailure>(OpenFailure{step}, cause.Message(), cause);
}

base::Result<std::unique_ptr<sqlite::Connection>> OpenConnection(const Pool::State& state) {
  auto conn = sqlite::Connection::Open(state.path, state.options.file_mode);
  if (!conn) return base::Fail(OpenError(OpenFailure::Step::kOpen, conn.error()));
  (*conn)->SetBusyTimeout(state.options.busy_timeout);
  if (auto st = (*conn)->ExecScript("PRAGMA foreign_keys = ON;"); !st) {
    return base::Fail(OpenError(OpenFailure::Step::kForeignKeys, st.error()));
  }
  auto check = (*conn)->Query("PRAGMA foreign_keys;", {});
  if (!check) return base::Fail(OpenError(OpenFailure::Step::kForeignKeys, check.error()));
  if (check->empty() || check->front().empty() || check->front().front() != Value(std::int64_t{1})) {
    return base::Fail(OpenError(OpenFailure::Step::kForeignKeys, base::Error("foreign keys stayed off")));
  }
  return std::move(*conn);
}

}  // namespace

// The right to use the connection, held by one caller at a time.
class Pool::Lease {
 public:
  explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    std::unique_ptr<sqlite::Connection> to_close;
    {
      base::MutexLock lock(state_->mu);
      state_->in_use = false;
      if (state_->closed) to_close = std::move(state_->conn);
    }
    state_->cv.notify_all();
    if (to_close) (void)to_close->Close();  // the pool is closed: nobody to tell
  }

  sqlite::Connection& Conn() { return *state_->conn; }

  // Waits for the connection while `ctx` lasts, then makes sure it is open and young enough.
  static base::Result<std::unique_ptr<Lease>> Take(const std::shared_ptr<State>& state,
                                                   const base::Context& ctx) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    std::uint64_t wake = ctx.OnDone([state] {
      { base::MutexLock lock(state->mu); }
      state->cv.notify_all();
    });
    std::optional<base::Error> failure;
    {
      base::MutexLock lock(state->mu);
      state->cv.wait(
          lock, [&]() CORVANE_REQUIRES(state->mu) { return state->closed || !state->in_use || ctx.Done(); });
      if (state->closed) {
        failure = corvanedb::ErrDatabaseClosed();
      } else if (auto err = ctx.Err()) {
        failure = *err;
      } else {
        state->in_use = true;
      }
    }
    ctx.RemoveOnDone(wake);
    if (failure) return base::Fail(*failure);

    auto lease = std::make_unique<Lease>(state);
    if (auto st = lease->Refresh(); !st) return base::Fail(st.error());
    return lease;
  }

 private:
  // REQUIRES: this lease holds the connection.
  base::Status Refresh() {
    auto now = state_->Now();
    if (state_->conn && now - state_->opened_at >= state_->options.max_lifetime) {
      (void)state_->conn->Close();  // retired for its age; a fresh one is opened below
      base::MutexLock lock(state_->mu);
      state_->conn.reset();
    }
    if (state_->conn) return base::Ok();
    auto conn = OpenConnection(*state_);
    if (!conn) return base::Fail(conn.error());
    base::MutexLock lock(state_->mu);
    state_->conn = std::move(*conn);
    state_->opened_at = now;
    return base::Ok();
  }

  std::shared_ptr<State> state_;
};

std::shared_ptr<Pool> Pool::Create(std::string path, PoolOptions options) {
  auto state = std::make_shared<State>();
  state->path = std::move(path);
  state->options = std::move(options);
  return std::shared_ptr<Pool>(new Pool(std::move(state)));
}

Pool::~Pool() { (void)Close(); }  // a destructor has nobody to tell

base::Status Pool::Open() {
  {
    base::MutexLock lock(state_->mu);
    state_->closed = false;
  }
  auto lease = Lease::Take(state_, base::Context::Background());
  if (!lease) return base::Fail(lease.error());
  return base::Ok();
}

base::Status Pool::Ping(const base::Context& ctx) {
  auto lease = Lease::Take(state_, ctx);
  if (!lease) return base::Fail(lease.error());
  sqlite::Connection::ContextScope scope((*lease)->Conn(), ctx);
  auto rows = (*lease)->Conn().Query("SELECT 1", {});
  if (!rows) return base::Fail(rows.error());
  return base::Ok();
}

base::Status Pool::Close() {
  std::unique_ptr<sqlite::Connection> to_close;
  {
    base::MutexLock lock(state_->mu);
    state_->closed = true;
    if (!state_->in_use) to_close = std::move(state_->conn);
  }
  state_->cv.notify_all();
  if (to_close) return to_close->Close();
  return base::Ok();
}

PoolStats Pool::Stats() const {
  base::MutexLock lock(state_->mu);
  PoolStats stats;
  stats.open_connections = state_->conn ? 1 : 0;
  stats.in_use = state_->in_use && state_->conn ? 1 : 0;
  stats.idle = stats.open_connections - stats.in_use;
  return stats;
}

const std::string& Pool::Path() const { return state_->path; }

base::Result<std::shared_ptr<Tx>> Pool::BeginTx(const base::Context& ctx) {
  auto lease = Lease::Take(state_, ctx);
  if (!lease) return base::Fail(lease.error());
  {
    sqlite::Connection::ContextScope scope((*lease)->Conn(), ctx);
    if (auto st = (*lease)->Conn().ExecScript("BEGIN"); !st) return base::Fail(st.error());
  }
  return std::make_shared<Tx>(std::move(*lease));
}

base::Result<ExecResult> Pool::ExecContext(const base::Context& ctx, std::string_view sql,
                                           const std::vector<Value>& args) {
  auto lease = Lease::Take(state_, ctx);
  if (!lease) return base::Fail(lease.error());
  sqlite::Connection::ContextScope scope((*lease)->Conn(), ctx);
  return (*lease)->Conn().Exec(sql, args);
}

base::Result<std::vector<Row>> Pool::QueryContext(const base::Context& ctx, std::string_view sql,
                                                  const std::vector<Value>& args) {
  auto lease = Lease::Take(state_, ctx);
  if (!lease) return base::Fail(lease.error());
  sqlite::Connection::ContextScope scope((*lease)->Conn(), ctx);
  return (*lease)->Conn().Query(sql, args);
}

// Tx

const base::Error& ErrTxDone() {
  static const base::Error err =
      base::Error::Sentinel("sql: transaction has already been committed or rolled back");
  return err;
}

Tx::Tx(std::unique_ptr<Pool::Lease> lease) : lease_(std::move(lease)) {}

Tx::~Tx() {
  base::MutexLock lock(mu_);
  if (!lease_) return;
  (void)lease_->Conn().ExecScript("ROLLBACK");  // an abandoned transaction: nobody to tell
  lease_.reset();
}

base::Status Tx::finish(const base::Context& ctx, std::string_view sql) {
  base::MutexLock lock(mu_);
  if (!lease_) return base::Fail(ErrTxDone());
  base::Status st;
  {
    sqlite::Connection::ContextScope scope(lease_->Conn(), ctx);
    st = lease_->Conn().ExecScript(sql);
  }
  if (!st && sql == "COMMIT") {
    // A failed commit leaves the transaction open; end it so the connection is clean.
    (void)lease_->Conn().ExecScript("ROLLBACK");  // the commit's error is the one returned
  }
  lease_.reset();
  return st;
}

base::Status Tx::Commit(const base::Context& ctx) { return finish(ctx, "COMMIT"); }
base::Status Tx::Rollback(const base::Context& ctx) { return finish(ctx, "ROLLBACK"); }

base::Status Tx::ExecScript(const base::Context& ctx, std::string_view sql) {
  base::MutexLock lock(mu_);
  if (!lease_) return base::Fail(ErrTxDone());
  sqlite::Connection::ContextScope scope(lease_->Conn(), ctx);
  return lease_->Conn().ExecScript(sql);
}

base::Result<ExecResult> Tx::ExecContext(const base::Context& ctx, std::string_view sql,
                                         const std::vector<Value>& args) {
  base::MutexLock lock(mu_);
  if (!lease_) return base::Fail(ErrTxDone());
  sqlite::Connection::ContextScope scope(lease_->Conn(), ctx);
  return lease_->Conn().Exec(sql, args);
}

base::Result<std::vector<Row>> Tx::QueryContext(const base::Context& ctx, std::string_view sql,
                                                const std::vector<Value>& args) {
  base::MutexLock lock(mu_);
  if (!lease_) return base::Fail(ErrTxDone());
  sqlite::Connection::ContextScope scope(lease_->Conn(), ctx);
  return lease_->Conn().Query(sql, args);
}

}  // namespace corvane::database
