#include "base/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace corvane::base {
namespace {

TEST(SerialExecutor, RunsTasksInOrderAndSurvivesAThrowingOne) {
  std::vector<int> seen;
  std::promise<void> done;
  {
    SerialExecutor ex("test-executor");
    for (int i = 0; i < 100; ++i) {
      ex.Post([&seen, i] {
        if (i == 50) throw std::runtime_error("boom");
        seen.push_back(i);
      });
    }
    ex.Post([&] { done.set_value(); });
    done.get_future().wait();
    ex.Shutdown();
    EXPECT_FALSE(ex.Post([] {}));
  }
  ASSERT_EQ(seen.size(), 99u);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(SerialExecutor, DestructionRunsWhatWasQueuedAndLeavesNothingRunning) {
  std::vector<int> seen;  // read after the destructor without a lock: nothing runs any more
  {
    SerialExecutor ex("drain");
    for (int i = 0; i < 50; ++i) ex.Post([&seen, i] { seen.push_back(i); });
  }
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.back(), 49);
}

TEST(SerialExecutor, CanBeDestroyedFromItsOwnTask) {
  auto ex = std::make_shared<SerialExecutor>("self-destroy");
  std::promise<void> done;
  auto* raw = ex.get();
  raw->Post([ex = std::move(ex), &done]() mutable {
    ex.reset();  // the last owner lets go on the executor's own thread
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The thread exists only while tasks are pending: none before the first, none once the linger
// after the last has passed, and the order holds across each new start.
TEST(SerialExecutor, KeepsAThreadOnlyWhileTasksArePending) {
  using corvane::testing::ThreadCount;
  using corvane::testing::WaitUntil;
  // A first thread lets a sanitizer runtime start its own background thread before the count.
  std::thread([] {}).join();
  const std::size_t idle = ThreadCount();
  SerialExecutor ex("on-demand");
  EXPECT_EQ(ThreadCount(), idle);
  std::mutex mu;
  std::vector<int> seen;
  bool on_executor = true;
  auto seen_count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i, ++next) {
      ASSERT_TRUE(ex.Post([&, n = next] {
        std::lock_guard lock(mu);
        seen.push_back(n);
        on_executor = on_executor && ex.OnExecutorThread();
      }));
    }
    ASSERT_TRUE(WaitUntil([&] { return seen_count() == static_cast<std::size_t>(next); }));
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; })) << "round " << round;
  }
  ex.Join();
  EXPECT_FALSE(ex.OnExecutorThread());
  EXPECT_TRUE(on_executor);
  ASSERT_EQ(seen.size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// A task may join its own executor, as a listener closing its link does: Join returns at once
// there, and the tasks queued behind it still run.
TEST(SerialExecutor, JoinFromItsOwnTaskReturnsAndTheQueueStillRuns) {
  std::latch queued(1);
  std::atomic<bool> joined{false};
  std::atomic<bool> after{false};
  {
    SerialExecutor ex("self-join");
    ASSERT_TRUE(ex.Post([&] {
      queued.wait();
      ex.Join();
      joined = true;
    }));
    ASSERT_TRUE(ex.Post([&] { after = joined.load(); }));
    queued.count_down();
  }  // the destructor waits for both
  EXPECT_TRUE(joined.load());
  EXPECT_TRUE(after.load());
}

// Executors share the pool's workers: a blocked one holds up neither another executor nor its own
// order, and each knows only its own tasks as its own.
TEST(SerialExecutor, ABlockedExecutorHoldsUpNoOther) {
  using corvane::testing::WaitUntil;
  std::latch release(1);
  std::atomic<bool> blocked_ran_after{false};
  std::atomic<int> other_ran{0};
  std::atomic<bool> own_only{true};
  SerialExecutor blocked("blocked");
  SerialExecutor other("other");
  ASSERT_TRUE(blocked.Post([&] { release.wait(); }));
  ASSERT_TRUE(blocked.Post([&] { blocked_ran_after = true; }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(other.Post([&] {
      own_only = own_only && other.OnExecutorThread() && !blocked.OnExecutorThread();
      ++other_ran;
    }));
  }
  EXPECT_TRUE(WaitUntil([&] { return other_ran.load() == 10; }));
  EXPECT_FALSE(blocked_ran_after.load());  // behind the blocked task, in order
  release.count_down();
  blocked.Join();
  other.Join();
  EXPECT_TRUE(blocked_ran_after.load());
  EXPECT_TRUE(own_only.load());
}

// Executors that take turns run on a few shared workers, not a thread each, and leave no
// thread once idle.
TEST(SerialExecutor, ExecutorsTakingTurnsShareWorkersAndLeaveNoThread) {
  using corvane::testing::ThreadCount;
  using corvane::testing::WaitUntil;
  std::thread([] {}).join();  // lets a sanitizer runtime start its own thread before the count
  const std::size_t idle = ThreadCount();
  constexpr std::size_t kExecutors = 16;
  std::vector<std::unique_ptr<SerialExecutor>> executors;
  for (std::size_t i = 0; i < kExecutors; ++i) executors.push_back(std::make_unique<SerialExecutor>("turns"));
  std::set<std::thread::id> threads;  // written by one task at a time: each is awaited
  for (int round = 0; round < 20; ++round) {
    for (auto& executor : executors) {
      std::promise<void> ran;
      ASSERT_TRUE(executor->Post([&] {
        threads.insert(std::this_thread::get_id());
        ran.set_value();
      }));
      ran.get_future().wait();
    }
  }
  EXPECT_LT(threads.size(), kExecutors);
  executors.clear();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= idle; }));
}

}  // namespace
}  // namespace corvane::base
