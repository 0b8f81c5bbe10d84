#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "support/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CancelEndsEveryTaskScopeAndTasksMayStartTasks) {
  std::mutex mu;
  std::vector<std::string> failures;
  SetTaskFailureHandler([&](const std::string& name, const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(name + ": " + what);
  });
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  std::atomic<int> ended{0};
  {
    TaskGroup group("workers", parent);
    auto wait_for_cancel = [&](const Context& ctx) {
      ctx.Wait();
      ++ended;
    };
    ASSERT_TRUE(group.Start("a", wait_for_cancel));
    ASSERT_TRUE(group.Start("spawner", [&](const Context&) { group.Start("b", wait_for_cancel); }));
    ASSERT_TRUE(group.Start("thrower", [](const Context&) { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(corvane::testing::WaitUntil([&] { return group.Running() == 2; }));  // a and b
    EXPECT_FALSE(group.Join(20ms));                                                  // nothing cancelled yet
    cancel_parent();  // the parent's end reaches the group and every task
    EXPECT_TRUE(group.Join(10s));
    EXPECT_EQ(ended.load(), 2);
    EXPECT_FALSE(group.Start("late", [](const Context&) { ADD_FAILURE() << "ran after the group ended"; }));
  }
  SetTaskFailureHandler(nullptr);
  EXPECT_EQ(failures, std::vector<std::string>{"thrower: boom"});
}

TEST(TaskGroup, StopIsBoundedAndTheDestructorJoins) {
  std::latch release(1);
  std::atomic<bool> finished{false};
  {
    TaskGroup group("stubborn");
    group.Start("ignores-cancel", [&](const Context&) {
      release.wait();
      finished = true;
    });
    EXPECT_FALSE(group.Stop(30ms));  // the task does not look at its scope
    EXPECT_TRUE(group.Scope().Done());
    EXPECT_EQ(group.Running(), 1u);
    release.count_down();
  }  // the destructor waits for it
  EXPECT_TRUE(finished.load());
}

// An owner that waits only up to a bound: after Abandon the destructor has nothing to wait for,
// and the stuck task finishes later on what it holds itself.
TEST(TaskGroup, AbandonLetsAStuckTaskFinishByItself) {
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    TaskGroup group("bounded");
    ASSERT_TRUE(group.Start("quick", [](const Context&) {}));
    ASSERT_TRUE(group.Start("stuck", [release, finished](const Context&) {
      release->wait();
      *finished = true;
    }));
    EXPECT_FALSE(group.Stop(30ms));
    group.Abandon();
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_TRUE(group.Join(0ms));
    EXPECT_FALSE(group.Start("late", [](const Context&) { ADD_FAILURE() << "ran after Abandon"; }));
  }  // returns at once: the stuck task is no longer the group's
  EXPECT_FALSE(finished->load());
  release->count_down();
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return finished->load(); }));
}

TEST(TaskGroup, StopFromInsideOwnTaskJoinsTheOthersAndLetsItFinish) {
  auto group = std::make_shared<TaskGroup>("self-stopping");
  std::atomic<bool> other_ended{false};
  std::promise<bool> stopped;
  std::promise<void> done;
  group->Start("other", [&](const Context& ctx) {
    ctx.Wait();
    other_ended = true;
  });
  std::latch go(1);
  group->Start("owner", [&, group](const Context& ctx) mutable {
    go.wait();
    stopped.set_value(group->Stop(10s) && ctx.Done() && other_ended);
    group.reset();  // the group's last owner: destroyed from inside its own task
    done.set_value();
  });
  group.reset();
  go.count_down();
  auto result = stopped.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::base
