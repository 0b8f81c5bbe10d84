#include "base/rate_limiter.h"

#include <utility>

namespace corvane::base {

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, Now now)
    : interval_(interval),
      now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

std::optional<std::uint64_t> RateLimiter::Allow() {
  auto now = now_();
  MutexLock lock(mu_);
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_, 0);
}

}  // namespace corvane::base
