#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/task.h"
#include "base/timer.h"

namespace corvane::base {

struct Context::State {
  std::shared_ptr<State> parent;
  std::uint64_t parent_callback = 0;
  bool cancellable = false;
  std::optional<Clock::time_point> deadline;  // this scope's own, or inherited
  std::string key;                            // value slot; empty key means none
  std::any value;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::map<std::uint64_t, std::function<void()>> callbacks;  // registered and not yet run
  std::uint64_t next_id = 1;
  TimerService::ID timer = 0;           // the deadline's timer while it is pending
  std::uint64_t running = 0;            // the callback End runs now; 0 for none
  std::thread::id runner;               // the thread that ends the scope, while it runs callbacks
  mutable std::condition_variable ran;  // a running callback finished

  // Ends the scope with `reason`; runs the callbacks outside the lock, one at a time in the order
  // they were registered. Each leaves the table as it starts, so a removal either takes it out
  // before it starts or waits for it to finish.
  void End(const Error& reason) {
    TimerService::ID pending_timer = 0;
    {
      std::unique_lock lock(mu);
      if (done) return;
      done = true;
      err = reason;
      pending_timer = std::exchange(timer, 0);
      runner = std::this_thread::get_id();
      cv.notify_all();
      while (!callbacks.empty()) {
        auto it = callbacks.begin();
        running = it->first;
        std::function<void()> cb = std::move(it->second);
        callbacks.erase(it);
        lock.unlock();
        RunGuarded("scope callback", [&] {
          cb();
          cb = nullptr;  // what it captured goes before a remover is let go
        });
        lock.lock();
        running = 0;
        ran.notify_all();
      }
      runner = std::thread::id();
    }
    // A scope ended early lets go of its deadline's timer at once rather than at the deadline.
    if (pending_timer != 0) SharedTimerService()->Cancel(pending_timer);
    if (parent && parent_callback != 0) {
      Context(parent).RemoveOnDone(parent_callback);
    }
  }

  // The nearest scope that can end (cancellable or with a deadline), or null.
  const State* Waitable() const {
    const State* s = this;
    while (s != nullptr && !s->cancellable) s = s->parent.get();
    return s;
  }
};

namespace {

std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent) {
  // Not make_shared: the timer holds a weak reference until the deadline, which would keep
  // the whole state (and its parent chain's memory) allocated long after the scope ended.
  std::shared_ptr<Context::State> s(new Context::State());
  s->parent = parent;
  s->deadline = parent->deadline;
  return s;
}

}  // namespace

Context Context::Background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = NewChild(parent.state_);
  s->cancellable = true;
  std::weak_ptr<State> weak = s;
  if (parent.state_->Waitable() != nullptr) {
    s->parent_callback = parent.OnDone([weak] {
      if (auto child = weak.lock()) {
        auto perr = child->parent ? Context(child->parent).Err() : std::nullopt;
        child->End(perr.value_or(ErrCanceled()));
      }
    });
  }
  Context ctx(s);
  return {ctx, [weak] {
            if (auto st = weak.lock()) st->End(ErrCanceled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
    ctx.state_->deadline = deadline;
    // The process's timer thread ends the scope; it holds the state weakly until the deadline.
    std::weak_ptr<State> weak = ctx.state_;
    const TimerService::ID id = SharedTimerService()->ScheduleAt(deadline, [weak] {
      if (auto st = weak.lock()) st->End(ErrDeadlineExceeded());
    });
    bool ended = false;
    {
      std::lock_guard lock(ctx.state_->mu);
      ended = ctx.state_->done;
      if (!ended) ctx.state_->timer = id;
    }
    if (ended) SharedTimerService()->Cancel(id);
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, std::string key, std::any value) {
  auto s = NewChild(parent.state_);
  s->key = std::move(key);
  s->value = std::move(value);
  return Context(s);
}

bool Context::Done() const {
  const State* w = state_->Waitable();
  if (w == nullptr) return false;
  std::lock_guard lock(w->mu);
  return w->done;
}

std::optional<Error> Context::Err() const {
  const State* w = state_->Waitable();
  if (w == nullptr) return std::nullopt;
  std::lock_guard lock(w->mu);
  return w->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  const State* w = state_->Waitable();
  if (w == nullptr) {
    // A scope that never ends: block for good, as asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [w] { return w->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  const State* w = state_->Waitable();
  if (w == nullptr) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(w->mu);
  return w->cv.wait_until(lock, t, [w] { return w->done; });
}

const std::any* Context::Value(std::string_view key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (!s->key.empty() && s->key == key) return &s->value;
  }
  return nullptr;
}

std::uint64_t Context::OnDone(std::function<void()> callback) const {
  State* w = const_cast<State*>(state_->Waitable());
  if (w == nullptr) return 0;  // never ends: the callback would never run
  {
    std::lock_guard lock(w->mu);
    if (!w->done) {
      auto id = w->next_id++;
      w->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Context::RemoveOnDone(std::uint64_t id) const {
  if (id == 0) return;
  State* w = const_cast<State*>(state_->Waitable());
  if (w == nullptr) return;
  std::function<void()> removed;  // what it captured goes outside the lock
  std::unique_lock lock(w->mu);
  if (auto node = w->callbacks.extract(id)) {
    removed = std::move(node.mapped());
    lock.unlock();
    return;
  }
  if (w->running != id || w->runner == std::this_thread::get_id()) return;  // from inside: it finishes
  w->ran.wait(lock, [&] { return w->running != id; });
}

}  // namespace corvane::base
