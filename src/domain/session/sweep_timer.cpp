#include "domain/session/sweep_timer.h"

#include "base/task.h"

namespace corvane::session {

ThreadSweepTimer::ThreadSweepTimer(std::chrono::steady_clock::duration period) : period_(period) {}

ThreadSweepTimer::~ThreadSweepTimer() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

SweepTimer::ID ThreadSweepTimer::Schedule(std::function<void()> tick) {
  std::lock_guard lock(mu_);
  const ID id = ++next_id_;
  entries_.emplace(id, Entry{std::move(tick), std::chrono::steady_clock::now() + period_});
  ++version_;
  if (!thread_.joinable()) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  cv_.notify_all();
  return id;
}

void ThreadSweepTimer::Cancel(ID id) {
  std::unique_lock lock(mu_);
  if (entries_.erase(id) > 0) ++version_;
  if (std::this_thread::get_id() == timer_thread_id_) return;  // from inside a tick
  cv_.wait(lock, [&] { return running_ != id; });
}

void ThreadSweepTimer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  timer_thread_id_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    if (entries_.empty()) {
      cv_.wait(lock, stop, [&] { return !entries_.empty(); });
      continue;
    }
    auto next = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    const auto due = next->second.due;
    if (std::chrono::steady_clock::now() < due) {
      // Woken early by a new registration or a cancel; the earliest is found again.
      const std::uint64_t seen = version_;
      cv_.wait_until(lock, stop, due, [&] { return version_ != seen; });
      continue;
    }
    const ID id = next->first;
    next->second.due += period_;
    // After a stall the next tick is one period away, not a burst of the missed ones.
    if (const auto now = std::chrono::steady_clock::now(); next->second.due < now)
      next->second.due = now + period_;
    auto tick = next->second.tick;
    running_ = id;
    lock.unlock();
    base::RunGuarded("webrtc-session-sweep", tick);
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

std::shared_ptr<SweepTimer> SharedSweepTimer() {
  // Its thread is joined at exit, or later by the last manager that still holds the timer.
  static const std::shared_ptr<SweepTimer> timer = std::make_shared<ThreadSweepTimer>(kSweepInterval);
  return timer;
}

SweepTimer::ID ManualSweepTimer::Schedule(std::function<void()> tick) {
  std::lock_guard lock(mu_);
  const ID id = ++next_id_;
  entries_.emplace(id, std::move(tick));
  return id;
}

void ManualSweepTimer::Cancel(ID id) {
  {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }
  // Waits out a tick running on another thread. A tick that cancels itself runs on the thread
  // holding tick_mu_; it must not wait for itself.
  if (tick_owner_ == std::this_thread::get_id()) return;
  std::lock_guard wait(tick_mu_);
}

void ManualSweepTimer::Tick() {
  std::lock_guard ticking(tick_mu_);
  tick_owner_ = std::this_thread::get_id();
  std::vector<std::pair<ID, std::function<void()>>> due;
  {
    std::lock_guard lock(mu_);
    due.assign(entries_.begin(), entries_.end());
  }
  for (auto& [id, tick] : due) {
    {
      std::lock_guard lock(mu_);
      if (!entries_.contains(id)) continue;
    }
    base::RunGuarded("webrtc-session-sweep", tick);
  }
  tick_owner_ = std::thread::id();
}

std::size_t ManualSweepTimer::Registrations() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvane::session
