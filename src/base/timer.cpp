#include "base/timer.h"

#include <pthread.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/task.h"

namespace corvane::base {

namespace {

using ID = TimerService::ID;
using TimePoint = TimerService::TimePoint;
using Duration = TimerService::Duration;
using Callback = std::shared_ptr<std::function<void()>>;

constexpr Duration kMinPeriod = std::chrono::milliseconds(1);

// The registrations and the run bookkeeping both services share. Not thread-safe by itself:
// every member is guarded by `mu`.
struct TimerCore {
  struct Entry {
    TimePoint due;
    Duration period;  // zero for a one-shot
    Callback callback;
  };

  Mutex mu;
  CondVar cv;
  std::map<ID, Entry> entries CORVANE_GUARDED_BY(mu);
  std::set<std::pair<TimePoint, ID>> order
      CORVANE_GUARDED_BY(mu);  // due time, then id: the order of scheduling
  ID next_id CORVANE_GUARDED_BY(mu) = 0;
  ID running CORVANE_GUARDED_BY(mu) = 0;  // the registration whose callback runs now; 0 for none
  std::thread::id runner CORVANE_GUARDED_BY(mu);

  // REQUIRES: mu held.
  ID Add(TimePoint due, Duration period, std::function<void()> callback) CORVANE_REQUIRES(mu) {
    const ID id = ++next_id;
    entries.emplace(id, Entry{due, period, std::make_shared<std::function<void()>>(std::move(callback))});
    order.emplace(due, id);
    return id;
  }

  // REQUIRES: mu held.
  std::optional<std::pair<TimePoint, ID>> Next() const CORVANE_REQUIRES(mu) {
    if (order.empty()) return std::nullopt;
    return *order.begin();
  }

  // REQUIRES: mu held; `id` is pending. Takes the callback for a run at `now`: a one-shot leaves
  // the table, a periodic registration moves on by one period.
  Callback Take(ID id, TimePoint now) CORVANE_REQUIRES(mu) {
    auto it = entries.find(id);
    order.erase({it->second.due, id});
    Callback callback = it->second.callback;
    if (it->second.period == Duration::zero()) {
      entries.erase(it);
      return callback;
    }
    auto& due = it->second.due;
    due += it->second.period;
    if (due <= now) due = now + it->second.period;
    order.emplace(due, id);
    return callback;
  }

  // `id` is pending. Runs the callback outside the lock (held again on return) and releases what it
  // captured there too.
  void Run(ID id, Callback callback, const char* name) CORVANE_REQUIRES(mu) {
    running = id;
    runner = std::this_thread::get_id();
    mu.unlock();
    RunGuarded(name, *callback);
    callback.reset();
    mu.lock();
    running = 0;
    runner = std::thread::id();
    cv.notify_all();
  }

  void Cancel(ID id) {
    if (id == 0) return;  // "none"
    MutexLock lock(mu);
    if (auto it = entries.find(id); it != entries.end()) {
      order.erase({it->second.due, id});
      entries.erase(it);
    }
    if (running == id && runner == std::this_thread::get_id()) return;  // from inside: it finishes
    cv.wait(lock, [&]() CORVANE_REQUIRES(mu) { return running != id; });
  }
};

Duration PeriodOf(Duration period) { return std::max(period, kMinPeriod); }

}  // namespace

// ---- ThreadTimerService ----

struct ThreadTimerService::State : TimerCore {
  bool stop CORVANE_GUARDED_BY(mu) = false;
  std::thread thread;
  // When the thread's wait ends by itself (max while it waits for any timer, min while it is not
  // waiting): a new timer due before it wakes the thread, a later one need not.
  TimePoint wake_at CORVANE_GUARDED_BY(mu) = TimePoint::min();

  // REQUIRES: mu held.
  void StartLocked(const std::shared_ptr<State>& self) CORVANE_REQUIRES(mu) {
    if (stop || thread.joinable()) return;
    // The loop shares the state, so it may outlive the service when the last owner lets go from
    // inside a callback.
    // No thread to be had (a thread limit): reported, and the timers wait for a later schedule
    // to start it.
    try {
      thread = std::thread([self] {
        (void)pthread_setname_np(pthread_self(), "timer");  // a name only helps debugging
        Loop(*self);
      });
    } catch (const std::exception& e) {
      const std::string what = e.what();
      RunGuarded("timer", [&] { throw std::runtime_error("cannot start a thread: " + what); });
    }
  }

  static void Loop(State& s) {
    MutexLock lock(s.mu);
    while (!s.stop) {
      const auto next = s.Next();
      if (!next) {
        s.wake_at = TimePoint::max();
        s.cv.wait(lock);
        s.wake_at = TimePoint::min();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now < next->first) {
        s.wake_at = next->first;
        s.cv.wait_until(lock, next->first);  // woken early by a new, earlier timer or a stop
        s.wake_at = TimePoint::min();
        continue;
      }
      s.Run(next->second, s.Take(next->second, now), "timer");
    }
  }
};

ThreadTimerService::ThreadTimerService() : state_(std::make_shared<State>()) {}

ThreadTimerService::~ThreadTimerService() { Stop(); }

TimerService::TimePoint ThreadTimerService::Now() const { return std::chrono::steady_clock::now(); }

TimerService::ID ThreadTimerService::ScheduleAt(TimePoint at, std::function<void()> callback) {
  MutexLock lock(state_->mu);
  const ID id = state_->Add(at, Duration::zero(), std::move(callback));
  state_->StartLocked(state_);
  if (at < state_->wake_at) state_->cv.notify_all();
  return id;
}

TimerService::ID ThreadTimerService::SchedulePeriodic(Duration period, std::function<void()> tick) {
  period = PeriodOf(period);
  MutexLock lock(state_->mu);
  const ID id = state_->Add(Now() + period, period, std::move(tick));
  state_->StartLocked(state_);
  state_->cv.notify_all();
  return id;
}

void ThreadTimerService::Cancel(ID id) { state_->Cancel(id); }

void ThreadTimerService::Stop() {
  std::thread thread;
  {
    MutexLock lock(state_->mu);
    state_->stop = true;
    thread = std::move(state_->thread);
  }
  state_->cv.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // inside a callback: the loop ends after it
  } else {
    thread.join();
  }
}

std::shared_ptr<TimerService> SharedTimerService() {
  static auto* const service =
      new std::shared_ptr<ThreadTimerService>(std::make_shared<ThreadTimerService>());
  // At exit the thread stops before the objects its callbacks may touch are destroyed.
  static const struct ExitStop {
    ~ExitStop() { (*service)->Stop(); }
  } exit_stop;
  return *service;
}

// ---- ManualTimerService ----

struct ManualTimerService::State : TimerCore {
  TimePoint now CORVANE_GUARDED_BY(mu){std::chrono::hours(24)};  // without a clock
};

ManualTimerService::ManualTimerService(std::shared_ptr<ManualClock> clock)
    : state_(std::make_shared<State>()), clock_(std::move(clock)) {}

ManualTimerService::~ManualTimerService() = default;

TimerService::TimePoint ManualTimerService::Now() const {
  if (clock_) return clock_->MonotonicNow();
  MutexLock lock(state_->mu);
  return state_->now;
}

TimerService::ID ManualTimerService::ScheduleAt(TimePoint at, std::function<void()> callback) {
  MutexLock lock(state_->mu);
  return state_->Add(at, Duration::zero(), std::move(callback));
}

TimerService::ID ManualTimerService::SchedulePeriodic(Duration period, std::function<void()> tick) {
  period = PeriodOf(period);
  const TimePoint now = Now();
  MutexLock lock(state_->mu);
  return state_->Add(now + period, period, std::move(tick));
}

void ManualTimerService::Cancel(ID id) { state_->Cancel(id); }

void ManualTimerService::runAt(TimePoint now) {
  MutexLock lock(state_->mu);
  for (;;) {
    const auto next = state_->Next();
    if (!next || next->first > now) return;
    state_->Run(next->second, state_->Take(next->second, now), "manual-timer");
  }
}

void ManualTimerService::Advance(Duration d) {
  std::lock_guard run(run_mu_);
  const TimePoint target = Now() + d;
  auto move_to = [&](TimePoint t) {
    if (clock_) {
      clock_->Advance(t - clock_->MonotonicNow());
    } else {
      MutexLock lock(state_->mu);
      state_->now = t;
    }
  };
  for (;;) {
    std::optional<TimePoint> due;
    const TimePoint now = Now();
    {
      MutexLock lock(state_->mu);
      if (auto next = state_->Next(); next && next->first <= target) due = std::max(next->first, now);
    }
    if (!due) break;
    move_to(*due);
    runAt(*due);
  }
  if (Now() < target) move_to(target);
}

void ManualTimerService::RunDue() {
  std::lock_guard run(run_mu_);
  runAt(Now());
}

void ManualTimerService::Tick() {
  std::lock_guard run(run_mu_);
  MutexLock lock(state_->mu);
  std::vector<ID> periodic;
  for (const auto& [id, entry] : state_->entries) {
    if (entry.period != Duration::zero()) periodic.push_back(id);
  }
  for (ID id : periodic) {
    auto it = state_->entries.find(id);
    if (it == state_->entries.end()) continue;  // cancelled by an earlier tick
    state_->Run(id, it->second.callback, "manual-timer");
  }
}

std::size_t ManualTimerService::Registrations() const {
  MutexLock lock(state_->mu);
  return state_->entries.size();
}

std::vector<TimerService::Duration> ManualTimerService::PendingDelays() const {
  const TimePoint now = Now();
  MutexLock lock(state_->mu);
  std::vector<Duration> out;
  for (const auto& [due, id] : state_->order) out.push_back(due - now);
  return out;
}

}  // namespace corvane::base
