// The reconnector's gate and delays, the stats collector and the health monitor, on a manual clock.
#include <gtest/gtest.h>

#include <future>

#include "infrastructure/websocket/errors.h"
#include "infrastructure/websocket/health_monitor.h"
#include "infrastructure/websocket/reconnector.h"
#include "infrastructure/websocket/stats.h"
#include "infrastructure/websocket/test_support.h"

namespace corvane::websocket {
namespace {

using namespace std::chrono_literals;
using testing::CaptureHook;

class ReconnectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
  ServiceConfig config_;
  std::shared_ptr<circuitbreaker::CircuitBreaker> breaker_ =
      circuitbreaker::NewCircuitBreaker(config_.MaxConsecutiveErrors, config_.CircuitBreakerTimeout,
                                        [c = clock_] { return c->MonotonicNow(); });
  Reconnector reconnector_{config_, testing::CaptureLogger(log_), *breaker_, ErrorCategorizer(), clock_};

  // One attempt that fails with `err`, 3 s after the previous one began.
  std::chrono::nanoseconds FailOnce(const base::Error& err) {
    reconnector_.RecordConnectionAttempt();
    clock_->Advance(3s);
    return reconnector_.RecordFailure(err).second;
  }
};

TEST_F(ReconnectorTest, DelayIsTheCategorysOrTheCappedBackoff) {
  const base::Error unrecognised("something odd");
  // Nothing named: the initial period times 1.5.
  EXPECT_EQ(FailOnce(unrecognised), 1500ms);
  EXPECT_EQ(FailOnce(unrecognised), 2250ms);
  // A category's delay is taken as it is and becomes the current period.
  EXPECT_EQ(FailOnce(NewCloseError(1001, "")), 5s);
  EXPECT_EQ(reconnector_.GetRetryPeriod(), 5s);
  EXPECT_EQ(FailOnce(unrecognised), 7500ms);
  // After "Server internal error" (30 s) the computed back-off is capped at 30 s.
  EXPECT_EQ(FailOnce(NewCloseError(1011, "")), 30s);
  EXPECT_EQ(FailOnce(unrecognised), 30s);
  // Uncapped category delays still become the period.
  EXPECT_EQ(FailOnce(NewCloseError(1013, "")), 120s);
  EXPECT_EQ(reconnector_.GetRetryPeriod(), 120s);
  EXPECT_EQ(reconnector_.GetConsecutiveFailures(), 7);

  reconnector_.RecordSuccess(10ms);
  EXPECT_EQ(reconnector_.GetConsecutiveFailures(), 0);
  EXPECT_EQ(reconnector_.GetRetryPeriod(), 1s);
  EXPECT_EQ(FailOnce(unrecognised), 1500ms);
}

TEST_F(ReconnectorTest, GateWaitsThreeSecondsSilently) {
  EXPECT_TRUE(reconnector_.ShouldAttemptConnection());  // no attempt yet
  reconnector_.RecordConnectionAttempt();
  clock_->Advance(2s);
  log_->Clear();
  EXPECT_FALSE(reconnector_.ShouldAttemptConnection());
  EXPECT_EQ(log_->Count("Circuit breaker is open, skipping connection attempt"), 0u);
  EXPECT_EQ(log_->With("Maximum consecutive errors (100) reached").size(), 0u);
  clock_->Advance(1s);
  EXPECT_TRUE(reconnector_.ShouldAttemptConnection());
}

TEST_F(ReconnectorTest, HundredthFailureOpensTheBreakerAndEndsTheRetries) {
  const base::Error refused = NewNetError("dial", std::make_error_code(std::errc::connection_refused));
  for (int i = 0; i < 99; ++i) FailOnce(refused);
  EXPECT_TRUE(reconnector_.ShouldAttemptConnection());
  EXPECT_FALSE(reconnector_.HasReachedMaxRetries());

  FailOnce(refused);
  EXPECT_TRUE(reconnector_.HasReachedMaxRetries());
  EXPECT_FALSE(reconnector_.ShouldAttemptConnection());
  EXPECT_EQ(log_->Count("Circuit breaker is open, skipping connection attempt"), 1u);

  // Past the breaker's quiet time the limit itself refuses.
  clock_->Advance(301s);
  EXPECT_FALSE(reconnector_.ShouldAttemptConnection());
  EXPECT_EQ(log_->Count("Maximum consecutive errors (100) reached"), 1u);

  reconnector_.Reset();
  EXPECT_TRUE(reconnector_.ShouldAttemptConnection());
  EXPECT_EQ(breaker_->GetState(), "closed");
}

TEST(StatsCollectorTest, CountersFollowTheOutcomes) {
  auto clock = std::make_shared<ManualClock>();
  StatsCollector stats(clock);
  EXPECT_EQ(stats.Get().CurrentStatus, "initializing");

  stats.RecordConnectionAttempt();
  EXPECT_EQ(stats.Get().CurrentStatus, "connecting");
  stats.RecordConnectionSuccess(100ms);
  stats.RecordConnectionSuccess(200ms);
  auto s = stats.Get();
  EXPECT_EQ(s.AverageConnectionTime, 150ms);  // the sum halved
  EXPECT_EQ(s.SuccessfulConnections, 2);
  EXPECT_EQ(s.LastConnectTime, clock->Now());

  ErrorCategorizer categorizer;
  struct Row {
    base::Error err;
    std::int64_t auth, network, server, unknown;
  };
  const Row rows[] = {
      {NewHTTPError(401, "401 Unauthorized", base::Error("x")), 1, 0, 0, 0},
      {NewTimeoutError("read"), 0, 1, 0, 0},
      {NewCloseError(1006, ""), 0, 1, 0, 0},
      {NewHTTPError(503, "503", base::Error("x")), 0, 0, 1, 0},
      {ErrCloseMessageReceived(), 0, 0, 1, 0},
      {NewHTTPError(429, "429", base::Error("x")), 0, 0, 1, 0},
      {NewHTTPError(403, "403", base::Error("x")), 0, 0, 0, 1},
      {base::Error("odd"), 0, 0, 0, 1},
      {NewHTTPError(404, "404", base::Error("x")), 0, 0, 0, 0},  // "not_found" counts nowhere
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err.Message());
    StatsCollector one(clock);
    one.RecordConnectionFailure(categorizer.CategorizeError(r.err));
    auto got = one.Get();
    EXPECT_EQ(got.AuthFailureCount, r.auth);
    EXPECT_EQ(got.NetworkErrorCount, r.network);
    EXPECT_EQ(got.ServerErrorCount, r.server);
    EXPECT_EQ(got.UnknownErrorCount, r.unknown);
    EXPECT_EQ(got.ConsecutiveErrors, 1);
    EXPECT_EQ(got.FailedConnections, 1);
    EXPECT_EQ(got.CurrentStatus, "connection_failed");
    ASSERT_TRUE(got.LastError.has_value());
  }

  stats.RecordConnectionFailure(categorizer.CategorizeError(NewCloseError(1006, "")));
  stats.UpdateBackoffMultiplier(3.0);
  stats.ResetErrorState();
  s = stats.Get();
  EXPECT_EQ(s.ConsecutiveErrors, 0);
  EXPECT_FALSE(s.LastError.has_value());
  EXPECT_EQ(s.NetworkErrorCount, 0);
  EXPECT_EQ(s.BackoffMultiplier, 1.0);
  EXPECT_EQ(s.FailedConnections, 1);  // history is kept
}

TEST(StatsCollectorTest, UptimeIsTheConnectedShare) {
  auto clock = std::make_shared<ManualClock>();
  StatsCollector stats(clock);
  clock->Advance(10s);
  stats.RecordConnectionSuccess(1ms);
  clock->Advance(30s);
  stats.RecordDisconnection();
  EXPECT_DOUBLE_EQ(stats.Get().UptimePercentage, 75.0);
  EXPECT_EQ(stats.Get().LastDisconnectTime, clock->Now());
}

// A connection that only reports its last activity.
class IdleConnection : public Connection {
 public:
  explicit IdleConnection(Clock::Monotonic last) : last_(last) {}
  base::Error Start(const base::Context&) override { return ErrConnectionClosed(); }
  base::Status SendMessage(MessageType, std::string_view, SendDone) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  Clock::Monotonic GetLastActivity() const override { return last_; }
  std::shared_ptr<PayloadQueue> ReadMessageCh() const override { return nullptr; }
  void SetPayloadTaker(base::Taker<std::string>) override {}

 private:
  Clock::Monotonic last_;
};

class HealthMonitorTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<CaptureHook> log_ = std::make_shared<CaptureHook>();
  std::shared_ptr<StatsCollector> stats_ = NewStatsCollector(clock_);

  std::unique_ptr<HealthMonitor> Make(std::chrono::nanoseconds interval) {
    ServiceConfig config;
    config.HealthCheckInterval = interval;
    return std::make_unique<HealthMonitor>(config, testing::CaptureLogger(log_), stats_, clock_);
  }
};

TEST_F(HealthMonitorTest, StaleOnlyBeyondTwicePongWait) {
  auto monitor = Make(30s);
  monitor->SetConnection(std::make_shared<IdleConnection>(clock_->MonotonicNow()));
  clock_->Advance(60s);
  monitor->CheckHealth();
  EXPECT_EQ(log_->Count("Connection appears stale, no activity detected"), 0u);
  EXPECT_EQ(stats_->Get().CurrentStatus, "initializing");

  clock_->Advance(1s);
  monitor->CheckHealth();
  EXPECT_EQ(log_->Count("Connection appears stale, no activity detected"), 1u);
  EXPECT_EQ(log_->Field("Connection appears stale, no activity detected", "stale_duration"), "1m0s");
  EXPECT_EQ(stats_->Get().CurrentStatus, "stale");

  monitor->SetConnection(nullptr);  // no connection: nothing to check
  clock_->Advance(100s);
  monitor->CheckHealth();
  EXPECT_EQ(log_->Count("Connection appears stale, no activity detected"), 1u);
}

TEST_F(HealthMonitorTest, TicksEveryIntervalUntilStopped) {
  auto monitor = Make(30s);
  monitor->SetConnection(std::make_shared<IdleConnection>(clock_->MonotonicNow()));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  monitor->Start(ctx);
  monitor->Start(ctx);  // already running: nothing more
  EXPECT_TRUE(monitor->IsRunning());
  ASSERT_TRUE(clock_->AwaitWait(30s));
  EXPECT_EQ(clock_->PendingWaits().size(), 1u);
  clock_->Advance(30s);  // 30 s of silence: fine
  ASSERT_TRUE(clock_->AwaitWait(30s));
  clock_->Advance(31s);  // 61 s
  ASSERT_TRUE(log_->WaitFor("Connection appears stale, no activity detected"));

  monitor->Stop();
  monitor->Stop();
  EXPECT_FALSE(monitor->IsRunning());
  EXPECT_EQ(log_->Count("Health monitor stopped"), 1u);
  EXPECT_TRUE(clock_->PendingWaits().empty());
  cancel();
}

TEST_F(HealthMonitorTest, EndsWithItsContextAndCanStartAgain) {
  auto monitor = Make(30s);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  monitor->Start(ctx);
  ASSERT_TRUE(clock_->AwaitWait(30s));
  cancel();
  ASSERT_TRUE(log_->WaitFor("Health monitor stopped"));
  EXPECT_FALSE(monitor->IsRunning());

  monitor->Start(base::Context::Background());
  EXPECT_TRUE(monitor->IsRunning());
  ASSERT_TRUE(clock_->AwaitWait(30s));
  monitor->Stop();
}

// A connection whose activity check blocks until released: a check in progress.
class BlockingConnection final : public IdleConnection {
 public:
  explicit BlockingConnection(Clock::Monotonic last) : IdleConnection(last) {}
  Clock::Monotonic GetLastActivity() const override {
    entered_.set_value();
    released_.wait();
    return IdleConnection::GetLastActivity();
  }
  std::promise<void>& Entered() const { return entered_; }
  void Release() { release_.set_value(); }

 private:
  mutable std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// The checks are timers: a Stop during a check waits for it, and nothing is armed after it.
TEST_F(HealthMonitorTest, StopDuringACheckWaitsForItAndLeavesNothingArmed) {
  auto monitor = Make(30s);
  auto connection = std::make_shared<BlockingConnection>(clock_->MonotonicNow());
  monitor->SetConnection(connection);
  monitor->Start(base::Context::Background());
  ASSERT_TRUE(clock_->AwaitWait(30s));
  auto entered = connection->Entered().get_future();
  auto tick = std::async(std::launch::async, [&] { clock_->Advance(30s); });
  ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { monitor->Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // the check still runs
  connection->Release();
  ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
  tick.get();
  EXPECT_TRUE(clock_->PendingWaits().empty());
  EXPECT_EQ(log_->Count("Health monitor stopped"), 1u);
  clock_->Advance(10min);
  EXPECT_TRUE(clock_->PendingWaits().empty());
}

TEST_F(HealthMonitorTest, OffWithoutAnInterval) {
  auto monitor = Make(0s);
  monitor->Start(base::Context::Background());
  EXPECT_FALSE(monitor->IsRunning());
  EXPECT_EQ(log_->Count("Health monitor started"), 0u);
}

TEST(HealthRuleTest, ConnectedOrReconnectingWithFewFailures) {
  struct Row {
    ConnectionState state;
    int errors;
    bool healthy;
  };
  const Row rows[] = {
      {ConnectionState::kConnected, 5, true},     {ConnectionState::kConnecting, 0, false},
      {ConnectionState::kReconnecting, 2, true},  {ConnectionState::kReconnecting, 3, false},
      {ConnectionState::kDisconnected, 0, false}, {ConnectionState::kClosed, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(ConnectionStateName(r.state) + " " + std::to_string(r.errors));
    ConnectionStats stats;
    stats.ConsecutiveErrors = r.errors;
    EXPECT_EQ(HealthMonitor::IsHealthy(r.state, stats), r.healthy);
  }
}

}  // namespace
}  // namespace corvane::websocket
