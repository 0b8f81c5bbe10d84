#include "domain/session/owned_tasks.h"

#include <utility>

namespace corvane::session {

void OwnedTasks::Start(std::string name, std::function<void()> body) {
  std::list<Entry> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    std::string task_name = name;
    tasks_.push_back({done, base::Task(std::move(task_name), [name = std::move(name), body = std::move(body),
                                                              done](std::stop_token) {
                        base::RunGuarded(name, body);
                        done->store(true, std::memory_order_release);
                      })});
  }
  // Joined outside the lock; they have returned already.
  for (auto& e : finished) e.task.Join();
}

void OwnedTasks::Join() {
  std::list<Entry> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& e : tasks) e.task.Join();
}

std::size_t OwnedTasks::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace corvane::session
