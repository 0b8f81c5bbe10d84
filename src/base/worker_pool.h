// A bounded pool of owned worker threads that run posted tasks, for work that would otherwise
// start a thread per item (request handlers).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"

namespace corvane::base {

// Thread-safe; order of tasks is not guaranteed. Each task runs under a child scope of the pool's,
// which ends with the pool's or when the task returns; a task that throws is reported
// (RunGuarded) and its worker goes on.
//
// Workers start on demand: a task posted while no worker is idle gets a new worker, up to
// `max_workers`, so a stuck task never holds up the others until the cap is reached; past it,
// tasks wait in a queue of at most `max_queue`. A worker that finds no work for `linger` ends,
// so an idle pool keeps no thread.
//
// Hand-off: a worker whose task just ended looks for the next one for a few microseconds before
// it sleeps; a post wakes a sleeping worker (the one that slept last) only when no idle worker is
// looking already, and a worker that takes a task while more are queued wakes the next.
//
// Stop or Join from inside one of the pool's tasks waits for every other task, then leaves the
// calling task to finish by itself: its thread is detached and holds only the pool's shared
// state, so the pool (and its owner) may be destroyed from inside that task.
class WorkerPool {
 public:
  using Body = std::function<void(const Context&)>;

  struct Options {
    std::size_t max_workers = 64;
    std::size_t max_queue = 1024;
    std::chrono::milliseconds linger{50};
    // For a pool that is never destroyed (a process-wide one): a worker that ends detaches itself
    // instead of waiting to be joined by a later post.
    bool never_destroyed = false;
  };

  // The pool's scope is a child of `parent`: it ends when the parent does.
  WorkerPool(std::string name, Options options, const Context& parent = Context::Background());
  explicit WorkerPool(std::string name) : WorkerPool(std::move(name), Options{}) {}
  ~WorkerPool();  // Cancel(), then waits for every task and worker
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `body`. False (and `body` dropped) once the pool is cancelled, when the queue is full
  // at the worker cap, or when no worker exists and none can be started (reported through the
  // failure handler).
  bool Post(std::string name, Body body);
  // Ends the pool's scope: every task's scope ends (queued tasks still run, with an ended scope),
  // later posts are refused, idle workers end.
  void Cancel();
  // Waits until every posted task ended, or `bound` passed; true when every task ended.
  bool Join(std::chrono::steady_clock::duration bound);
  void Join();
  // Cancel(), then Join(bound).
  bool Stop(std::chrono::steady_clock::duration bound);
  // For a process about to exit: idle workers end at once, and the call waits, up to `bound`, for
  // the queue to empty and the busy workers to end too, joining each one. So no worker is left
  // holding (or using) a library's per-thread state when that library's exit-time cleanup frees
  // it. Posts are still taken meanwhile and afterwards (a later one starts a new worker). From
  // inside a task, lets go of the calling worker first. True when no worker is left.
  bool EndWorkers(std::chrono::steady_clock::duration bound);
  // Cancel(), drops the queued tasks and lets go of the workers still running a task: each
  // finishes by itself on a thread that holds only the pool's shared state, so task bodies must
  // hold shared owners of everything they touch. Ended workers are joined.
  void Abandon();

  // The pool's scope.
  Context Scope() const;
  // Tasks posted and not yet ended (queued or running).
  std::size_t Pending() const;
  // Worker threads alive now.
  std::size_t Workers() const;

  struct State;

 private:
  bool join(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
