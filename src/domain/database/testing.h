// Helpers shared by the store's tests: temporary directories, captured log lines, raw side access.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvane::database::testing {

using corvane::testing::CapturedLog;
using corvane::testing::FileMode;
using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WriteFile;

// A second, independent connection to a store file, as another process (or an operator's shell)
// would have it: foreign keys off unless asked for.
class SideConnection {
 public:
  explicit SideConnection(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
  }
  ~SideConnection() { sqlite3_close_v2(db_); }
  SideConnection(const SideConnection&) = delete;
  SideConnection& operator=(const SideConnection&) = delete;

  // Runs `sql`; gives SQLite's message on failure, "" on success.
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    std::string message = err != nullptr ? err : "error";
    sqlite3_free(err);
    return message;
  }
  // The first column of the first row as text ("<null>" for NULL, "<none>" without a row).
  std::string Scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return "<error>";
    std::string out = "<none>";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace corvane::database::testing
