// Tasks: threads that are owned, joined on stop, and never let an exception escape.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace corvane::base {

// Called with the task's name and the exception's text when a task body throws. The logging
// set-up installs a handler that logs it; the default prints to standard error.
void SetTaskFailureHandler(std::function<void(const std::string& name, const std::string& what)> handler);

// Runs `body`, catching everything and reporting it through the failure handler.
void RunGuarded(const std::string& name, const std::function<void()>& body);

// An owned thread, joined when destroyed. The body receives a stop token that Stop() sets.
class Task {
 public:
  Task() = default;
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

// Starts a short task whose end nobody waits for; it must hold shared owners of all it touches.
void Detach(std::string name, std::function<void()> body);

}  // namespace corvane::base
