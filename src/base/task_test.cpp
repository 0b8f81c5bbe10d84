#include "base/task.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/serial_executor.h"
#include "base/worker_pool.h"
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

// Abandon from inside one of the owner's own tasks (TaskGroup and WorkerPool share this): the owner
// lets go of the other tasks and of the caller, may be destroyed right there, and the task it
// left finishes later by itself.
template <typename Owner, typename StartFn>
void AbandonFromInsideOwnTask(std::shared_ptr<Owner> owner, StartFn start) {
  auto release = std::make_shared<std::latch>(1);
  auto other_finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<bool> abandoned;
  ASSERT_TRUE(start(*owner, [release, other_finished](const Context&) {
    release->wait();
    *other_finished = true;
  }));
  std::latch go(1);
  ASSERT_TRUE(start(*owner, [&, owner](const Context& ctx) mutable {
    go.wait();
    owner->Abandon();
    const bool let_go = ctx.Done() && owner->Join(0ms) && !other_finished->load();
    owner.reset();  // the last owner: destroyed from inside, without waiting for the other task
    abandoned.set_value(let_go);
  }));
  owner.reset();
  go.count_down();
  auto result = abandoned.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(other_finished->load());
  release->count_down();
  EXPECT_TRUE(corvane::testing::WaitUntil([&] { return other_finished->load(); }));
}

TEST(TaskGroup, AbandonFromInsideOwnTaskLetsGoOfEveryTask) {
  AbandonFromInsideOwnTask(
      std::make_shared<TaskGroup>("abandon-inside"),
      [](TaskGroup& group, TaskGroup::Body body) { return group.Start("t", std::move(body)); });
}

TEST(WorkerPool, AbandonFromInsideOwnTaskLetsGoOfEveryTask) {
  AbandonFromInsideOwnTask(
      std::make_shared<WorkerPool>("abandon-inside"),
      [](WorkerPool& pool, WorkerPool::Body body) { return pool.Post("t", std::move(body)); });
}

// Every thread the agent starts carries the name of its owner, cut to the 15 bytes a name holds,
// so that ps and /proc show what each thread of a running agent is.
TEST(ThreadNames, EachWayOfRunningWorkNamesItsThread) {
  auto name_here = [] {
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  struct Row {
    const char* mechanism;
    std::function<void(std::function<void()>)> run;  // runs the body on a thread of its own
    std::string expect;
  };
  std::vector<Row> rows = {
      {"Task",
       [](std::function<void()> body) { Task("plain-task", [body](std::stop_token) { body(); }).Join(); },
       "plain-task"},
      {"TaskGroup",
       [](std::function<void()> body) {
         TaskGroup group("group");
         group.Start("a-rather-long-task-name", [body](const Context&) { body(); });
         group.Join();
       },
       "a-rather-long-t"},
      {"Detach",
       [](std::function<void()> body) {
         auto done = std::make_shared<std::promise<void>>();
         auto ended = done->get_future();
         Detach("detached", [body, done] {
           body();
           done->set_value();
         });
         ended.wait();
       },
       "detached"},
      {"SerialExecutor",
       [](std::function<void()> body) {
         SerialExecutor executor("serial-name");
         ASSERT_TRUE(executor.Post(body));
         executor.Join();
       },
       "serial-name"},
      {"WorkerPool",
       [](std::function<void()> body) {
         WorkerPool pool("pool-name");
         ASSERT_TRUE(pool.Post("item", [body](const Context&) { body(); }));
         pool.Join();
       },
       "pool-name"},
  };
  for (const auto& row : rows) {
    std::mutex mu;
    std::string seen;
    row.run([&] {
      std::lock_guard lock(mu);
      seen = name_here();
    });
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, row.expect) << row.mechanism;
  }
}

}  // namespace
}  // namespace corvane::base
