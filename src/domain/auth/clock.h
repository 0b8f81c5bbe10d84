// Time source of the account subsystem: wall time for token expiry, a monotonic time line for
// waits. Tests substitute ManualClock, whose time moves only when told, so the 6-hour refresh and
// the 5-second polling floor run in milliseconds.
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

namespace corvane::auth {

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
  // Blocks until at least `n` waits are pending; false when `limit` (real time) passes first.
  bool AwaitWaiters(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // How far ahead of now each pending wait ends, soonest first.
  std::vector<std::chrono::nanoseconds> PendingWaits() const;
  // How many waits have begun so far; with AwaitWaitsStarted a test knows that the code under
  // test has reached its next wait.
  std::uint64_t WaitsStarted() const;
  bool AwaitWaitsStarted(std::uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  base::SystemTime wall_;
  Monotonic mono_;
  mutable std::vector<Monotonic> waits_;
  mutable std::uint64_t started_ = 0;
};

}  // namespace corvane::auth
