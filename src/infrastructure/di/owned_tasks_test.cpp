#include "infrastructure/di/owned_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace corvane::di {
namespace {

using namespace std::chrono_literals;

TEST(OwnedTasksTest, StopEndsTheScopeAndJoins) {
  OwnedTasks tasks;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Start("waiter", [ended](const base::Context& ctx) {
      ctx.Wait();
      ++*ended;
    }));
  }
  EXPECT_EQ(tasks.Running(), 3u);
  EXPECT_FALSE(tasks.Join(10ms));
  EXPECT_TRUE(tasks.Stop(30s));
  EXPECT_EQ(ended->load(), 3);
  EXPECT_EQ(tasks.Running(), 0u);
  EXPECT_FALSE(tasks.Start("late", [](const base::Context&) {}));
}

// A task that ignores its scope holds up neither Stop nor the destructor beyond their bounds; it
// finishes on its own afterwards.
TEST(OwnedTasksTest, BoundedStopLeavesAStuckTaskToFinish) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    OwnedTasks tasks(base::Context::Background(), 20ms);
    ASSERT_TRUE(tasks.Start("stuck", [release, finished](const base::Context&) {
      while (!*release) std::this_thread::sleep_for(1ms);
      *finished = true;
    }));
    EXPECT_FALSE(tasks.Stop(20ms));
  }
  *release = true;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!*finished && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*finished);
}

// From inside: a task may start another, throw, and stop its own group without waiting on itself.
TEST(OwnedTasksTest, TasksStartStopAndThrowFromInside) {
  auto tasks = std::make_shared<OwnedTasks>();
  auto child_ran = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<OwnedTasks> weak = tasks;
  ASSERT_TRUE(tasks->Start("thrower", [](const base::Context&) { throw std::runtime_error("contained"); }));
  ASSERT_TRUE(tasks->Start("parent", [weak, child_ran, stopped](const base::Context&) {
    auto group = weak.lock();
    ASSERT_TRUE(group);
    ASSERT_TRUE(group->Start("child", [child_ran](const base::Context&) { *child_ran = true; }));
    *stopped = group->Stop(30s);
  }));
  EXPECT_TRUE(tasks->Join(30s));
  EXPECT_TRUE(*child_ran);
  EXPECT_TRUE(*stopped);
}

}  // namespace
}  // namespace corvane::di
