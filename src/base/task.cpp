#include "base/task.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/owned_threads.h"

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
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // a name only helps debugging
}

Task::Task(std::string name, std::function<void(std::stop_token)> body) {
  try {
    thread_ = std::jthread([name, body = std::move(body)](std::stop_token st) {
      NameThisThread(name);
      RunGuarded(name, [&] { body(st); });
    });
  } catch (const std::exception& e) {
    const std::string what = e.what();
    RunGuarded(name, [&] { throw std::runtime_error("cannot start a thread: " + what); });
  }
}

struct TaskGroup::State : OwnedThreads {
  State(std::string group_name, std::pair<Context, Context::CancelFunc> scope_and_cancel)
      : name(std::move(group_name)),
        scope(std::move(scope_and_cancel.first)),
        cancel(std::move(scope_and_cancel.second)) {}

  const std::string name;
  Context scope;
  Context::CancelFunc cancel;
  bool cancelled CORVANE_GUARDED_BY(mu) = false;
};

TaskGroup::TaskGroup(std::string name, const Context& parent)
    : state_(std::make_shared<State>(std::move(name), Context::WithCancel(parent))) {}

TaskGroup::~TaskGroup() {
  Cancel();
  Join();
}

bool TaskGroup::Start(std::string name, Body body) {
  OwnedThreads::EndedThreads ended;
  bool started = false;
  {
    MutexLock lock(state_->mu);
    if (state_->cancelled || state_->scope.Done()) return false;
    state_->TakeEndedLocked(ended.threads);
    auto [scope, cancel] = Context::WithCancel(state_->scope);
    started = state_->StartLocked(
        name, state_->name + "/" + name, true,
        [state = state_, name, body = std::move(body), scope, cancel](std::uint64_t id) mutable {
          RunGuarded(name, [&] { body(scope); });
          // What the body captured goes before the task counts as ended, so a joiner never sees
          // it outlive the join.
          RunGuarded(name, [&] { body = nullptr; });
          cancel();
          MutexLock lock(state->mu);
          state->EndedLocked(id);
        });
  }
  return started;
}

void TaskGroup::Cancel() {
  {
    MutexLock lock(state_->mu);
    state_->cancelled = true;
  }
  state_->cancel();
}

bool TaskGroup::join(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return state_->Join(deadline, [this]() CORVANE_REQUIRES(state_->mu) { return state_->BusyLocked(); });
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
  state_->Abandon();
}

Context TaskGroup::Scope() const { return state_->scope; }

std::size_t TaskGroup::Running() const {
  MutexLock lock(state_->mu);
  return state_->BusyLocked();
}

void Detach(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    NameThisThread(name);
    RunGuarded(name, body);
  }).detach();
}

}  // namespace corvane::base
