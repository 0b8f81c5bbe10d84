// Time source: wall time for stamps and expiry, a monotonic time line for intervals and waits.
// Tests substitute ManualClock, whose time moves only when told, so hour-long timers run in
// milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/time_text.h"

namespace corvane::base {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
  virtual Monotonic MonotonicNow() const = 0;
  // Blocks until `t` or the end of `ctx`; true when `t` was reached.
  virtual bool WaitUntil(const Context& ctx, Monotonic t) const = 0;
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

  // Moves both time lines forward and wakes the waits that are due.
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
  };
  std::shared_ptr<State> st_;
};

}  // namespace corvane::base
