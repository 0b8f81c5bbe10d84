// Time source: wall time for stamps and expiry, a monotonic time line for intervals and waits.
// Tests substitute ManualClock, whose time moves only when told, so hour-long timers run in
// milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/time_text.h"

namespace corvane::base {

class TimerService;  // base/timer.h

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  virtual Monotonic MonotonicNow() const = 0;
  // Blocks until `t` or the end of `ctx`; true when `t` was reached.
  virtual bool WaitUntil(const Context& ctx, Monotonic t) const = 0;
  // The timers that follow this clock's monotonic time, for work that runs at a time rather than
  // a thread that waits for it. The real clocks' (and by default any clock's) are the process-wide
  // SharedTimerService().
  virtual std::shared_ptr<TimerService> Timers() const;
};

// The real clocks.
std::shared_ptr<Clock> SystemClock();

// A clock for tests. Thread-safe; a wait may outlive the clock object.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(1750000000)));

  SystemTime Now() const override;
  Monotonic MonotonicNow() const override;
  bool WaitUntil(const Context& ctx, Monotonic t) const override;
  // Timers on this clock's time line. Each pending timer counts as a pending wait (PendingWaits,
  // AwaitWaiters, AwaitWait), and scheduling one as a wait begun (WaitsStarted). Callbacks run on
  // the thread that calls Advance, after the clock has moved, one at a time in order of due time;
  // one scheduled at a time already passed runs at the next Advance.
  std::shared_ptr<TimerService> Timers() const override;

  // Moves both time lines forward, wakes the waits that are due and runs the timers that are.
  void Advance(std::chrono::nanoseconds d);
  // Blocks until at least `n` waits are pending; false when `limit` (real time) passes first.
  bool AwaitWaiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Blocks until a pending wait ends exactly `remaining` after now; false when `limit` passes first.
  bool AwaitWait(std::chrono::nanoseconds remaining,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How far ahead of now each pending wait ends, soonest first.
  std::vector<std::chrono::nanoseconds> PendingWaits() const;
  // How many waits have begun so far; with AwaitWaitsStarted a test knows that the code under
  // test has reached its next wait.
  std::uint64_t WaitsStarted() const;
  bool AwaitWaitsStarted(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    SystemTime wall;
    Monotonic mono;
    std::vector<Monotonic> waits;
    std::uint64_t started = 0;
    struct Timer {
      Monotonic due;
      std::chrono::steady_clock::duration period;  // zero for a one-shot
      std::shared_ptr<std::function<void()>> callback;
    };
    std::map<std::uint64_t, Timer> timers;  // each also in `waits`
    std::uint64_t next_timer = 0;
    std::uint64_t running_timer = 0;  // the timer whose callback runs now; 0 for none
    std::thread::id timer_runner;
    std::mutex run_mu;  // one thread runs timers at a time
  };
  class Timers_;
  std::shared_ptr<State> st_;
  std::shared_ptr<TimerService> timers_;
};

}  // namespace corvane::base
