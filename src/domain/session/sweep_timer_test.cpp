#include "domain/session/sweep_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

namespace corvane::session {
namespace {

std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 2500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

TEST(ThreadSweepTimer, TicksEachRegistrationUntilCancelled) {
  ThreadSweepTimer timer(std::chrono::milliseconds(5));
  std::atomic<int> a{0}, b{0};
  auto id_a = timer.Schedule([&] { ++a; });
  timer.Schedule([&] { ++b; });
  ASSERT_TRUE(WaitUntil([&] { return a >= 3 && b >= 3; }));
  timer.Cancel(id_a);
  const int after_cancel = a.load();
  const int b_then = b.load();
  ASSERT_TRUE(WaitUntil([&] { return b >= b_then + 3; }));
  EXPECT_EQ(a.load(), after_cancel);
  timer.Cancel(12345);  // unknown: ignored
}

TEST(ThreadSweepTimer, OneThreadForAnyNumberOfRegistrations) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts a thread of its own at any time";
#endif
  const std::size_t before = ThreadCount();
  {
    ThreadSweepTimer timer(std::chrono::hours(1));
    EXPECT_EQ(ThreadCount(), before);  // no registration, no thread
    std::vector<SweepTimer::ID> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(timer.Schedule([] {}));
    EXPECT_EQ(ThreadCount(), before + 1);
    for (auto id : ids) timer.Cancel(id);
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(ThreadSweepTimer, CancelWaitsForARunningTick) {
  ThreadSweepTimer timer(std::chrono::milliseconds(1));
  std::promise<void> entered;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<bool> first{true};
  auto id = timer.Schedule([&] {
    if (first.exchange(false)) {
      entered.set_value();
      release_future.wait();
    }
  });
  entered.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] { timer.Cancel(id); });
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  release.set_value();
  cancelled.wait();
}

TEST(ThreadSweepTimer, ATickMayCancelItselfAndAThrowingTickStopsNothing) {
  ThreadSweepTimer timer(std::chrono::milliseconds(1));
  std::atomic<int> self_runs{0}, other{0};
  std::atomic<SweepTimer::ID> self_id{0};
  timer.Schedule([] { throw std::runtime_error("tick failed"); });
  self_id = timer.Schedule([&] {
    ++self_runs;
    timer.Cancel(self_id.load());
  });
  timer.Schedule([&] { ++other; });
  ASSERT_TRUE(WaitUntil([&] { return other >= 5; }));
  EXPECT_EQ(self_runs.load(), 1);
}

TEST(ManualSweepTimer, TicksOnlyWhenTold) {
  ManualSweepTimer timer;
  int a = 0;
  SweepTimer::ID id = 0;
  id = timer.Schedule([&] {
    ++a;
    timer.Cancel(id);  // from inside its own tick
  });
  EXPECT_EQ(timer.Registrations(), 1u);
  EXPECT_EQ(a, 0);
  timer.Tick();
  timer.Tick();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(timer.Registrations(), 0u);
}

}  // namespace
}  // namespace corvane::session
