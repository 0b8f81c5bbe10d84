#include "infrastructure/websocket/health_monitor.h"

namespace corvane::websocket {

HealthMonitor::HealthMonitor(ServiceConfig config, logging::Logger logger,
                             std::shared_ptr<StatsCollector> stats, std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      stats_(std::move(stats)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

HealthMonitor::~HealthMonitor() {
  Stop();
  task_.Join();
}

void HealthMonitor::Start(const base::Context& ctx) {
  if (config_.HealthCheckInterval <= std::chrono::nanoseconds::zero()) return;
  base::Task previous;
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    previous = std::move(task_);  // a monitor that ended with its context
    auto [run, cancel] = base::Context::WithCancel(ctx);
    stop_ = cancel;
    auto generation = ++generation_;
    task_ = base::Task("websocket-health",
                       [this, ctx, run, generation](std::stop_token) { Monitor(ctx, run, generation); });
  }
  previous.Join();
  logger_.Debug("Health monitor started");
}

void HealthMonitor::Stop() {
  base::Task task;
  std::optional<base::Context::CancelFunc> stop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stop.swap(stop_);
    task = std::move(task_);
  }
  if (stop) (*stop)();
  logger_.Info("Health monitor stopped");
  task.Join();  // never the monitor's own thread: it stops itself without Stop
}

void HealthMonitor::SetConnection(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mu_);
  connection_ = std::move(connection);
}

bool HealthMonitor::IsRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void HealthMonitor::Monitor(base::Context ctx, base::Context run, std::uint64_t generation) {
  for (;;) {
    if (!clock_->WaitUntil(run, clock_->MonotonicNow() + config_.HealthCheckInterval)) {
      if (!ctx.Done()) return;  // stopped
      bool stopped = false;
      {
        std::lock_guard lock(mu_);
        if (running_ && generation == generation_) {
          running_ = false;
          stop_.reset();
          stopped = true;
        }
      }
      if (stopped) logger_.Info("Health monitor stopped");
      return;
    }
    CheckHealth();
  }
}

void HealthMonitor::CheckHealth() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mu_);
    connection = connection_;
  }
  if (!connection) return;
  auto last = connection->GetLastActivity();
  if (last == Clock::Monotonic{}) return;
  auto limit = 2 * config_.ConnectionConfig.PongWait;
  auto age = clock_->MonotonicNow() - last;
  if (age <= limit) return;
  auto last_wall = clock_->Now() - std::chrono::duration_cast<base::SystemTime::duration>(age);
  logger_.WithField("last_activity", last_wall)
      .WithField("stale_duration", limit)
      .Warn("Connection appears stale, no activity detected");
  stats_->Update([](ConnectionStats& s) { s.CurrentStatus = "stale"; });
}

bool HealthMonitor::IsHealthy(ConnectionState state, const ConnectionStats& stats) {
  if (state == ConnectionState::kConnected) return true;
  return state == ConnectionState::kReconnecting && stats.ConsecutiveErrors < 3;
}

}  // namespace corvane::websocket
