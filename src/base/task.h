// Tasks: threads that are owned, joined on stop, and never let an exception escape.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"

namespace corvane::base {

// Called with the task's name and the exception's text when a task body throws. The logging
// set-up installs a handler that logs it; the default prints to standard error.
void SetTaskFailureHandler(std::function<void(const std::string& name, const std::string& what)> handler);

// Runs `body`, catching everything and reporting it through the failure handler.
void RunGuarded(const std::string& name, const std::function<void()>& body);

// Names the calling thread (its first 15 bytes), for ps and /proc. Every thread the agent starts
// carries the name of its task, pool or executor.
void NameThisThread(const std::string& name);

// An owned thread, joined when destroyed. The body receives a stop token that Stop() sets.
class Task {
 public:
  Task() = default;
  // When no thread can be made, the failure is reported (through the failure handler), `body` is
  // dropped and the task is not Joinable(): a caller that needs the thread checks.
  Task(std::string name, std::function<void(std::stop_token)> body);
  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;
  ~Task() = default;  // jthread requests stop and joins

  void RequestStop() { thread_.request_stop(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Joinable() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

// The background work of one owner (a service, a provider): named tasks, each on a thread of its
// own under a child scope of the group's, cancelled and joined together. Thread-safe; a task may
// start another task in the same group and may cancel its own group.
//
// Stop or Join from inside one of the group's own tasks waits for every other task, then leaves
// the calling task to finish by itself: its thread is detached and holds only the group's shared
// state, so the group (and its owner) may be destroyed from inside that task.
class TaskGroup {
 public:
  using Body = std::function<void(const Context&)>;

  // The group's scope is a child of `parent`: it ends when the parent does.
  explicit TaskGroup(std::string name, const Context& parent = Context::Background());
  ~TaskGroup();  // Cancel(), then Join()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `body` on a new thread, named `name`, with the task's scope, which ends with the group's or when the
  // body returns. False (and `body` dropped) once the group is cancelled, or when no thread can
  // be started (reported through the failure handler).
  bool Start(std::string name, Body body);
  // Ends the group's scope: every task's scope ends, later starts are refused.
  void Cancel();
  // Waits until every task ended, or `bound` passed; true when every task ended. Tasks still
  // running at the bound stay in the group.
  bool Join(std::chrono::steady_clock::duration bound);
  void Join();
  // Cancel(), then Join(bound).
  bool Stop(std::chrono::steady_clock::duration bound);
  // Cancel(), then lets go of the tasks still running: each finishes by itself on a thread that
  // holds only the group's shared state, so their bodies must hold shared owners of everything
  // they touch. Ended tasks are joined. For an owner that waits for its tasks only up to a bound.
  void Abandon();

  // The group's scope.
  Context Scope() const;
  // Tasks started and not yet ended.
  std::size_t Running() const;

  struct State;

 private:
  bool join(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

// Starts a task whose end nobody waits for. Only for the abandoned half of a timed call (a caller
// that stopped waiting for a slow call at its time bound): the body must hold shared owners of
// everything it touches. Any other background work belongs to a TaskGroup.
// The thread is named `name`. Throws std::system_error when no thread can be made.
void Detach(std::string name, std::function<void()> body);

}  // namespace corvane::base
