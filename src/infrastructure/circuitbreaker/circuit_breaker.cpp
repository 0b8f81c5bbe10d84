#include "infrastructure/circuitbreaker/circuit_breaker.h"

#include <limits>
#include <utility>

namespace corvane::circuitbreaker {

CircuitBreaker::CircuitBreaker(std::int32_t threshold, std::chrono::nanoseconds timeout, Clock clock)
    : threshold_(threshold),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool CircuitBreaker::CanAttempt() {
  base::ReaderLock lock(mu_);
  switch (state_.load()) {
    case kClosed:
    case kHalfOpen:
      return true;
    case kOpen:
      if (clock_() - last_failure_ > timeout_) {
        state_.store(kHalfOpen);
        return true;
      }
      return false;
    default:
      return false;
  }
}

void CircuitBreaker::RecordSuccess() {
  base::WriterLock lock(mu_);
  failures_.store(0);
  state_.store(kClosed);
}

void CircuitBreaker::RecordFailure() {
  base::WriterLock lock(mu_);
  // Saturate rather than wrap: a wrapped (negative) count would close an open breaker.
  std::int32_t count = failures_.load();
  if (count < std::numeric_limits<std::int32_t>::max()) {
    ++count;
  }
  failures_.store(count);
  last_failure_ = clock_();
  if (count >= threshold_) {
    state_.store(kOpen);
  }
}

void CircuitBreaker::Reset() { RecordSuccess(); }

std::string CircuitBreaker::GetState() const { return StateName(state_.load()); }

std::int32_t CircuitBreaker::GetFailureCount() const { return failures_.load(); }

std::string StateName(std::int32_t state) {
  switch (state) {
    case CircuitBreaker::kClosed:
      return "closed";
    case CircuitBreaker::kOpen:
      return "open";
    case CircuitBreaker::kHalfOpen:
      return "half-open";
    default:
      return "unknown";
  }
}

std::shared_ptr<CircuitBreaker> NewCircuitBreaker(std::int32_t threshold, std::chrono::nanoseconds timeout,
                                                  CircuitBreaker::Clock clock) {
  return std::make_shared<CircuitBreaker>(threshold, timeout, std::move(clock));
}

}  // namespace corvane::circuitbreaker
