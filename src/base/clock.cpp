#include "base/clock.h"

#include <algorithm>

namespace corvane::base {

namespace {

class RealClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
  Monotonic MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const Context& ctx, Monotonic t) const override { return !ctx.WaitUntil(t); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::ManualClock(SystemTime start) : st_(std::make_shared<State>()) {
  st_->wall = start;
  st_->mono = Monotonic(std::chrono::hours(24));
}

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
  std::lock_guard lock(st_->mu);
  st_->mono += std::chrono::duration_cast<Monotonic::duration>(d);
  st_->wall += std::chrono::duration_cast<SystemTime::duration>(d);
  st_->cv.notify_all();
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
