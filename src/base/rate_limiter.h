// Lets through at most one event per interval and counts the ones held back, so that a log line
// that can repeat for every message is written at most once per interval with the number of
// lines it stands for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/mutex.h"

namespace corvane::base {

// Thread-safe.
class RateLimiter {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now` defaults to the steady clock.
  explicit RateLimiter(std::chrono::nanoseconds interval = std::chrono::seconds(1), Now now = {});

  // nullopt: hold this event back. Otherwise let it through, with the number of events held back
  // since the last one that was let through.
  std::optional<std::uint64_t> Allow();

 private:
  const std::chrono::nanoseconds interval_;
  const Now now_;
  Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_ CORVANE_GUARDED_BY(mu_);
  std::uint64_t held_ CORVANE_GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::base
