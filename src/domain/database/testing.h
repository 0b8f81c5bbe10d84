// Helpers shared by the store's tests: temporary directories, captured log lines, raw side access.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace corvane::database::testing {

using corvane::testing::CapturedLog;
using corvane::testing::FileMode;
using corvane::testing::ReadFile;
using corvane::testing::TempDir;
using corvane::testing::WaitUntil;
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

// True when a reader of the store at `path` is refused at once because another connection holds
// an exclusive lock.
inline bool ReadRefusedAsBusy(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return rc == SQLITE_BUSY;
}

// Another process holding `BEGIN EXCLUSIVE` on a store: the sqlite3 shell (from PATH), fed through
// a pipe. While it holds the lock nobody else can read the store. Ending its input ends the shell
// and, with it, the transaction (rolled back: the file is left as it was).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) : path_(path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "sqlite3";
    char* argv[] = {program.data(), path_.data(), nullptr};
    if (posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    input_ = fds[1];
    // The shell waits out the probe's brief read lock instead of failing as busy.
    const std::string begin = ".timeout 10000\nBEGIN EXCLUSIVE;\n";
    if (pid_ > 0 && ::write(input_, begin.data(), begin.size()) == static_cast<ssize_t>(begin.size())) {
      held_ = WaitUntil([this] { return ReadRefusedAsBusy(path_); });
    }
  }
  ~LockHolder() { Release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // True once the lock was seen from this process.
  bool Held() const { return held_; }

  // Ends the shell and waits for it: the lock is gone when this returns.
  void Release() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    held_ = false;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

}  // namespace corvane::database::testing
