#include "base/serial_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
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

}  // namespace
}  // namespace corvane::base
