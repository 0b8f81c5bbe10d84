// Periodic ticks for the managers' sweeps, many registrations on one timer thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane::session {

inline constexpr std::chrono::seconds kSweepInterval{30};

// Thread-safe.
class SweepTimer {
 public:
  using ID = std::uint64_t;
  virtual ~SweepTimer() = default;

  // Runs `tick` once every period, the first time one period from now. The ticks of every
  // registration run one at a time on the timer's thread, so a tick must be short.
  virtual ID Schedule(std::function<void()> tick) = 0;
  // Once Cancel returns, the registration's tick is not running and never runs again (when
  // called from inside that tick, the tick itself still finishes). An unknown id is ignored.
  virtual void Cancel(ID id) = 0;
};

// One thread, started with the first registration and joined when the timer is destroyed.
class ThreadSweepTimer final : public SweepTimer {
 public:
  explicit ThreadSweepTimer(std::chrono::steady_clock::duration period = kSweepInterval);
  ~ThreadSweepTimer() override;
  ThreadSweepTimer(const ThreadSweepTimer&) = delete;
  ThreadSweepTimer& operator=(const ThreadSweepTimer&) = delete;

  ID Schedule(std::function<void()> tick) override;
  void Cancel(ID id) override;

 private:
  struct Entry {
    std::function<void()> tick;
    std::chrono::steady_clock::time_point due;
  };
  void run(std::stop_token stop);

  const std::chrono::steady_clock::duration period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<ID, Entry> entries_;
  ID next_id_ = 0;
  ID running_ = 0;             // the registration whose tick runs now; 0 for none
  std::uint64_t version_ = 0;  // moves with every change of entries_
  std::thread::id timer_thread_id_;
  std::jthread thread_;
};

// The process-wide timer at kSweepInterval that every manager shares by default.
std::shared_ptr<SweepTimer> SharedSweepTimer();

// A timer that ticks only when told; for tests.
class ManualSweepTimer final : public SweepTimer {
 public:
  ID Schedule(std::function<void()> tick) override;
  void Cancel(ID id) override;

  // Runs every registered tick once, on the calling thread.
  void Tick();
  std::size_t Registrations() const;

 private:
  mutable std::mutex mu_;
  std::mutex tick_mu_;  // held while ticks run, so Cancel waits for a running tick
  std::map<ID, std::function<void()>> entries_;
  ID next_id_ = 0;
  std::atomic<std::thread::id> tick_owner_{};
};

}  // namespace corvane::session
