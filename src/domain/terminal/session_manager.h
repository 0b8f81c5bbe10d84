// The registry of remote shells: one shell on a pseudo-terminal per web session id, its input, its
// window size, the watch for its end, and its tear-down. It sends nothing itself: whoever opened a
// shell reads its output through the session's reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "domain/terminal/pty.h"
#include "infrastructure/logging/logger.h"

namespace corvane::terminal {

// "terminal session already exists"
const base::Error& ErrSessionExists();
// "terminal session not found"
const base::Error& ErrSessionNotFound();
// "too many terminal sessions": every place for a shell is taken.
const base::Error& ErrTooManySessions();

// The program a shell runs when `SHELL` is unset or empty.
inline constexpr const char* kDefaultShell = "/bin/bash";
// The terminal type every shell sees.
inline constexpr const char* kTerminalType = "xterm-256color";
inline constexpr std::int64_t kDefaultCols = 80;
inline constexpr std::int64_t kDefaultRows = 24;
// How long a registry being shut down waits for its shells to be reaped and its tasks to end.
inline constexpr std::chrono::seconds kShutdownBound{5};
// Shells running or starting at most, across all web sessions (each holds one at most).
inline constexpr std::size_t kMaxSessions = 16;

// One running shell. Thread-safe: writes, resizes and size reads are ordered by the session's own
// lock; its reader is read without any lock.
class Session {
 public:
  Session(std::shared_ptr<Pty> pty, std::unique_ptr<ShellProcess> cmd, std::int64_t cols, std::int64_t rows);

  // The shell's output and echo.
  const std::shared_ptr<Pty>& GetReader() const { return pty_; }
  // The shell's input.
  const std::shared_ptr<Pty>& GetWriter() const { return pty_; }
  // The current window size (cols, rows).
  std::pair<std::int64_t, std::int64_t> GetSize() const;

 private:
  friend class DefaultSessionManager;

  // Shared with the output reader, which holds the session too.
  const std::shared_ptr<Pty> pty_;
  // The session alone owns the shell; it is ended and reaped with the session.
  const std::unique_ptr<ShellProcess> cmd_;
  // The session's own scope, not tied to any request; ends at its tear-down.
  base::Context scope_;
  base::Context::CancelFunc cancel_fn_;
  mutable std::mutex mu_;  // guards cols_ and rows_, orders writes and resizes
  std::int64_t cols_;
  std::int64_t rows_;
};

// Thread-safe.
class SessionManager {
 public:
  virtual ~SessionManager() = default;

  // Tears every session down.
  virtual void CleanupAllSessions() = 0;
  // Starts a shell for a new id (0 columns or rows: 80 or 24); ErrSessionExists when the id has one
  // or is starting one, ErrTooManySessions when every place is taken. The start does not hold up
  // the registry. A `scope` that has ended before the shell runs (the caller gave up) fails the
  // create with the scope's error and leaves no shell: none is started, or the one started is ended.
  virtual base::Result<std::shared_ptr<Session>> CreateSession(const base::Context& scope,
                                                               const std::string& id, std::int64_t cols,
                                                               std::int64_t rows) = 0;
  // ErrSessionNotFound when the id has none.
  virtual base::Status DeleteSession(const std::string& id) = 0;
  virtual base::Result<std::shared_ptr<Session>> GetSession(const std::string& id) = 0;
  // The window size exactly as given (modulo 65536), no defaults.
  virtual base::Status ResizeSession(const std::string& id, std::int64_t cols, std::int64_t rows) = 0;
  // All of `data` to the shell; a failed write tears the session down.
  virtual base::Status WriteToSession(const std::string& id, std::string_view data) = 0;

  // Tears the id's session down only when it is `session`, so that a late clean-up never removes
  // a newer shell that took the same id; ErrSessionNotFound otherwise.
  virtual base::Status DeleteSessionIf(const std::string& id, const std::shared_ptr<Session>& session) = 0;
  // Runs `body` on a task of the registry (a shell's output reader), which lives as long as the
  // registry and whose scope ends when the registry shuts down. False once it has.
  virtual bool StartTask(std::string name, std::function<void(const base::Context&)> body) = 0;
};

class DefaultSessionManager final : public SessionManager {
 public:
  // `logger` gets "component" = "terminal_session_manager". Each shell gets a group of the
  // `preferred` form; a cgroup falls back to a marker where none can be made (warned once).
  // At most `max_sessions` shells run or start at once (0: one).
  explicit DefaultSessionManager(logging::Logger logger,
                                 ShellGroup::Form preferred = ShellGroup::Form::kCgroup,
                                 std::size_t max_sessions = kMaxSessions);
  // Shutdown().
  ~DefaultSessionManager() override;

  void CleanupAllSessions() override;
  base::Result<std::shared_ptr<Session>> CreateSession(const base::Context& scope, const std::string& id,
                                                       std::int64_t cols, std::int64_t rows) override;
  base::Status DeleteSession(const std::string& id) override;
  base::Result<std::shared_ptr<Session>> GetSession(const std::string& id) override;
  base::Status ResizeSession(const std::string& id, std::int64_t cols, std::int64_t rows) override;
  base::Status WriteToSession(const std::string& id, std::string_view data) override;
  base::Status DeleteSessionIf(const std::string& id, const std::shared_ptr<Session>& session) override;
  bool StartTask(std::string name, std::function<void(const base::Context&)> body) override;

  // Tears every session down, refuses new ones, and waits up to kShutdownBound for the starts under
  // way (each ends its own shell), for every shell to be reaped and every task to end. Idempotent.
  void Shutdown();
  // Sessions registered now.
  std::size_t Count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  const ShellGroup::Form preferred_;
  const std::size_t max_sessions_;
  base::TaskGroup tasks_{"terminal-sessions"};
};

// The registry as published in the container.
std::shared_ptr<DefaultSessionManager> NewSessionManager(
    logging::Logger logger, ShellGroup::Form preferred = ShellGroup::Form::kCgroup,
    std::size_t max_sessions = kMaxSessions);

// The environment a shell gets: `env` (a null-terminated list like `environ`) without its TERM
// entries and without what base::KeepFromChildren named, then "TERM=xterm-256color".
std::vector<std::string> ShellEnvironment(char** env);

}  // namespace corvane::terminal
