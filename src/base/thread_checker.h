// Checks that a piece of code runs on the one thread its comment names ("I/O thread only"). The
// first check records the calling thread; later checks from another thread end the process with a
// message in debug builds (NDEBUG unset) and cost nothing otherwise.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace corvane::base {

class ThreadChecker {
 public:
  // `what` names the code checked, for the message; it must outlive the checker.
  explicit ThreadChecker(const char* what) : what_(what) {}

  void Check() const {
#ifndef NDEBUG
    std::thread::id expected{};
    const std::thread::id self = std::this_thread::get_id();
    if (thread_.compare_exchange_strong(expected, self, std::memory_order_relaxed) || expected == self)
      return;
    std::fprintf(stderr, "%s ran on a thread other than its own\n", what_);
    std::abort();
#endif
  }

 private:
  [[maybe_unused]] const char* what_;
  [[maybe_unused]] mutable std::atomic<std::thread::id> thread_{};
};

}  // namespace corvane::base
