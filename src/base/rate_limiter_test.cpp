#include "base/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

TEST(RateLimiterTest, OnePerIntervalWithTheCountHeldBack) {
  Time now{};
  RateLimiter limiter(1s, [&] { return now; });
  EXPECT_EQ(limiter.Allow(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.Allow(), std::nullopt);
  now += 999ms;
  EXPECT_EQ(limiter.Allow(), std::nullopt);
  now += 1ms;
  EXPECT_EQ(limiter.Allow(), 6u);  // the interval runs from the last event let through
  now += 10s;
  EXPECT_EQ(limiter.Allow(), 0u);
}

TEST(RateLimiterTest, ConcurrentCallersLoseNoCount) {
  std::atomic<int> now_s{0};
  RateLimiter limiter(1s, [&] { return Time(std::chrono::seconds(now_s.load())); });
  ASSERT_EQ(limiter.Allow(), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) EXPECT_EQ(limiter.Allow(), std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  now_s = 1;
  EXPECT_EQ(limiter.Allow(), 4000u);
}

}  // namespace
}  // namespace corvane::base
