// Time source of the cloud link: wall time for stamps and the ping payload, a monotonic time
// line for intervals and waits. Tests substitute ManualClock, whose time moves only when told, so
// the back-off, the 3-second gate, the 300-second pause and the health checks run in
// milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/time_text.h"

namespace corvane::websocket {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual base::SystemTime Now() const = 0;
  virtual Monotonic MonotonicNow() const = 0;
  // Blocks until `t` or the end of `ctx`; true when `t` was reached.
  virtual bool WaitUntil(const base::Context& ctx, Monotonic t) const = 0;
};

// The real clocks.
std::shared_ptr<Clock> SystemClock();

// A clock for tests. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(base::SystemTime start = base::SystemTime(std::chrono::seconds(1750000000)));

  base::SystemTime Now() const override;
  Monotonic MonotonicNow() const override;
  bool WaitUntil(const base::Context& ctx, Monotonic t) const override;

  // Moves both time lines forward and wakes the waits that are due.
  void Advance(std::chrono::nanoseconds d);
  // Blocks until a pending wait ends exactly `remaining` after now; false when `limit` (real time)
  // passes first.
  bool AwaitWait(std::chrono::nanoseconds remaining,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How far ahead of now each pending wait ends, soonest first.
  std::vector<std::chrono::nanoseconds> PendingWaits() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    base::SystemTime wall;
    Monotonic mono;
    std::vector<Monotonic> waits;
  };
  std::shared_ptr<State> st_;
};

}  // namespace corvane::websocket
