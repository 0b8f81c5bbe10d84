#include "domain/terminal/session_manager.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/process.h"

namespace corvane::terminal {

const base::Error& ErrSessionExists() {
  static const base::Error err = base::Error::Sentinel("terminal session already exists");
  return err;
}

const base::Error& ErrSessionNotFound() {
  static const base::Error err = base::Error::Sentinel("terminal session not found");
  return err;
}

const base::Error& ErrTooManySessions() {
  static const base::Error err = base::Error::Sentinel("too many terminal sessions");
  return err;
}

std::vector<std::string> ShellEnvironment(char** env) {
  std::vector<std::string> out = base::ChildEnvironment(env);
  std::erase_if(out, [](const std::string& entry) { return entry.starts_with("TERM="); });
  out.push_back(std::string("TERM=") + kTerminalType);
  return out;
}

Session::Session(std::shared_ptr<Pty> pty, std::unique_ptr<ShellProcess> cmd, std::int64_t cols,
                 std::int64_t rows)
    : pty_(std::move(pty)),
      cmd_(std::move(cmd)),
      scope_(base::Context::Background()),
      cols_(cols),
      rows_(rows) {
  std::tie(scope_, cancel_fn_) = base::Context::WithCancel(base::Context::Background());
}

std::pair<std::int64_t, std::int64_t> Session::GetSize() const {
  std::lock_guard lock(mu_);
  return {cols_, rows_};
}

// What the registry's tasks share with it, so that an exit watcher left running past a bounded
// shutdown touches nothing that has gone.
struct DefaultSessionManager::State {
  explicit State(logging::Logger l) : logger(std::move(l)) {}

  // Ends the session's scope, closes its terminal and kills the shell with everything it started.
  // The shell is reaped by its exit watcher. REQUIRES: the entry is already removed; no lock held.
  void Cleanup(const std::string& id, Session& session) const {
    logger.WithField("session_id", id).Debug("Cleaning up terminal session");
    if (session.cancel_fn_) session.cancel_fn_();
    session.pty_->Close();
    session.cmd_->KillAll();
  }

  // Removes and tears down the id's session when it is `session`; false when it is not there. The
  // caller holds `session`, so it outlives its entry.
  bool CleanupIf(const std::string& id, Session& session) {
    {
      base::WriterLock lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end() || it->second.get() != &session) return false;
      sessions.erase(it);
    }
    Cleanup(id, session);
    return true;
  }

  std::shared_ptr<Session> Find(const std::string& id) const {
    base::ReaderLock lock(mu);
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second;
  }

  // The exit watcher of one session, whose task holds it.
  void Monitor(const std::string& id, Session& session) {
    if (session.scope_.Done()) {
      logger.WithField("session_id", id).Debug("Session context cancelled");
    } else {
      session.cmd_->WaitExited();
      logger.WithField("session_id", id).Debug("Terminal process exited");
    }
    // Jobs the shell left behind go with it; then the shell is collected, and whatever it started
    // that has not ended yet is waited for.
    CleanupIf(id, session);
    session.cmd_->WaitExited();
    (void)session.cmd_->Reap();  // only frees the child's entry: the exit status is no longer wanted
    if (!session.cmd_->EndAll()) {
      logger.WithField("session_id", id).Warn("Processes of a terminal session still running after its end");
    }
  }

  const logging::Logger logger;
  mutable base::SharedMutex mu;  // guards sessions, starting and shut_down
  std::map<std::string, std::shared_ptr<Session>> sessions CORVANE_GUARDED_BY(mu);
  // Ids whose shell is being started, without the lock; each holds a place like a session.
  std::set<std::string> starting CORVANE_GUARDED_BY(mu);
  std::condition_variable_any started;  // a start has finished
  // Counts the tear-downs of every session: a start that began before one ends its own shell.
  std::uint64_t cleanups CORVANE_GUARDED_BY(mu) = 0;
  bool shut_down CORVANE_GUARDED_BY(mu) = false;
  bool warned_no_cgroup CORVANE_GUARDED_BY(mu) = false;
};

DefaultSessionManager::DefaultSessionManager(logging::Logger logger, ShellGroup::Form preferred,
                                             std::size_t max_sessions)
    : state_(std::make_shared<State>(logger.WithField("component", "terminal_session_manager"))),
      preferred_(preferred),
      max_sessions_(std::max<std::size_t>(max_sessions, 1)) {}

DefaultSessionManager::~DefaultSessionManager() { Shutdown(); }

base::Result<std::shared_ptr<Session>> DefaultSessionManager::CreateSession(const base::Context& scope,
                                                                            const std::string& id,
                                                                            std::int64_t cols,
                                                                            std::int64_t rows) {
  const auto& logger = state_->logger;
  std::uint64_t cleanups = 0;
  {
    base::WriterLock lock(state_->mu);
    if (state_->shut_down) return base::Fail("terminal session manager is shut down");
    if (state_->sessions.contains(id) || state_->starting.contains(id)) return base::Fail(ErrSessionExists());
    if (state_->sessions.size() + state_->starting.size() >= max_sessions_) {
      logger.WithFields({{"session_id", id}, {"max_sessions", max_sessions_}})
          .Warn("Terminal session refused: too many terminal sessions");
      return base::Fail(ErrTooManySessions());
    }
    // The id's place is held while its shell starts, so two starts for one id cannot both succeed.
    state_->starting.insert(id);
    cleanups = state_->cleanups;
  }
  // Gives the place back; a shutdown waiting for the starts hears of it. Not checked: it releases
  // the caller's hold, which the analysis cannot follow through a reference.
  auto finish_start = [&](base::WriterLock& lock) CORVANE_NO_THREAD_SAFETY_ANALYSIS {
    state_->starting.erase(id);
    lock.unlock();
    state_->started.notify_all();
  };
  if (auto ended = scope.Err()) {
    base::WriterLock lock(state_->mu);
    finish_start(lock);
    return base::Fail(base::Wrap(*ended, "terminal start abandoned"));
  }

  const char* shell = std::getenv("SHELL");
  const std::string program = shell != nullptr && *shell != '\0' ? shell : kDefaultShell;
  if (cols == 0) cols = kDefaultCols;
  if (rows == 0) rows = kDefaultRows;
  std::string no_cgroup;
  auto group = ShellGroup::Make(preferred_ == ShellGroup::Form::kCgroup, &no_cgroup);
  if (!no_cgroup.empty()) {
    bool warn = false;
    {
      base::WriterLock lock(state_->mu);
      warn = !std::exchange(state_->warned_no_cgroup, true);
    }
    if (warn) {
      logger.WithError(base::Error(no_cgroup))
          .Warn("No cgroup for terminal shells; their processes are found by an environment marker");
    }
  }
  auto started = StartShell(program, ShellEnvironment(environ), cols, rows, std::move(group));

  base::WriterLock lock(state_->mu);
  if (!started) {
    finish_start(lock);
    logger.WithError(started.error()).Error("Failed to start PTY");
    return base::Fail(started.error());
  }
  if (state_->shut_down || state_->cleanups != cleanups || scope.Done()) {
    const bool shut_down = state_->shut_down;
    const bool cleaned_up = state_->cleanups != cleanups;
    finish_start(lock);
    // Nobody takes this shell: it is ended (and reaped) with its last owner, here.
    started->pty->Close();
    started.value() = StartedShell{};
    logger.WithField("session_id", id).Info("Terminal shell ended: its start was abandoned");
    if (shut_down) return base::Fail("terminal session manager is shut down");
    if (cleaned_up) return base::Fail("terminal sessions were ended while the shell started");
    return base::Fail(base::Wrap(scope.Err().value_or(base::Error("ended")), "terminal start abandoned"));
  }
  if (!started->size_set) logger.WithError(started->size_set.error()).Warn("Failed to set terminal size");

  auto session = std::make_shared<Session>(std::move(started->pty), std::move(started->process), cols, rows);
  state_->sessions[id] = session;
  logger.WithFields({{"session_id", id}, {"cols", cols}, {"rows", rows}}).Info("Terminal session created");

  auto state = state_;
  if (!tasks_.Start("terminal-exit-watch",
                    [state, id, session](const base::Context&) { state->Monitor(id, *session); })) {
    state_->sessions.erase(id);
    finish_start(lock);
    state_->Cleanup(id, *session);
    return base::Fail("failed to watch the terminal's shell");
  }
  finish_start(lock);
  return session;
}

base::Status DefaultSessionManager::DeleteSession(const std::string& id) {
  std::shared_ptr<Session> session;
  {
    base::WriterLock lock(state_->mu);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return base::Fail(ErrSessionNotFound());
    session = std::move(it->second);
    state_->sessions.erase(it);
  }
  state_->Cleanup(id, *session);
  return base::Ok();
}

base::Status DefaultSessionManager::DeleteSessionIf(const std::string& id,
                                                    const std::shared_ptr<Session>& session) {
  if (!session || !state_->CleanupIf(id, *session)) return base::Fail(ErrSessionNotFound());
  return base::Ok();
}

base::Result<std::shared_ptr<Session>> DefaultSessionManager::GetSession(const std::string& id) {
  auto session = state_->Find(id);
  if (!session) return base::Fail(ErrSessionNotFound());
  return session;
}

base::Status DefaultSessionManager::ResizeSession(const std::string& id, std::int64_t cols,
                                                  std::int64_t rows) {
  auto session = state_->Find(id);
  if (!session) return base::Fail(ErrSessionNotFound());
  std::lock_guard lock(session->mu_);
  if (auto st = session->pty_->SetSize(cols, rows); !st) {
    state_->logger.WithError(st.error()).Error("Failed to resize terminal");
    return st;
  }
  session->cols_ = cols;
  session->rows_ = rows;
  state_->logger.WithFields({{"session_id", id}, {"cols", cols}, {"rows", rows}}).Debug("Terminal resized");
  return base::Ok();
}

base::Status DefaultSessionManager::WriteToSession(const std::string& id, std::string_view data) {
  auto session = state_->Find(id);
  if (!session) return base::Fail(ErrSessionNotFound());
  base::Status written = base::Ok();
  {
    std::lock_guard lock(session->mu_);
    written = session->pty_->Write(data);
  }
  if (!written) {
    state_->logger.WithError(written.error()).Error("Failed to write to terminal");
    state_->CleanupIf(id, *session);
  }
  return written;
}

void DefaultSessionManager::CleanupAllSessions() {
  std::map<std::string, std::shared_ptr<Session>> all;
  {
    base::WriterLock lock(state_->mu);
    state_->logger.Info("Cleaning up all terminal sessions");
    all.swap(state_->sessions);
    ++state_->cleanups;
  }
  for (const auto& [id, session] : all) state_->Cleanup(id, *session);
}

bool DefaultSessionManager::StartTask(std::string name, std::function<void(const base::Context&)> body) {
  return tasks_.Start(std::move(name), std::move(body));
}

void DefaultSessionManager::Shutdown() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownBound;
  {
    base::WriterLock lock(state_->mu);
    if (state_->shut_down && state_->sessions.empty() && state_->starting.empty() && tasks_.Running() == 0)
      return;
    state_->shut_down = true;
  }
  CleanupAllSessions();
  {
    // A start under way sees the shutdown when its shell runs and ends that shell itself.
    base::WriterLock lock(state_->mu);
    if (!state_->started.wait_until(lock, deadline,
                                    [&]() CORVANE_REQUIRES(state_->mu) { return state_->starting.empty(); }))
      state_->logger.Warn("Terminal starts still under way after shutdown bound; leaving them");
  }
  const auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(),
                                                                  std::chrono::milliseconds(100));
  if (!tasks_.Stop(left)) {
    state_->logger.Warn("Terminal tasks still running after shutdown bound; leaving them");
    tasks_.Abandon();
  }
}

std::size_t DefaultSessionManager::Count() const {
  base::ReaderLock lock(state_->mu);
  return state_->sessions.size();
}

std::shared_ptr<DefaultSessionManager> NewSessionManager(logging::Logger logger, ShellGroup::Form preferred,
                                                         std::size_t max_sessions) {
  return std::make_shared<DefaultSessionManager>(std::move(logger), preferred, max_sessions);
}

}  // namespace corvane::terminal
