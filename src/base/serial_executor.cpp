#include "base/serial_executor.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/task.h"

namespace corvane::base {

struct SerialExecutor::State {
  std::string name;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread::id thread_id;
};

SerialExecutor::SerialExecutor(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  auto state = state_;
  thread_ = std::thread([state] {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->queue.empty()) return;
        task = std::move(state->queue.front());
        state->queue.pop_front();
      }
      base::RunGuarded(state->name, task);
    }
  });
  std::lock_guard lock(state_->mu);
  state_->thread_id = thread_.get_id();
}

SerialExecutor::~SerialExecutor() {
  Shutdown();
  if (!thread_.joinable()) return;
  if (OnExecutorThread()) {
    thread_.detach();  // the loop holds its own share of the state and ends after this task
  } else {
    thread_.join();
  }
}

bool SerialExecutor::Post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(task));
  }
  state_->cv.notify_one();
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
  if (OnExecutorThread() || !thread_.joinable()) return;
  Shutdown();
  thread_.join();
}

bool SerialExecutor::OnExecutorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace corvane::base
