// The join/abandon core that TaskGroup and WorkerPool share: the threads an owner started, which
// of them run a body now, and waiting for them, with or without a bound, from outside or from
// inside one of them, or letting go of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace corvane::base {

// A member of the owner's shared state; `mu` guards this table and the owner's own fields (the
// *Locked calls require it held). A thread holds that shared state while it runs, so the table
// outlives every thread in it; the destructor detaches what is left (ended threads only).
//
// An entry is busy while its thread runs a body. A thread let go of (by Abandon, or by a join
// from inside it) leaves the table: it finishes by itself, and its later calls change nothing.
class OwnedThreads {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  OwnedThreads() = default;
  ~OwnedThreads();
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // REQUIRES: mu. Starts a thread named `thread_name` that runs `run(id)`, its entry marked
  // `busy`; `run` ends with EndedLocked(id). Started under the lock, so the thread finds its
  // entry. False, reported through the failure handler as `report_name`, when no thread can be
  // started.
  bool StartLocked(const std::string& thread_name, const std::string& report_name, bool busy,
                   std::function<void(std::uint64_t)> run) CORVANE_REQUIRES(mu);
  // REQUIRES: mu. Whether the thread runs a body now; an end of a body wakes waiters.
  void SetBusyLocked(std::uint64_t id, bool busy) CORVANE_REQUIRES(mu);
  // REQUIRES: mu. The thread's last step: it counts as ended; waiters are woken. With `let_go`
  // the thread leaves the table at once (detached) instead of waiting to be joined: for an owner
  // that is never destroyed, so that no ended thread is left unjoined.
  void EndedLocked(std::uint64_t id, bool let_go = false) CORVANE_REQUIRES(mu);
  // REQUIRES: mu. Entries running a body.
  std::size_t BusyLocked() const CORVANE_REQUIRES(mu) { return busy_; }
  // REQUIRES: mu. Threads in the table that have not ended.
  std::size_t AliveLocked() const CORVANE_REQUIRES(mu) { return alive_; }
  // REQUIRES: mu. Moves the threads of ended entries to `out`, to be joined outside the lock.
  void TakeEndedLocked(std::vector<std::thread>& out) CORVANE_REQUIRES(mu);

  // Waits until `pending()` (called with mu held) is 0 or `deadline` passed; true when it is 0.
  // Called on one of the table's threads, it first lets go of that thread. Joins the ended
  // threads.
  bool Join(Deadline deadline, const std::function<std::size_t()>& pending) CORVANE_EXCLUDES(mu);
  // Lets go of every thread that has not ended and joins the ended ones.
  void Abandon() CORVANE_EXCLUDES(mu);

  static void JoinAll(std::vector<std::thread>& threads);
  // Ended threads taken under the lock (TakeEndedLocked), joined when this goes: declared before
  // the lock, so on every way out, a refusal too, they are joined outside it.
  struct EndedThreads {
    std::vector<std::thread> threads;
    EndedThreads() = default;
    EndedThreads(const EndedThreads&) = delete;
    EndedThreads& operator=(const EndedThreads&) = delete;
    ~EndedThreads() { JoinAll(threads); }
  };

  mutable Mutex mu;
  CondVar changed;  // a body or a thread ended, or threads were let go of

 private:
  struct Entry {
    std::thread thread;
    bool busy = false;
    bool done = false;
  };

  // REQUIRES: mu. Lets go of the entry's thread and removes it.
  void letGoLocked(std::map<std::uint64_t, Entry>::iterator it) CORVANE_REQUIRES(mu);

  std::map<std::uint64_t, Entry> entries_ CORVANE_GUARDED_BY(mu);
  std::uint64_t next_id_ CORVANE_GUARDED_BY(mu) = 0;
  std::size_t busy_ CORVANE_GUARDED_BY(mu) = 0;
  std::size_t alive_ CORVANE_GUARDED_BY(mu) = 0;
  std::size_t ended_ CORVANE_GUARDED_BY(mu) = 0;  // entries ended and not yet taken
};

}  // namespace corvane::base
