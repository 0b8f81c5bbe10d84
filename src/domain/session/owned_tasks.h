// Short background tasks owned by one object and joined by it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "base/task.h"

namespace corvane::session {

// Thread-safe. Each task runs guarded on a thread of its own; finished ones are reaped when the
// next one starts. Join waits for every task started before it; the destructor joins the rest.
// A task body must not own the object that owns this list.
class OwnedTasks {
 public:
  OwnedTasks() = default;
  OwnedTasks(const OwnedTasks&) = delete;
  OwnedTasks& operator=(const OwnedTasks&) = delete;
  ~OwnedTasks() { Join(); }

  void Start(std::string name, std::function<void()> body);
  void Join();
  // Tasks started and not yet reaped or joined.
  std::size_t Size() const;

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    base::Task task;
  };

  mutable std::mutex mu_;
  std::list<Entry> tasks_;
};

}  // namespace corvane::session
