// Runs posted tasks one at a time, in order, on a thread of its own (named after the executor): the executor
// of an object whose calls must not overlap and must keep their order (callbacks from libraries, listeners).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvane::base {

// Thread-safe. A task that throws is reported and the next one runs.
//
// The thread exists only while tasks are pending: it starts with the first Post, lingers kLinger
// for more (so a burst does not start a thread per task) and then ends, so an idle owner keeps no
// thread. A later Post starts a new one; the order of tasks holds across it.
class SerialExecutor {
 public:
  static constexpr std::chrono::milliseconds kLinger{50};

  explicit SerialExecutor(std::string name);
  ~SerialExecutor();  // Shutdown(), then Join() (from the executor's own thread: lets it finish)
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False (and the task dropped) after Shutdown(), or when no thread can be started.
  bool Post(std::function<void()> task);
  // Accepts no more tasks; the queued ones still run.
  void Shutdown();
  // Shutdown(), then waits until every queued task ran and the thread ended; returns at once on
  // the executor's own thread.
  void Join();
  bool OnExecutorThread() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
