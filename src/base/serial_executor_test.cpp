#include "base/serial_executor.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <vector>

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

}  // namespace
}  // namespace corvane::base
