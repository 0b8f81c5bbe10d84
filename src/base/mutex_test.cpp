#include "base/mutex.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread_checker.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

struct Flag {
  Mutex mu;
  CondVar changed;
  bool set CORVANE_GUARDED_BY(mu) = false;
};

// A wait lets go of the lock while it sleeps, and holds it again when it returns, either way.
TEST(CondVarTest, AWaitReleasesTheLockWhileItSleepsAndHoldsItOnReturn) {
  Flag flag;
  std::thread setter([&] {
    MutexLock lock(flag.mu);  // taken while the waiter sleeps
    flag.set = true;
    flag.changed.notify_all();
  });
  {
    MutexLock lock(flag.mu);
    flag.changed.wait(lock, [&]() CORVANE_REQUIRES(flag.mu) { return flag.set; });
    EXPECT_TRUE(flag.set);
    std::thread other([&] { EXPECT_FALSE(flag.mu.try_lock()); });
    other.join();
  }
  setter.join();

  MutexLock lock(flag.mu);
  flag.set = false;
  EXPECT_FALSE(flag.changed.wait_for(lock, 1ms, [&]() CORVANE_REQUIRES(flag.mu) { return flag.set; }));
  std::thread other([&] { EXPECT_FALSE(flag.mu.try_lock()); });
  other.join();
}

#ifndef NDEBUG
TEST(ThreadCheckerDeathTest, ASecondThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadChecker checker("the reader");
        checker.Check();
        checker.Check();  // the same thread again passes
        std::thread([&] { checker.Check(); }).join();
      },
      "the reader ran on a thread other than its own");
}
#endif

}  // namespace
}  // namespace corvane::base
