// Background work owned by a service or provider: named tasks under one cancellation scope,
// joined on stop with a bound.
//
// Stand-in with the calls of base::TaskGroup (Start, Cancel, Stop with a bound); its users switch
// to that type once it is in base.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace corvane::di {

// Thread-safe. Each task is a thread running its body under a child scope of the group's; a body
// never lets an exception escape (base::RunGuarded). A task may start another task of its group
// and may Cancel it; Stop from inside one of the group's tasks does not wait for that task.
//
// Destruction cancels the scope and waits up to `destroy_bound` for the tasks; a task still
// running after that is left to finish on its own. It then owns nothing of the group but its
// thread, so a task body must hold shared owners of everything it touches.
class OwnedTasks {
 public:
  static constexpr std::chrono::nanoseconds kForever = std::chrono::nanoseconds::max();

  explicit OwnedTasks(const base::Context& parent = base::Context::Background(),
                      std::chrono::nanoseconds destroy_bound = kForever);
  OwnedTasks(const OwnedTasks&) = delete;
  OwnedTasks& operator=(const OwnedTasks&) = delete;
  ~OwnedTasks();

  // Starts `body` on a thread of its own; fails once the group has been cancelled or stopped, or
  // when no thread can be started.
  base::Status Start(std::string name, std::function<void(const base::Context&)> body);
  // Ends the scope of every task, running and later ones.
  void Cancel();
  // Cancel, then Join.
  bool Stop(std::chrono::nanoseconds bound);
  // Waits up to `bound` for the running tasks; true when all have ended. Finished threads are
  // joined here.
  bool Join(std::chrono::nanoseconds bound);
  // Tasks started and not yet ended.
  std::size_t Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::nanoseconds destroy_bound_;
};

}  // namespace corvane::di
