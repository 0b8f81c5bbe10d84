// What a statement needs of its handle: the store's connection pool or a transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace corvane::corvanedb {

// One SQL value: NULL, integer, real or text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_rowid = 0;
};

// The SQL layer's "no row matched" error of single-row statements; test it with base::Is.
const base::Error& ErrNoRows();
// Given by every statement on a closed handle.
const base::Error& ErrDatabaseClosed();

// A handle statements run on. Every call runs in the caller's context: a context that ends while
// the call waits for the connection, or while its statement runs, ends the call with the context's
// error. Implementations are thread-safe.
class DBTX {
 public:
  virtual ~DBTX() = default;

  // Runs a statement and reports how many rows it changed.
  virtual base::Result<ExecResult> ExecContext(const base::Context& ctx, std::string_view sql,
                                               const std::vector<Value>& args) = 0;
  // Runs a statement and gives every row it yields, read to the end before the call returns.
  virtual base::Result<std::vector<Row>> QueryContext(const base::Context& ctx, std::string_view sql,
                                                      const std::vector<Value>& args) = 0;
  // Gives the statement's first row, or ErrNoRows().
  virtual base::Result<Row> QueryRowContext(const base::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& args);
};

}  // namespace corvane::corvanedb
