#include "base/task.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace corvane::base {

namespace {

std::mutex& HandlerMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void(const std::string&, const std::string&)>& Handler() {
  static auto* h = new std::function<void(const std::string&, const std::string&)>();
  return *h;
}

void Report(const std::string& name, const std::string& what) {
  std::function<void(const std::string&, const std::string&)> h;
  {
    std::lock_guard lock(HandlerMu());
    h = Handler();
  }
  if (h) {
    try {
      h(name, what);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), what.c_str());
}

}  // namespace

void SetTaskFailureHandler(std::function<void(const std::string&, const std::string&)> handler) {
  std::lock_guard lock(HandlerMu());
  Handler() = std::move(handler);
}

void RunGuarded(const std::string& name, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Report(name, e.what());
  } catch (...) {
    Report(name, "unknown exception");
  }
}

void NameThisThread(const std::string& name) {
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

Task::Task(std::string name, std::function<void(std::stop_token)> body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token st) {
        NameThisThread(name);
        RunGuarded(name, [&] { body(st); });
      }) {}

struct TaskGroup::State {
  struct Entry {
    std::thread thread;
    bool done = false;
  };

  State(std::string group_name, std::pair<Context, Context::CancelFunc> scope_and_cancel)
      : name(std::move(group_name)),
        scope(std::move(scope_and_cancel.first)),
        cancel(std::move(scope_and_cancel.second)) {}

  ~State() {
    // Only ended tasks can be left here (a running one holds the state): nothing to wait for.
    for (auto& [id, entry] : tasks) {
      if (entry.thread.joinable()) entry.thread.detach();
    }
  }

  // REQUIRES: mu held. Takes the threads of ended tasks, to be joined outside the lock.
  void TakeEndedLocked(std::vector<std::thread>& out) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!it->second.done) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->second.thread));
      it = tasks.erase(it);
    }
  }

  void Finish(std::uint64_t id) {
    std::lock_guard lock(mu);
    if (auto it = tasks.find(id); it != tasks.end()) it->second.done = true;
    cv.notify_all();
  }

  std::string name;
  Context scope;
  Context::CancelFunc cancel;
  mutable std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::map<std::uint64_t, Entry> tasks;
  std::uint64_t next_id = 0;
  bool cancelled = false;
};

namespace {

void JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

TaskGroup::TaskGroup(std::string name, const Context& parent)
    : state_(std::make_shared<State>(std::move(name), Context::WithCancel(parent))) {}

TaskGroup::~TaskGroup() {
  Cancel();
  Join();
}

bool TaskGroup::Start(std::string name, Body body) {
  std::vector<std::thread> ended;
  bool started = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled || state_->scope.Done()) return false;
    state_->TakeEndedLocked(ended);
    const std::uint64_t id = ++state_->next_id;
    auto [scope, cancel] = Context::WithCancel(state_->scope);
    try {
      // Created under the lock, so the task cannot end before it is in the table.
      std::thread thread([state = state_, id, name, body = std::move(body), scope, cancel]() mutable {
        NameThisThread(name);
        RunGuarded(name, [&] { body(scope); });
        // What the body captured goes before the task counts as ended, so a joiner never sees
        // it outlive the join.
        RunGuarded(name, [&] { body = nullptr; });
        cancel();
        state->Finish(id);
      });
      state_->tasks[id].thread = std::move(thread);
      started = true;
    } catch (const std::system_error& e) {
      Report(state_->name + "/" + name, e.what());
    }
  }
  JoinAll(ended);
  return started;
}

void TaskGroup::Cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cancel();
}

bool TaskGroup::join(std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto self = std::this_thread::get_id();
  std::vector<std::thread> ended;
  bool all = true;
  {
    std::unique_lock lock(state_->mu);
    for (auto it = state_->tasks.begin(); it != state_->tasks.end(); ++it) {
      if (it->second.thread.get_id() == self) {
        // Called from inside this task: it finishes by itself after the join.
        it->second.thread.detach();
        state_->tasks.erase(it);
        break;
      }
    }
    auto all_ended = [&] {
      return std::all_of(state_->tasks.begin(), state_->tasks.end(),
                         [](const auto& t) { return t.second.done; });
    };
    if (deadline) {
      all = state_->cv.wait_until(lock, *deadline, all_ended);
    } else {
      state_->cv.wait(lock, all_ended);
    }
    state_->TakeEndedLocked(ended);
  }
  JoinAll(ended);
  return all;
}

bool TaskGroup::Join(std::chrono::steady_clock::duration bound) {
  return join(std::chrono::steady_clock::now() + bound);
}

void TaskGroup::Join() { join(std::nullopt); }

bool TaskGroup::Stop(std::chrono::steady_clock::duration bound) {
  Cancel();
  return Join(bound);
}

void TaskGroup::Abandon() {
  Cancel();
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(state_->mu);
    for (auto it = state_->tasks.begin(); it != state_->tasks.end();) {
      if (it->second.done) {
        ended.push_back(std::move(it->second.thread));
      } else {
        it->second.thread.detach();  // its Finish finds no entry and changes nothing
      }
      it = state_->tasks.erase(it);
    }
  }
  state_->cv.notify_all();
  JoinAll(ended);
}

Context TaskGroup::Scope() const { return state_->scope; }

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return static_cast<std::size_t>(std::count_if(state_->tasks.begin(), state_->tasks.end(),
                                                [](const auto& t) { return !t.second.done; }));
}

void Detach(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    NameThisThread(name);
    RunGuarded(name, body);
  }).detach();
}

}  // namespace corvane::base
