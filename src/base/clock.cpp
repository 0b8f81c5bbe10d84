#include "base/clock.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/task.h"
#include "base/timer.h"

namespace corvane::base {

namespace {

class RealClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  Monotonic MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const Context& ctx, Monotonic t) const override { return !ctx.WaitUntil(t); }
};

}  // namespace

std::shared_ptr<TimerService> Clock::Timers() const { return SharedTimerService(); }

// The timers of a ManualClock: registrations kept in the clock's state beside its waits.
class ManualClock::Timers_ final : public TimerService {
 public:
  explicit Timers_(std::shared_ptr<State> st) : st_(std::move(st)) {}

  TimePoint Now() const override {
    std::lock_guard lock(st_->mu);
    return st_->mono;
  }

  ID ScheduleAt(TimePoint at, std::function<void()> callback) override {
    return add(at, Duration::zero(), std::move(callback));
  }

  ID SchedulePeriodic(Duration period, std::function<void()> tick) override {
    period = std::max<Duration>(period, std::chrono::milliseconds(1));
    return add(Now() + period, period, std::move(tick));
  }

  void Cancel(ID id) override {
    if (id == 0) return;  // "none"
    std::unique_lock lock(st_->mu);
    if (auto it = st_->timers.find(id); it != st_->timers.end()) {
      dropWaitLocked(it->second.due);
      st_->timers.erase(it);
      st_->cv.notify_all();
    }
    if (st_->running_timer == id && st_->timer_runner == std::this_thread::get_id()) return;
    st_->cv.wait(lock, [&] { return st_->running_timer != id; });
  }

  // Runs every timer due by the clock's time, soonest first, on the calling thread.
  static void RunDue(State& st) {
    std::lock_guard run(st.run_mu);
    std::unique_lock lock(st.mu);
    for (;;) {
      std::optional<std::pair<Monotonic, ID>> next;
      for (const auto& [id, timer] : st.timers) {
        if (timer.due <= st.mono && (!next || timer.due < next->first)) next = {timer.due, id};
      }
      if (!next) return;
      auto it = st.timers.find(next->second);
      auto callback = it->second.callback;
      if (it->second.period == Duration::zero()) {
        dropWaitLocked(st, it->second.due);
        st.timers.erase(it);
      } else {
        auto& due = it->second.due;
        const Monotonic old = due;
        due += it->second.period;
        if (due <= st.mono) due = st.mono + it->second.period;
        *std::find(st.waits.begin(), st.waits.end(), old) = due;
      }
      st.running_timer = next->second;
      st.timer_runner = std::this_thread::get_id();
      lock.unlock();
      RunGuarded("manual-clock-timer", *callback);
      callback.reset();
      lock.lock();
      st.running_timer = 0;
      st.timer_runner = std::thread::id();
      st.cv.notify_all();
    }
  }

 private:
  ID add(TimePoint due, Duration period, std::function<void()> callback) {
    std::lock_guard lock(st_->mu);
    const ID id = ++st_->next_timer;
    st_->timers.emplace(
        id, State::Timer{due, period, std::make_shared<std::function<void()>>(std::move(callback))});
    st_->waits.push_back(due);
    ++st_->started;
    st_->cv.notify_all();
    return id;
  }

  static void dropWaitLocked(State& st, Monotonic due) {
    st.waits.erase(std::find(st.waits.begin(), st.waits.end(), due));
  }
  void dropWaitLocked(Monotonic due) { dropWaitLocked(*st_, due); }

  std::shared_ptr<State> st_;
};

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock(SystemTime start)
    : st_(std::make_shared<State>()), timers_(std::make_shared<Timers_>(st_)) {
  st_->wall = start;
  st_->mono = Monotonic(std::chrono::hours(24));
}

std::shared_ptr<TimerService> ManualClock::Timers() const { return timers_; }

SystemTime ManualClock::Now() const {
  std::lock_guard lock(st_->mu);
  return st_->wall;
}

Clock::Monotonic ManualClock::MonotonicNow() const {
  std::lock_guard lock(st_->mu);
  return st_->mono;
}

bool ManualClock::WaitUntil(const Context& ctx, Monotonic t) const {
  // Registered before taking the lock: the callback runs at once when the scope has already
  // ended. It holds the state weakly, so a late run is harmless.
  std::weak_ptr<State> weak = st_;
  auto id = ctx.OnDone([weak] {
    if (auto st = weak.lock()) {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    }
  });
  bool reached;
  {
    std::unique_lock lock(st_->mu);
    st_->waits.push_back(t);
    ++st_->started;
    st_->cv.notify_all();
    st_->cv.wait(lock, [&] { return st_->mono >= t || ctx.Done(); });
    reached = st_->mono >= t;
    st_->waits.erase(std::find(st_->waits.begin(), st_->waits.end(), t));
    st_->cv.notify_all();
  }
  ctx.RemoveOnDone(id);
  return reached;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(st_->mu);
    st_->mono += std::chrono::duration_cast<Monotonic::duration>(d);
    st_->wall += std::chrono::duration_cast<SystemTime::duration>(d);
    st_->cv.notify_all();
  }
  Timers_::RunDue(*st_);
}

bool ManualClock::AwaitWaiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->waits.size() >= n; });
}

bool ManualClock::AwaitWait(std::chrono::nanoseconds remaining, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] {
    return std::any_of(st_->waits.begin(), st_->waits.end(),
                       [&](Monotonic t) { return t - st_->mono == remaining; });
  });
}

std::vector<std::chrono::nanoseconds> ManualClock::PendingWaits() const {
  std::lock_guard lock(st_->mu);
  std::vector<std::chrono::nanoseconds> out;
  for (auto t : st_->waits) out.push_back(t - st_->mono);
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t ManualClock::WaitsStarted() const {
  std::lock_guard lock(st_->mu);
  return st_->started;
}

bool ManualClock::AwaitWaitsStarted(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  return st_->cv.wait_for(lock, limit, [&] { return st_->started >= n; });
}

}  // namespace corvane::base
