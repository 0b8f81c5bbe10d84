// Gate for a repeated operation: after `threshold` consecutive failures it refuses attempts until
// a quiet time has passed since the last failure, then admits attempts again until the next
// success (closes) or failure (re-opens).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/mutex.h"

namespace corvane::circuitbreaker {

// Thread-safe: any thread may call any operation.
class CircuitBreaker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::int32_t kClosed = 0;
  static constexpr std::int32_t kOpen = 1;
  static constexpr std::int32_t kHalfOpen = 2;

  // Closed, with no failures. `clock` defaults to the steady clock; tests inject their own.
  CircuitBreaker(std::int32_t threshold, std::chrono::nanoseconds timeout, Clock clock = {});

  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Closed and half-open admit every attempt. Open admits none until strictly more than the
  // timeout has passed since the last failure; the first caller after that moves the breaker to
  // half-open, and concurrent callers may all be let through.
  bool CanAttempt();

  // Clears the failure count and closes the breaker.
  void RecordSuccess();

  // Counts a failure and stamps its time; at or above the threshold the breaker opens (again),
  // which also restarts the quiet time when it was already open.
  void RecordFailure();

  // Same as RecordSuccess.
  void Reset();

  // "closed", "open", "half-open" (or "unknown").
  std::string GetState() const;
  std::int32_t GetFailureCount() const;

 private:
  std::atomic<std::int32_t> failures_{0};
  std::chrono::steady_clock::time_point last_failure_ CORVANE_GUARDED_BY(mu_){};
  std::atomic<std::int32_t> state_{kClosed};
  mutable base::SharedMutex mu_;
  const std::int32_t threshold_;
  const std::chrono::nanoseconds timeout_;
  const Clock clock_;
};

// The text of a state number.
std::string StateName(std::int32_t state);

std::shared_ptr<CircuitBreaker> NewCircuitBreaker(std::int32_t threshold, std::chrono::nanoseconds timeout,
                                                  CircuitBreaker::Clock clock = {});

}  // namespace corvane::circuitbreaker
