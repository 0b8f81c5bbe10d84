#include "infrastructure/websocket/health_monitor.h"

#include <utility>

namespace corvane::websocket {

HealthMonitor::HealthMonitor(ServiceConfig config, logging::Logger logger,
                             std::shared_ptr<StatsCollector> stats, std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      stats_(std::move(stats)),
      clock_(clock ? std::move(clock) : SystemClock()),
      timers_(clock_->Timers()),
      life_(std::make_shared<Life>(this)) {}

HealthMonitor::~HealthMonitor() {
  Stop();
  base::MutexLock lock(life_->mu);  // an end callback still running finishes first
  life_->monitor = nullptr;
}

void HealthMonitor::Start(const base::Context& ctx) {
  if (config_.HealthCheckInterval <= std::chrono::nanoseconds::zero()) return;
  std::uint64_t generation;
  {
    base::MutexLock lock(mu_);
    if (running_) return;
    running_ = true;
    generation = ++generation_;
    ctx_ = ctx;
    armLocked(generation);
  }
  // Outside the lock: for a scope that has ended already, the callback runs at once.
  auto on_done = ctx.OnDone([life = life_, generation] {
    base::MutexLock lock(life->mu);
    if (life->monitor != nullptr) life->monitor->contextEnded(generation);
  });
  bool stale = false;
  {
    base::MutexLock lock(mu_);
    if (running_ && generation == generation_) {
      on_done_ = on_done;
    } else {
      stale = true;  // stopped meanwhile
    }
  }
  if (stale) ctx.RemoveOnDone(on_done);
  logger_.Debug("Health monitor started");
}

void HealthMonitor::Stop() {
  base::TimerService::ID timer;
  std::optional<base::Context> ctx;
  std::uint64_t on_done;
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
    running_ = false;
    timer = std::exchange(timer_, 0);
    ctx.swap(ctx_);
    on_done = std::exchange(on_done_, 0);
  }
  if (ctx) ctx->RemoveOnDone(on_done);
  timers_->Cancel(timer);  // waits for a check in progress
  logger_.Info("Health monitor stopped");
}

void HealthMonitor::SetConnection(std::shared_ptr<Connection> connection) {
  base::MutexLock lock(mu_);
  connection_ = std::move(connection);
}

bool HealthMonitor::IsRunning() const {
  base::MutexLock lock(mu_);
  return running_;
}

void HealthMonitor::armLocked(std::uint64_t generation) {
  timer_ = timers_->ScheduleAt(timers_->Now() + config_.HealthCheckInterval,
                               [this, generation] { tick(generation); });
}

void HealthMonitor::tick(std::uint64_t generation) {
  {
    base::MutexLock lock(mu_);
    if (!running_ || generation != generation_) return;
  }
  CheckHealth();
  base::MutexLock lock(mu_);
  if (running_ && generation == generation_) armLocked(generation);
}

void HealthMonitor::contextEnded(std::uint64_t generation) {
  base::TimerService::ID timer;
  {
    base::MutexLock lock(mu_);
    if (!running_ || generation != generation_) return;
    running_ = false;
    timer = std::exchange(timer_, 0);
    ctx_.reset();
    on_done_ = 0;
  }
  timers_->Cancel(timer);
  logger_.Info("Health monitor stopped");
}

void HealthMonitor::CheckHealth() {
  std::shared_ptr<Connection> connection;
  {
    base::MutexLock lock(mu_);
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
