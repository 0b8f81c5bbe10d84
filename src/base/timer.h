// Timers: one-shots at a time or after a delay, and periodic ticks, on one thread per service.
// The process shares one service (SharedTimerService); tests drive a ManualTimerService.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace corvane::base {

// Thread-safe. Callbacks run one at a time on the service's thread, so they must be short and
// must not block; one that throws is reported (RunGuarded) and stops nothing.
class TimerService {
 public:
  using ID = std::uint64_t;  // never 0, so 0 can stand for "none"
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~TimerService() = default;

  // The time line the timers follow.
  virtual TimePoint Now() const = 0;
  // Runs `callback` once at `at` (at once when `at` has passed).
  virtual ID ScheduleAt(TimePoint at, std::function<void()> callback) = 0;
  ID ScheduleAfter(Duration delay, std::function<void()> callback) {
    return ScheduleAt(Now() + delay, std::move(callback));
  }
  // Runs `tick` every `period`, the first time one period from now. After a stall the next tick
  // is one period after the late one, not a burst of the missed ones. A period below one
  // millisecond is taken as one millisecond.
  virtual ID SchedulePeriodic(Duration period, std::function<void()> tick) = 0;
  // Once Cancel returns, the callback is not running and never runs again (from inside its own
  // callback, the callback still finishes). An unknown or spent id, and 0, are ignored.
  virtual void Cancel(ID id) = 0;
};

// The process-wide service: one thread for every timer of the process, started by the first
// schedule, stopped and joined at exit (timers still pending then never run). Never destroyed, so
// scopes and objects that outlive main may still schedule and cancel.
std::shared_ptr<TimerService> SharedTimerService();

// A service with a thread of its own on the steady clock, started by the first schedule and joined
// by the destructor (which may run inside one of its callbacks: the thread then finishes alone).
class ThreadTimerService final : public TimerService {
 public:
  ThreadTimerService();
  ~ThreadTimerService() override;
  ThreadTimerService(const ThreadTimerService&) = delete;
  ThreadTimerService& operator=(const ThreadTimerService&) = delete;

  TimePoint Now() const override;
  ID ScheduleAt(TimePoint at, std::function<void()> callback) override;
  ID SchedulePeriodic(Duration period, std::function<void()> tick) override;
  void Cancel(ID id) override;

  // Stops the thread; pending timers never run. Later schedules are accepted and never run.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A service for tests whose time moves only when told: with a ManualClock it follows the clock's
// monotonic time, else a time line of its own. Callbacks run on the thread that advances or ticks.
class ManualTimerService final : public TimerService {
 public:
  explicit ManualTimerService(std::shared_ptr<ManualClock> clock = nullptr);
  ~ManualTimerService() override;
  ManualTimerService(const ManualTimerService&) = delete;
  ManualTimerService& operator=(const ManualTimerService&) = delete;

  TimePoint Now() const override;
  ID ScheduleAt(TimePoint at, std::function<void()> callback) override;
  ID SchedulePeriodic(Duration period, std::function<void()> tick) override;
  void Cancel(ID id) override;

  // Moves time (and the clock) forward by `d`, stopping at each due time on the way to run what
  // is due then: every timer runs exactly at its due time, in order of due time, then of
  // scheduling.
  void Advance(Duration d);
  // Runs what is due by now; for a test that moved the clock itself.
  void RunDue();
  // An explicit tick: runs every periodic registration once now, whatever its due time. Time does
  // not move and one-shots are left alone.
  void Tick();
  // Pending registrations, one-shots and periodic.
  std::size_t Registrations() const;
  // How far ahead of now each pending timer is due, soonest first.
  std::vector<Duration> PendingDelays() const;

  struct State;

 private:
  void runAt(TimePoint now);
  std::shared_ptr<State> state_;
  std::shared_ptr<ManualClock> clock_;
  std::mutex run_mu_;  // one advancing thread at a time; a callback must not advance or tick
};

}  // namespace corvane::base
