// Helpers shared by the store's tests: temporary directories, captured log lines, raw side access.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "infrastructure/logging/logger.h"

namespace corvane::database::testing {

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/corvane-store-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A logger at trace level whose lines are kept for inspection.
class CapturedLog {
 public:
  CapturedLog() : output_(std::make_shared<Capture>()) {
    logging::LoggerOptions options;
    options.level = logging::Level::kTrace;
    options.outputs = {output_};
    logger_ = logging::Logger(std::make_shared<logging::LoggerCore>(options));
  }

  const logging::Logger& logger() const { return logger_; }
  std::vector<std::string> Lines() const { return output_->Lines(); }
  // True when some line holds `text`.
  bool Has(const std::string& text) const {
    for (const auto& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::string out;
    for (const auto& line : Lines()) out += line;
    return out;
  }

 private:
  class Capture : public logging::Output {
   public:
    base::Status Write(std::string_view line) override {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return base::Ok();
    }
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };

  std::shared_ptr<Capture> output_;
  logging::Logger logger_;
};

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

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
