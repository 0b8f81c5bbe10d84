// Runs posted tasks one at a time, in order, on a thread of its own: the executor of an object
// whose calls must not overlap and must keep their order (callbacks from libraries, listeners).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace corvane::base {

// Thread-safe. A task that throws is reported and the next one runs. The thread ends once
// Shutdown() was called and the queue is empty.
class SerialExecutor {
 public:
  explicit SerialExecutor(std::string name);
  ~SerialExecutor();  // Shutdown(), then Join() (from the executor's own thread: lets it finish)
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // False (and the task dropped) after Shutdown().
  bool Post(std::function<void()> task);
  // Accepts no more tasks; the queued ones still run.
  void Shutdown();
  // Waits until every queued task ran and the thread ended; returns at once on the executor's
  // own thread.
  void Join();
  bool OnExecutorThread() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace corvane::base
