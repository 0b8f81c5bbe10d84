// Watches the live connection for silence. It only reports: the connection's own read deadline
// ends a silent connection.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/task.h"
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
  // every HealthCheckInterval until Stop or the end of `ctx`.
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
  void Monitor(base::Context ctx, base::Context run, std::uint64_t generation);

  const ServiceConfig config_;
  const logging::Logger logger_;
  const std::shared_ptr<StatsCollector> stats_;
  const std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  bool running_ = false;
  std::optional<base::Context::CancelFunc> stop_;  // ends the running monitor's wait
  std::shared_ptr<Connection> connection_;
  std::uint64_t generation_ = 0;  // counts Starts, so a monitor that ends late stops no newer one
  base::Task task_;
};

}  // namespace corvane::websocket
