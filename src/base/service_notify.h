// Notifications to the service manager (systemd's NOTIFY_SOCKET protocol): one datagram of
// "NAME=value" lines to a unix socket, no library needed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// Where notifications go and whether a watchdog is expected. A value; copies are independent.
class ServiceNotifier {
 public:
  // Inactive: every Notify is a no-op.
  ServiceNotifier() = default;
  // `socket`: a path, or "@name" for the abstract namespace; empty is inactive. `watchdog`: the
  // interval within which the manager wants "WATCHDOG=1", when it wants one.
  ServiceNotifier(std::string socket, std::optional<std::chrono::microseconds> watchdog);

  // From NOTIFY_SOCKET and WATCHDOG_USEC; the watchdog only when WATCHDOG_PID is unset or names this
  // process (the variables may have reached a process the manager did not start).
  static ServiceNotifier FromEnvironment();

  bool Active() const { return !socket_.empty(); }
  const std::optional<std::chrono::microseconds>& Watchdog() const { return watchdog_; }

  // Sends `state` ("READY=1", "WATCHDOG=1", "STOPPING=1", several separated by newlines) in one
  // datagram without blocking. False when inactive or the send failed. Thread-safe.
  bool Notify(std::string_view state) const;

 private:
  std::string socket_;
  std::optional<std::chrono::microseconds> watchdog_;
};

// The serving loops the watchdog answers for: the watchdog is fed only while each of them makes
// progress. A loop registers while it runs and beats on every turn; one that waits for work wakes
// at least every kHeartbeatPeriod to beat, so a loop silent for longer than its bound is hung (or
// dead without having let go). Thread-safe.
class Liveness {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // How often a waiting loop beats at least, and how long a loop may stay silent by default.
  static constexpr Duration kHeartbeatPeriod = std::chrono::seconds(5);
  static constexpr Duration kHeartbeatBound = std::chrono::seconds(30);

  class Heartbeat {
   public:
    void Beat() noexcept { beats_.fetch_add(1, std::memory_order_relaxed); }

   private:
    friend class Liveness;
    std::atomic<std::uint64_t> beats_{0};
  };

  // The process's loops, which the agent's watchdog checks.
  static Liveness& Process();

  // Registers a loop under `name`. The loop holds the heartbeat while it runs; letting go of it
  // (the loop ended by a stop) takes the loop off the watch.
  std::shared_ptr<Heartbeat> Register(std::string name, Duration bound = kHeartbeatBound);
  // A loop that runs handlers (an I/O context) and cannot beat by itself: at each check `probe`
  // hands it a beat (posts one) for it to run. The probe runs on the checker's thread under the
  // registry's lock, so it must not block. Unwatch(id) takes it off the watch; once it returns
  // the probe is not running and never runs again.
  using Probe = std::function<void(const std::shared_ptr<Heartbeat>&)>;
  std::uint64_t Watch(std::string name, Probe probe, Duration bound = kHeartbeatBound);
  void Unwatch(std::uint64_t id);
  // A check at `now` (on the checker's time line): the names of the loops that have not beaten
  // for longer than their bound. A loop's silence counts from the first check that saw it.
  std::vector<std::string> Hung(TimePoint now);

 private:
  struct Entry {
    std::string name;
    Duration bound;
    std::weak_ptr<Heartbeat> heartbeat;
    std::shared_ptr<Heartbeat> owned;  // a watched loop's, held here
    Probe probe;
    std::optional<TimePoint> since;  // when the checker last saw the count move
    std::uint64_t seen = 0;
  };
  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 0;
};

// One watchdog check at `now`: "WATCHDOG=1" when no loop of `loops` is hung, else nothing. The
// names of the hung loops.
std::vector<std::string> FeedWatchdog(const ServiceNotifier& notifier, Liveness& loops,
                                      Liveness::TimePoint now);

}  // namespace corvane::base
