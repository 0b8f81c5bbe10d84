// Runs posted tasks one at a time, in order, on the process's shared pool of executor workers (a
// strand): the executor of an object whose calls must not overlap and must keep their order
// (callbacks from libraries, listeners).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace corvane::base {

// Thread-safe. A task that throws is reported and the next one runs.
//
// An executor has no thread of its own: when it has work it schedules one drain on the shared
// pool, which runs its queue in order and ends once the queue is empty; never two drains of one
// executor at once. A worker carries the executor's name while it drains it. A task may block:
// the pool starts a worker whenever none is idle (up to a generous cap), so a blocked executor
// holds up no other. A worker that finds no work for kLinger ends, so an idle process keeps no
// pool thread. The order of tasks holds across drains.
class SerialExecutor {
 public:
  static constexpr std::chrono::milliseconds kLinger{50};

  explicit SerialExecutor(std::string name);
  ~SerialExecutor();  // Shutdown(), then Join() (from the executor's own task: lets it finish)
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False (and the task dropped) after Shutdown(), or when no worker can be started.
  bool Post(std::function<void()> task);
  // Accepts no more tasks; the queued ones still run.
  void Shutdown();
  // Shutdown(), then waits until every queued task ran and the drain ended; returns at once
  // from the executor's own task.
  void Join();
  // True only inside a task of this executor.
  bool OnExecutorThread() const;

  // For a process about to exit: ends the shared pool's workers once the executors' queued tasks
  // ran, waiting up to `bound` (WorkerPool::EndWorkers); touches nothing when the pool was never
  // used, so it may run in static destruction. True when no worker is left.
  static bool EndPoolWorkers(std::chrono::steady_clock::duration bound);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::base
