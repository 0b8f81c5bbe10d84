// The gate before every connection attempt and the delay after every failure.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "infrastructure/circuitbreaker/circuit_breaker.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/websocket/classification.h"
#include "infrastructure/websocket/clock.h"
#include "infrastructure/websocket/config.h"

namespace corvane::websocket {

// Not thread-safe: used only by the link's connection loop. The circuit breaker belongs to the
// link service, which outlives its reconnector; it guards itself.
class Reconnector {
 public:
  static constexpr std::chrono::seconds kMinRetryInterval{3};

  Reconnector(ServiceConfig config, logging::Logger logger, circuitbreaker::CircuitBreaker& breaker,
              ErrorCategorizer categorizer, std::shared_ptr<Clock> clock = SystemClock());

  // The gate's answer: an attempt may start, or why not.
  enum class Gate { kAllowed, kBreakerOpen, kMaxRetries, kTooSoon };

  // kBreakerOpen while the breaker is open, kMaxRetries once the failures in a row reach
  // MaxConsecutiveErrors (both logged); otherwise kAllowed for the first attempt and when at least
  // 3 s have passed since the last attempt began, else kTooSoon (not logged).
  Gate CheckAttempt();
  bool ShouldAttemptConnection() { return CheckAttempt() == Gate::kAllowed; }
  // How long until 3 s have passed since the last attempt began; zero once they have.
  std::chrono::nanoseconds MinIntervalRemaining() const;
  void RecordConnectionAttempt();
  // Clears the failure count, returns the retry period to InitialRetryPeriod, closes the breaker.
  void RecordSuccess(std::chrono::nanoseconds connect_time);
  // The classification and the delay before the next attempt: the category's RetryAfter when it
  // names one, else the current period times BackoffMultiplier, capped at MaxRetryPeriod. The
  // current period takes the delay.
  std::pair<WebSocketError, std::chrono::nanoseconds> RecordFailure(const base::Error& err);

  void Reset();
  std::chrono::nanoseconds GetRetryPeriod() const { return current_retry_period_; }
  int GetConsecutiveFailures() const { return consecutive_failures_; }
  bool HasReachedMaxRetries() const { return consecutive_failures_ >= config_.MaxConsecutiveErrors; }

 private:
  std::chrono::nanoseconds calculateNextRetry(const WebSocketError& err) const;

  const ServiceConfig config_;
  const logging::Logger logger_;
  circuitbreaker::CircuitBreaker& breaker_;
  const ErrorCategorizer categorizer_;
  const std::shared_ptr<Clock> clock_;
  std::chrono::nanoseconds current_retry_period_;
  int consecutive_failures_ = 0;
  std::optional<Clock::Monotonic> last_connection_attempt_;
};

}  // namespace corvane::websocket
