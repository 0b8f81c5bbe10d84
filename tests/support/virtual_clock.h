// A clock for tests whose waits end at once: each wait moves the clock to its end. Code that sleeps
// or polls for seconds runs in no time, and the test reads how much time it waited.
#pragma once

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace corvane::testing {

class VirtualClock final : public base::Clock {
 public:
  base::SystemTime Now() const override {
    std::lock_guard lock(mu_);
    return base::SystemTime(std::chrono::seconds(1750000000)) +
           std::chrono::duration_cast<base::SystemTime::duration>(elapsed_);
  }
  Monotonic MonotonicNow() const override {
    std::lock_guard lock(mu_);
    return Monotonic() + elapsed_;
  }
  bool WaitUntil(const base::Context& ctx, Monotonic t) const override {
    if (ctx.Done()) return false;
    std::lock_guard lock(mu_);
    if (t - Monotonic() > elapsed_) elapsed_ = t - Monotonic();
    ++waits_;
    return true;
  }
  // Time waited since the start.
  std::chrono::nanoseconds Elapsed() const {
    std::lock_guard lock(mu_);
    return elapsed_;
  }
  int Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::chrono::nanoseconds elapsed_{0};
  mutable int waits_ = 0;
};

}  // namespace corvane::testing
