#include "domain/auth/clock.h"

#include <algorithm>

namespace corvane::auth {

namespace {

class RealClock final : public Clock {
 public:
  base::SystemTime Now() const override { return std::chrono::system_clock::now(); }
  Monotonic MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const base::Context& ctx, Monotonic t) const override { return !ctx.WaitUntil(t); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock(base::SystemTime start) : wall_(start), mono_(std::chrono::hours(24)) {}

base::SystemTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::Monotonic ManualClock::MonotonicNow() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool ManualClock::WaitUntil(const base::Context& ctx, Monotonic t) const {
  // Registered before taking mu_: the callback runs at once when the scope has already ended.
  auto id = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool reached;
  {
    std::unique_lock lock(mu_);
    waits_.push_back(t);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return mono_ >= t || ctx.Done(); });
    reached = mono_ >= t;
    waits_.erase(std::find(waits_.begin(), waits_.end(), t));
    cv_.notify_all();
  }
  ctx.RemoveOnDone(id);
  return reached;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<base::SystemTime::duration>(d);
  mono_ += std::chrono::duration_cast<Monotonic::duration>(d);
  cv_.notify_all();
}

bool ManualClock::AwaitWaiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return waits_.size() >= n; });
}

std::uint64_t ManualClock::WaitsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool ManualClock::AwaitWaitsStarted(std::uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return started_ >= n; });
}

std::vector<std::chrono::nanoseconds> ManualClock::PendingWaits() const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::nanoseconds> out;
  for (auto t : waits_) out.push_back(t - mono_);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvane::auth
