#include "infrastructure/circuitbreaker/circuit_breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvane::circuitbreaker {
namespace {

using namespace std::chrono_literals;

// A manual steady clock, safe to read from many threads.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  CircuitBreaker::Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

class CircuitBreakerTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  std::shared_ptr<CircuitBreaker> breaker_ = NewCircuitBreaker(3, 5min, clock_.AsClock());

  void Fail(int n) {
    for (int i = 0; i < n; ++i) breaker_->RecordFailure();
  }
};

TEST_F(CircuitBreakerTest, StartsClosed) {
  EXPECT_EQ(breaker_->GetState(), "closed");
  EXPECT_EQ(breaker_->GetFailureCount(), 0);
  EXPECT_TRUE(breaker_->CanAttempt());
}

TEST_F(CircuitBreakerTest, OpensAtThresholdAndWaitsStrictlyBeyondTimeout) {
  Fail(2);
  EXPECT_EQ(breaker_->GetState(), "closed");
  EXPECT_TRUE(breaker_->CanAttempt());

  clock_.Advance(1min);  // the quiet time counts from the last failure, not the first
  Fail(1);
  EXPECT_EQ(breaker_->GetState(), "open");
  EXPECT_EQ(breaker_->GetFailureCount(), 3);
  EXPECT_FALSE(breaker_->CanAttempt());

  clock_.Advance(5min);  // exactly the timeout: still refused
  EXPECT_FALSE(breaker_->CanAttempt());
  EXPECT_EQ(breaker_->GetState(), "open");

  clock_.Advance(1ns);
  EXPECT_TRUE(breaker_->CanAttempt());
  EXPECT_EQ(breaker_->GetState(), "half-open");
  // Half-open admits every attempt, not just one.
  EXPECT_TRUE(breaker_->CanAttempt());
  EXPECT_TRUE(breaker_->CanAttempt());
  EXPECT_EQ(breaker_->GetFailureCount(), 3);
}

TEST_F(CircuitBreakerTest, FailureInHalfOpenReopensAtOnce) {
  Fail(3);
  clock_.Advance(5min + 1ns);
  ASSERT_TRUE(breaker_->CanAttempt());
  ASSERT_EQ(breaker_->GetState(), "half-open");

  Fail(1);
  EXPECT_EQ(breaker_->GetState(), "open");
  EXPECT_EQ(breaker_->GetFailureCount(), 4);
  EXPECT_FALSE(breaker_->CanAttempt());
  clock_.Advance(5min);
  EXPECT_FALSE(breaker_->CanAttempt());
  clock_.Advance(1ns);
  EXPECT_TRUE(breaker_->CanAttempt());
}

TEST_F(CircuitBreakerTest, FailureWhileOpenRestartsQuietTime) {
  Fail(3);
  clock_.Advance(4min);
  Fail(1);
  EXPECT_EQ(breaker_->GetState(), "open");
  clock_.Advance(2min);  // 6 minutes after the third failure, 2 after the fourth
  EXPECT_FALSE(breaker_->CanAttempt());
  clock_.Advance(3min + 1ns);
  EXPECT_TRUE(breaker_->CanAttempt());
}

TEST_F(CircuitBreakerTest, SuccessAndResetCloseFromEveryState) {
  struct Case {
    const char* name;
    int failures;
    bool to_half_open;
    bool use_reset;
  };
  const Case cases[] = {
      {"closed with failures, success", 2, false, false},
      {"open, success", 3, false, false},
      {"half-open, success", 3, true, false},
      {"closed with failures, reset", 2, false, true},
      {"open, reset", 5, false, true},
      {"half-open, reset", 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto breaker = NewCircuitBreaker(3, 5min, clock.AsClock());
    for (int i = 0; i < c.failures; ++i) breaker->RecordFailure();
    if (c.to_half_open) {
      clock.Advance(5min + 1ns);
      ASSERT_TRUE(breaker->CanAttempt());
      ASSERT_EQ(breaker->GetState(), "half-open");
    }
    if (c.use_reset) {
      breaker->Reset();
    } else {
      breaker->RecordSuccess();
    }
    EXPECT_EQ(breaker->GetState(), "closed");
    EXPECT_EQ(breaker->GetFailureCount(), 0);
    EXPECT_TRUE(breaker->CanAttempt());
    // The count starts over: it takes the full threshold again to open.
    breaker->RecordFailure();
    breaker->RecordFailure();
    EXPECT_EQ(breaker->GetState(), "closed");
    breaker->RecordFailure();
    EXPECT_EQ(breaker->GetState(), "open");
  }
}

TEST(CircuitBreakerStateName, Names) {
  EXPECT_EQ(StateName(0), "closed");
  EXPECT_EQ(StateName(1), "open");
  EXPECT_EQ(StateName(2), "half-open");
  EXPECT_EQ(StateName(3), "unknown");
  EXPECT_EQ(StateName(-1), "unknown");
}

TEST(CircuitBreakerDefaultClock, UsesSteadyClock) {
  auto breaker = NewCircuitBreaker(1, 0ns);
  breaker->RecordFailure();
  EXPECT_EQ(breaker->GetState(), "open");
  // With a zero timeout any later instant is beyond it.
  while (!breaker->CanAttempt()) {
    std::this_thread::yield();
  }
  EXPECT_EQ(breaker->GetState(), "half-open");
}

// Many threads recording and asking at once: the count stays exact and the state consistent.
TEST(CircuitBreakerConcurrency, ManyThreadsRecording) {
  FakeClock clock;
  constexpr int kThreads = 8;
  constexpr int kFailuresPerThread = 500;
  auto breaker = NewCircuitBreaker(kThreads * kFailuresPerThread, 5min, clock.AsClock());
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kFailuresPerThread; ++i) {
        breaker->RecordFailure();
        (void)breaker->CanAttempt();
        (void)breaker->GetState();
        clock.Advance(1ns);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(breaker->GetFailureCount(), kThreads * kFailuresPerThread);
  EXPECT_EQ(breaker->GetState(), "open");

  // Concurrent transitions out of open: every caller past the timeout is let through.
  clock.Advance(5min + 1ns);
  std::atomic<int> admitted{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (breaker->CanAttempt()) ++admitted;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), kThreads * 100);
  EXPECT_EQ(breaker->GetState(), "half-open");

  // Mixed successes and failures: after the last success at most 800 failures follow, far below
  // the threshold, so the breaker ends closed with a count below it.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 2 == 0) {
          breaker->RecordSuccess();
        } else {
          breaker->RecordFailure();
        }
        (void)breaker->CanAttempt();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(breaker->GetState(), "closed");
  EXPECT_LE(breaker->GetFailureCount(), kThreads * 100);
  breaker->Reset();
  EXPECT_EQ(breaker->GetState(), "closed");
  EXPECT_EQ(breaker->GetFailureCount(), 0);
}

}  // namespace
}  // namespace corvane::circuitbreaker
