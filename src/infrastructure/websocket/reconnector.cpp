#include "infrastructure/websocket/reconnector.h"

#include <cstdint>

namespace corvane::websocket {

Reconnector::Reconnector(ServiceConfig config, logging::Logger logger,
                         circuitbreaker::CircuitBreaker& breaker, ErrorCategorizer categorizer,
                         std::shared_ptr<Clock> clock)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      breaker_(breaker),
      categorizer_(std::move(categorizer)),
      clock_(clock ? std::move(clock) : SystemClock()),
      current_retry_period_(config_.InitialRetryPeriod) {}

Reconnector::Gate Reconnector::CheckAttempt() {
  if (!breaker_.CanAttempt()) {
    logger_.Warn("Circuit breaker is open, skipping connection attempt");
    return Gate::kBreakerOpen;
  }
  if (consecutive_failures_ >= config_.MaxConsecutiveErrors) {
    logger_.Errorf("Maximum consecutive errors ({}) reached", config_.MaxConsecutiveErrors);
    return Gate::kMaxRetries;
  }
  return MinIntervalRemaining() > std::chrono::nanoseconds::zero() ? Gate::kTooSoon : Gate::kAllowed;
}

std::chrono::nanoseconds Reconnector::MinIntervalRemaining() const {
  if (!last_connection_attempt_) return std::chrono::nanoseconds::zero();
  auto passed = clock_->MonotonicNow() - *last_connection_attempt_;
  if (passed >= kMinRetryInterval) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(kMinRetryInterval - passed);
}

void Reconnector::RecordConnectionAttempt() { last_connection_attempt_ = clock_->MonotonicNow(); }

void Reconnector::RecordSuccess(std::chrono::nanoseconds) {
  consecutive_failures_ = 0;
  current_retry_period_ = config_.InitialRetryPeriod;
  breaker_.RecordSuccess();
}

std::pair<WebSocketError, std::chrono::nanoseconds> Reconnector::RecordFailure(const base::Error& err) {
  WebSocketError classified = categorizer_.CategorizeError(err);
  ++consecutive_failures_;
  breaker_.RecordFailure();
  auto delay = calculateNextRetry(classified);
  current_retry_period_ = delay;
  return {std::move(classified), delay};
}

std::chrono::nanoseconds Reconnector::calculateNextRetry(const WebSocketError& err) const {
  if (err.RetryAfter > std::chrono::nanoseconds::zero()) return err.RetryAfter;
  // In floating point, capped before converting back so that a huge period cannot overflow.
  double next = static_cast<double>(current_retry_period_.count()) * config_.BackoffMultiplier;
  if (!(next <= static_cast<double>(config_.MaxRetryPeriod.count()))) return config_.MaxRetryPeriod;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(next));
}

void Reconnector::Reset() {
  consecutive_failures_ = 0;
  current_retry_period_ = config_.InitialRetryPeriod;
  last_connection_attempt_.reset();
  breaker_.Reset();
}

}  // namespace corvane::websocket
