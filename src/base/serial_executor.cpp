#include "base/serial_executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/task.h"

namespace corvane::base {

struct SerialExecutor::State {
  explicit State(std::string executor_name) : name(std::move(executor_name)) {}

  // The thread's loop: runs the queue, lingers for more, and ends once it stays empty.
  static void Drain(const std::shared_ptr<State>& state) {
    NameThisThread(state->name);
    std::unique_lock lock(state->mu);
    for (;;) {
      if (state->queue.empty() && !state->stopping) {
        state->cv.wait_for(lock, kLinger, [&] { return !state->queue.empty() || state->stopping; });
      }
      if (state->queue.empty()) {
        state->running_id = {};
        state->idle.notify_all();
        return;
      }
      auto task = std::move(state->queue.front());
      state->queue.pop_front();
      lock.unlock();
      RunGuarded(state->name, task);
      // What the task captured goes outside the lock.
      RunGuarded(state->name, [&] { task = nullptr; });
      lock.lock();
    }
  }

  const std::string name;
  mutable std::mutex mu;         // guards the fields below
  std::condition_variable cv;    // work queued or stopping
  std::condition_variable idle;  // the loop ended
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  // The running loop's thread (default when none runs), and the last thread started, which is
  // joined by the next start, Join or the destructor.
  std::thread::id running_id;
  std::thread thread;
};

SerialExecutor::SerialExecutor(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

SerialExecutor::~SerialExecutor() {
  if (!OnExecutorThread()) {
    Join();
    return;
  }
  Shutdown();
  std::thread thread;
  {
    std::lock_guard lock(state_->mu);
    thread = std::move(state_->thread);
  }
  // The loop holds its own share of the state and ends after this task.
  if (thread.joinable()) thread.detach();
}

bool SerialExecutor::Post(std::function<void()> task) {
  std::thread previous;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
    if (state_->running_id != std::thread::id{}) {
      state_->cv.notify_one();
      return true;
    }
    previous = std::move(state_->thread);  // its loop has ended
    try {
      // Started under the lock, so the loop finds itself recorded as running.
      state_->thread = std::thread([state = state_] { State::Drain(state); });
      state_->running_id = state_->thread.get_id();
    } catch (const std::system_error&) {
      state_->queue.pop_back();
      state_->thread = std::move(previous);
      return false;
    }
  }
  if (previous.joinable()) previous.join();
  return true;
}

void SerialExecutor::Shutdown() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

void SerialExecutor::Join() {
  if (OnExecutorThread()) return;
  Shutdown();
  std::thread thread;
  {
    std::unique_lock lock(state_->mu);
    thread = std::move(state_->thread);
    // Another joiner may hold the thread: wait for the loop's end instead.
    if (!thread.joinable()) state_->idle.wait(lock, [&] { return state_->running_id == std::thread::id{}; });
  }
  if (thread.joinable()) thread.join();
}

bool SerialExecutor::OnExecutorThread() const {
  std::lock_guard lock(state_->mu);
  return state_->running_id == std::this_thread::get_id();
}

}  // namespace corvane::base
