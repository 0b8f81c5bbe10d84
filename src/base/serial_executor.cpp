#include "base/serial_executor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/task.h"
#include "base/worker_pool.h"

namespace corvane::base {

namespace {

// The pool once SharedPool made it: EndPoolWorkers may run in static destruction, where making it
// would read statics already destroyed.
std::atomic<WorkerPool*> made_pool{nullptr};

// The workers every executor drains on. Never destroyed: executors may outlive static
// destruction.
WorkerPool& SharedPool() {
  static auto* pool = [] {
    auto* made = new WorkerPool("serial-pool",
                                WorkerPool::Options{.max_workers = 1024,
                                                    .max_queue = std::numeric_limits<std::size_t>::max() / 2,
                                                    .linger = SerialExecutor::kLinger,
                                                    .never_destroyed = true});
    made_pool.store(made, std::memory_order_release);
    return made;
  }();
  return *pool;
}

// The name this thread was last given by a drain, to rename it only when it changes.
thread_local std::string drain_name;

}  // namespace

struct SerialExecutor::State {
  explicit State(std::string executor_name) : name(std::move(executor_name)) {}

  // One drain: runs the queue in order until it is empty.
  static void Drain(const std::shared_ptr<State>& state) {
    if (drain_name != state->name) {
      NameThisThread(state->name);
      drain_name = state->name;
    }
    std::unique_lock lock(state->mu);
    state->running_id = std::this_thread::get_id();
    while (!state->queue.empty()) {
      auto task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      RunGuarded(state->name, task);
      // What the task captured goes outside the lock.
      RunGuarded(state->name, [&] { task = nullptr; });
      lock.lock();
    }
    state->running_id = {};
    state->scheduled = false;
    state->idle.notify_all();
  }

  const std::string name;
  mutable std::mutex mu;         // guards the fields below
  std::condition_variable idle;  // a drain ended
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  bool scheduled = false;      // a drain is queued on the pool or running
  std::thread::id running_id;  // the thread of the running drain; default when none runs
};

SerialExecutor::SerialExecutor(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

SerialExecutor::~SerialExecutor() {
  if (!OnExecutorThread()) {
    Join();
    return;
  }
  // The drain holds its own share of the state and ends after this task's queue.
  Shutdown();
}

bool SerialExecutor::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(task));
  if (state_->scheduled) return true;
  // Scheduled under the lock, so a concurrent Post finds the drain and a failure drops only
  // this task. The pool runs nothing of ours while posting.
  if (!SharedPool().Post(state_->name, [state = state_](const Context&) { State::Drain(state); })) {
    state_->queue.pop_back();
    return false;
  }
  state_->scheduled = true;
  return true;
}

void SerialExecutor::Shutdown() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
}

void SerialExecutor::Join() {
  if (OnExecutorThread()) return;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->idle.wait(lock, [&] { return !state_->scheduled; });
}

bool SerialExecutor::OnExecutorThread() const {
  std::lock_guard lock(state_->mu);
  return state_->running_id == std::this_thread::get_id();
}

bool SerialExecutor::EndPoolWorkers(std::chrono::steady_clock::duration bound) {
  WorkerPool* pool = made_pool.load(std::memory_order_acquire);
  return pool == nullptr || pool->EndWorkers(bound);
}

}  // namespace corvane::base
