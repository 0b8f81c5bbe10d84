#include "domain/database/corvane/db.h"

namespace corvane::corvanedb {

const base::Error& ErrNoRows() {
  static const base::Error err = base::Error::Sentinel("sql: no rows in result set");
  return err;
}

const base::Error& ErrDatabaseClosed() {
  static const base::Error err = base::Error::Sentinel("sql: database is closed");
  return err;
}

base::Result<Row> DBTX::QueryRowContext(const base::Context& ctx, std::string_view sql,
                                        const std::vector<Value>& args) {
  auto rows = QueryContext(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNoRows());
  return std::move(rows->front());
}

}  // namespace corvane::corvanedb
