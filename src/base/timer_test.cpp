#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/context.h"
#include "support/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ThreadCount;
using corvane::testing::WaitUntil;

TEST(ThreadTimerService, OneShotsRunInDueOrderAndTicksRepeatUntilCancelled) {
  ThreadTimerService timers;
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    std::lock_guard lock(mu);
    order.push_back(n);
  };
  // Due times from one reading of the clock, far enough ahead that a test thread preempted
  // between the two calls (a loaded machine, a sanitizer) still schedules both before either is due.
  const auto start = timers.Now();
  timers.ScheduleAt(start + 400ms, [&] { record(2); });
  timers.ScheduleAt(start + 200ms, [&] { record(1); });
  timers.ScheduleAfter(700ms, [&] { record(3); });
  std::atomic<int> a{0}, b{0};
  const auto id_a = timers.SchedulePeriodic(5ms, [&] { ++a; });
  timers.SchedulePeriodic(5ms, [&] { ++b; });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return order.size() == 3 && a >= 3 && b >= 3;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  timers.Cancel(id_a);
  const int a_then = a.load(), b_then = b.load();
  ASSERT_TRUE(WaitUntil([&] { return b >= b_then + 3; }));
  EXPECT_EQ(a.load(), a_then);
  timers.Cancel(12345);  // unknown: ignored
}

TEST(ThreadTimerService, CancelWaitsForARunningCallback) {
  ThreadTimerService timers;
  std::promise<void> entered, release;
  auto release_future = release.get_future().share();
  std::atomic<bool> first{true};
  std::atomic<bool> finished{false};
  const auto id = timers.SchedulePeriodic(1ms, [&] {
    if (first.exchange(false)) {
      entered.set_value();
      release_future.wait();
      finished = true;
    }
  });
  entered.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] {
    timers.Cancel(id);
    return finished.load();
  });
  EXPECT_EQ(cancelled.wait_for(30ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cancelled.get());  // returned only after the callback finished
}

TEST(ThreadTimerService, ACallbackMayCancelItselfAndAThrowingOneStopsNothing) {
  ThreadTimerService timers;
  std::atomic<int> self_runs{0}, other{0};
  std::atomic<TimerService::ID> self_id{0};
  std::atomic<bool> finished_after_cancel{false};
  timers.SchedulePeriodic(1ms, [] { throw std::runtime_error("tick failed"); });
  self_id = timers.SchedulePeriodic(1ms, [&] {
    ++self_runs;
    timers.Cancel(self_id.load());
    finished_after_cancel = true;
  });
  timers.SchedulePeriodic(1ms, [&] { ++other; });
  ASSERT_TRUE(WaitUntil([&] { return other >= 5; }));
  EXPECT_EQ(self_runs.load(), 1);
  EXPECT_TRUE(finished_after_cancel.load());
}

TEST(ThreadTimerService, MayBeDestroyedFromInsideItsOwnCallback) {
  auto timers = std::make_shared<ThreadTimerService>();
  std::promise<void> done;
  auto* raw = timers.get();
  raw->ScheduleAfter(1ms, [timers = std::move(timers), &done]() mutable {
    timers.reset();  // the last owner lets go on the timer's own thread
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ThreadTimerService, OneThreadForAnyNumberOfTimers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer starts a thread of its own at any time";
#endif
  // The process-wide service: contexts' deadlines and any other timers share its one thread.
  SharedTimerService()->Cancel(SharedTimerService()->ScheduleAfter(1h, [] {}));
  const std::size_t before = ThreadCount();
  std::vector<std::pair<Context, Context::CancelFunc>> scopes;
  std::vector<TimerService::ID> ids;
  for (int i = 0; i < 50; ++i) {
    scopes.push_back(Context::WithTimeout(Context::Background(), 1h));
    ids.push_back(SharedTimerService()->SchedulePeriodic(1h, [] {}));
  }
  EXPECT_EQ(ThreadCount(), before);
  for (auto id : ids) SharedTimerService()->Cancel(id);
  for (auto& [ctx, cancel] : scopes) cancel();

  // A service of its own: no timer, no thread; then one for all, joined with the service.
  {
    ThreadTimerService timers;
    EXPECT_EQ(ThreadCount(), before);
    for (int i = 0; i < 50; ++i) timers.SchedulePeriodic(1h, [] {});
    EXPECT_EQ(ThreadCount(), before + 1);
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(ManualTimerService, FiresExactlyAtDueTimesInOrder) {
  auto clock = std::make_shared<ManualClock>();
  ManualTimerService timers(clock);
  const auto start = clock->MonotonicNow();
  std::vector<std::pair<char, TimerService::Duration>> fired;
  auto at = [&](char name) { return [&, name] { fired.emplace_back(name, clock->MonotonicNow() - start); }; };
  timers.SchedulePeriodic(3s, at('p'));
  timers.ScheduleAfter(6s, at('a'));  // due with the second tick, scheduled after it: runs after it
  const auto b = timers.ScheduleAfter(7s, at('b'));
  timers.ScheduleAt(start + 10s, at('c'));
  timers.Cancel(b);
  EXPECT_EQ(timers.PendingDelays(), (std::vector<TimerService::Duration>{3s, 6s, 10s}));

  timers.Advance(2999ms);
  EXPECT_TRUE(fired.empty());
  timers.Advance(8s);
  using F = std::vector<std::pair<char, TimerService::Duration>>;
  EXPECT_EQ(fired, (F{{'p', 3s}, {'p', 6s}, {'a', 6s}, {'p', 9s}, {'c', 10s}}));
  EXPECT_EQ(clock->MonotonicNow() - start, 10999ms);

  // A test that moves the clock itself runs what is due with RunDue.
  fired.clear();
  clock->Advance(1001ms);
  timers.RunDue();
  EXPECT_EQ(fired, (F{{'p', 12s}}));
  EXPECT_EQ(timers.Registrations(), 1u);
}

TEST(ManualTimerService, ExplicitTicksRunEachPeriodicRegistrationOnce) {
  ManualTimerService timers;
  int a = 0, b = 0, one_shot = 0;
  TimerService::ID id_a = 0;
  id_a = timers.SchedulePeriodic(30s, [&] {
    ++a;
    timers.Cancel(id_a);  // from inside its own tick
  });
  timers.SchedulePeriodic(1h, [&] { ++b; });
  timers.ScheduleAfter(1s, [&] { ++one_shot; });
  EXPECT_EQ(timers.Registrations(), 3u);
  const auto now = timers.Now();
  timers.Tick();
  timers.Tick();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(one_shot, 0);
  EXPECT_EQ(timers.Now(), now);
  EXPECT_EQ(timers.Registrations(), 2u);
}

// Code that waits on a clock through its timers: each pending timer is a pending wait of the clock,
// and an Advance runs what it made due once the clock has moved.
TEST(ManualClockTimers, AreTheClocksWaitsAndRunWhenItMoves) {
  auto clock = std::make_shared<ManualClock>();
  auto timers = clock->Timers();
  std::vector<std::pair<int, std::chrono::nanoseconds>> runs;  // which, and how late
  const auto start = clock->MonotonicNow();
  auto record = [&](int n, std::chrono::nanoseconds due) {
    runs.emplace_back(n, clock->MonotonicNow() - start - due);
  };
  timers->ScheduleAfter(20s, [&] { record(2, 20s); });
  timers->ScheduleAfter(10s, [&] { record(1, 10s); });
  const auto dropped = timers->ScheduleAfter(15s, [&] { record(9, 15s); });
  const auto tick = timers->SchedulePeriodic(30s, [&] { record(3, 30s); });
  EXPECT_EQ(clock->WaitsStarted(), 4u);
  EXPECT_EQ(clock->PendingWaits(), (std::vector<std::chrono::nanoseconds>{10s, 15s, 20s, 30s}));
  timers->Cancel(dropped);
  EXPECT_TRUE(clock->AwaitWait(20s, 1s));

  clock->Advance(25s);  // both one-shots run, in order of due time, with the clock at 25 s
  EXPECT_EQ(runs, (std::vector<std::pair<int, std::chrono::nanoseconds>>{{1, 15s}, {2, 5s}}));
  EXPECT_EQ(clock->PendingWaits(), std::vector<std::chrono::nanoseconds>{5s});

  runs.clear();
  clock->Advance(70s);  // the tick is 65 s late: it runs once and is next due a period later
  EXPECT_EQ(runs, (std::vector<std::pair<int, std::chrono::nanoseconds>>{{3, 65s}}));
  EXPECT_EQ(clock->PendingWaits(), std::vector<std::chrono::nanoseconds>{30s});
  timers->Cancel(tick);
  EXPECT_TRUE(clock->PendingWaits().empty());
}

TEST(ManualClockTimers, CancelWaitsForARunningCallbackAndACallbackMayRearm) {
  auto clock = std::make_shared<ManualClock>();
  auto timers = clock->Timers();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  const auto id = timers->ScheduleAfter(1s, [&] {
    entered.set_value();
    released.wait();
    finished = true;
  });
  auto advance = std::async(std::launch::async, [&] { clock->Advance(1s); });
  entered.get_future().wait();
  auto cancelled = std::async(std::launch::async, [&] {
    timers->Cancel(id);
    return finished.load();
  });
  EXPECT_EQ(cancelled.wait_for(30ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cancelled.get());  // returned only after the callback finished
  advance.get();

  // A callback that arms the next one, as a loop on timers does: each Advance runs one step.
  int steps = 0;
  std::function<void()> step = [&] {
    ++steps;
    timers->ScheduleAfter(3s, step);
  };
  timers->ScheduleAfter(3s, step);
  for (int i = 1; i <= 3; ++i) {
    clock->Advance(3s);
    EXPECT_EQ(steps, i);
    EXPECT_EQ(clock->PendingWaits(), std::vector<std::chrono::nanoseconds>{3s});
  }
}

TEST(ClockTimers, TheSystemClocksAreTheSharedServiceAndCancellingNoneReturns) {
  EXPECT_EQ(SystemClock()->Timers(), SharedTimerService());
  // 0 stands for "no timer": an owner may cancel what it holds without looking first.
  SharedTimerService()->Cancel(0);
  ManualClock().Timers()->Cancel(0);
  ManualTimerService().Cancel(0);
}

}  // namespace
}  // namespace corvane::base
