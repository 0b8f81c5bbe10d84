// Watches the live connection for silence. It only reports: the connection's own read deadline
// ends a silent connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/websocket/clock.h"
#include "infrastructure/websocket/config.h"
#include "infrastructure/websocket/connection.h"
#include "infrastructure/websocket/stats.h"

namespace corvane::websocket {

// Thread-safe: Start, Stop and SetConnection may be called from any task; Stop is idempotent.
class HealthMonitor {
 public:
  HealthMonitor(ServiceConfig config, logging::Logger logger, std::shared_ptr<StatsCollector> stats,
                std::shared_ptr<Clock> clock = SystemClock());
  ~HealthMonitor();

  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Does nothing when HealthCheckInterval is zero or less or the monitor runs; otherwise checks
  // every HealthCheckInterval (from the end of the last check) until Stop or the end of `ctx`.
  // The checks run as timers of the clock's timer service: no thread waits between them.
  void Start(const base::Context& ctx);
  void Stop();
  void SetConnection(std::shared_ptr<Connection> connection);
  bool IsRunning() const;

  // One check: a connection whose last activity is more than 2 x PongWait old is reported stale
  // (a warning and the status "stale").
  void CheckHealth();

  // The link's health rule: connected, or reconnecting with fewer than 3 failures in a row.
  static bool IsHealthy(ConnectionState state, const ConnectionStats& stats);

 private:
  // What the scope's end callback reaches; cleared by the destructor, which waits for a running
  // callback by taking `mu`.
  struct Life {
    explicit Life(HealthMonitor* m) : monitor(m) {}
    base::Mutex mu;
    HealthMonitor* monitor CORVANE_GUARDED_BY(mu);
  };

  // With running_. Arms the next check one interval from now.
  void armLocked(std::uint64_t generation) CORVANE_REQUIRES(mu_);
  void tick(std::uint64_t generation);
  void contextEnded(std::uint64_t generation);

  const ServiceConfig config_;
  const logging::Logger logger_;
  const std::shared_ptr<StatsCollector> stats_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<base::TimerService> timers_;
  const std::shared_ptr<Life> life_;

  mutable base::Mutex mu_;
  bool running_ CORVANE_GUARDED_BY(mu_) = false;
  std::shared_ptr<Connection> connection_ CORVANE_GUARDED_BY(mu_);
  // Counts Starts, so a late end of an old scope stops no newer run.
  std::uint64_t generation_ CORVANE_GUARDED_BY(mu_) = 0;
  base::TimerService::ID timer_ CORVANE_GUARDED_BY(mu_) = 0;  // the next check
  // The running monitor's scope and its end callback.
  std::optional<base::Context> ctx_ CORVANE_GUARDED_BY(mu_);
  std::uint64_t on_done_ CORVANE_GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::websocket
