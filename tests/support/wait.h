// Waiting on a condition in tests: generous bounds, never a fixed sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace corvane::testing {

inline constexpr std::chrono::seconds kWaitBound{10};

// Polls `done` until it holds; false when `bound` passes first.
template <typename Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The threads of this process, from /proc/self/task.
std::size_t ThreadCount();

}  // namespace corvane::testing
