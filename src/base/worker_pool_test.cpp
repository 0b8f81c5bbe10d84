#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "support/thread_limit.h"
#include "support/wait.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;
using corvane::testing::WaitUntil;

// Tasks posted one after another reuse the lingering worker; once idle, the pool keeps no thread.
TEST(WorkerPool, ReusesWorkersAndEndsThemWhenIdle) {
  WorkerPool pool("reuse", {.max_workers = 8, .max_queue = 16, .linger = 200ms});
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 100; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(pool.Post("t", [&](const Context&) {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      ran.set_value();
    }));
    ran.get_future().wait();
    ASSERT_TRUE(WaitUntil([&] { return pool.Pending() == 0; }));  // its worker is idle again
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_TRUE(pool.Join(10s));
  EXPECT_TRUE(WaitUntil([&] { return pool.Workers() == 0; }));
  EXPECT_EQ(pool.Pending(), 0u);
}

// Past the worker cap tasks queue up to the queue bound; beyond it a post is refused.
TEST(WorkerPool, HonoursTheWorkerCapAndTheQueueBound) {
  WorkerPool pool("bounded", {.max_workers = 2, .max_queue = 2, .linger = 50ms});
  std::latch release(1);
  std::atomic<int> ran{0};
  auto blocking = [&](const Context&) {
    release.wait();
    ++ran;
  };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pool.Post("t", blocking)) << i;
  EXPECT_TRUE(WaitUntil([&] { return pool.Workers() == 2u; }));
  EXPECT_EQ(pool.Pending(), 4u);
  EXPECT_FALSE(pool.Post("over", [](const Context&) { ADD_FAILURE() << "ran past the bound"; }));
  EXPECT_EQ(pool.Workers(), 2u);
  release.count_down();
  EXPECT_TRUE(pool.Join(10s));
  EXPECT_EQ(ran.load(), 4);
}

TEST(WorkerPool, AStuckTaskDoesNotHoldUpTheOthers) {
  WorkerPool pool("stuck");
  std::latch release(1);
  ASSERT_TRUE(pool.Post("stuck", [&](const Context&) { release.wait(); }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Post("quick", [&](const Context&) { ++ran; }));
  EXPECT_TRUE(WaitUntil([&] { return ran.load() == 20 && pool.Pending() == 1u; }));
  release.count_down();
  EXPECT_TRUE(pool.Join(10s));
}

TEST(WorkerPool, CancelEndsTaskScopesRefusesPostsAndAThrowingTaskIsReported) {
  std::mutex mu;
  std::vector<std::string> failures;
  SetTaskFailureHandler([&](const std::string& name, const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(name + ": " + what);
  });
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  {
    WorkerPool pool("workers", {}, parent);
    std::atomic<int> ended{0};
    ASSERT_TRUE(pool.Post("thrower", [](const Context&) { throw std::runtime_error("boom"); }));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.Post("waiter", [&](const Context& ctx) {
        ctx.Wait();
        ++ended;
      }));
    }
    EXPECT_TRUE(WaitUntil([&] { return pool.Pending() == 3u; }));
    EXPECT_FALSE(pool.Join(20ms));
    cancel_parent();  // the parent's end reaches the pool and every task
    EXPECT_TRUE(pool.Join(10s));
    EXPECT_EQ(ended.load(), 3);
    EXPECT_FALSE(pool.Post("late", [](const Context&) { ADD_FAILURE() << "ran after the pool ended"; }));
  }
  SetTaskFailureHandler(nullptr);
  EXPECT_EQ(failures, std::vector<std::string>{"thrower: boom"});
}

// An owner that waits only up to a bound: after Abandon the destructor has nothing to wait for,
// and the stuck task finishes later on what it holds itself.
TEST(WorkerPool, AbandonLetsAStuckTaskFinishByItself) {
  auto release = std::make_shared<std::latch>(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerPool pool("bounded");
    ASSERT_TRUE(pool.Post("stuck", [release, finished](const Context&) {
      release->wait();
      *finished = true;
    }));
    EXPECT_FALSE(pool.Stop(30ms));
    pool.Abandon();
    EXPECT_EQ(pool.Pending(), 0u);
    EXPECT_TRUE(pool.Join(0ms));
  }  // returns at once: the stuck worker is no longer the pool's
  EXPECT_FALSE(finished->load());
  release->count_down();
  EXPECT_TRUE(WaitUntil([&] { return finished->load(); }));
}

TEST(WorkerPool, StopFromInsideOwnTaskJoinsTheOthersAndLetsItFinish) {
  auto pool = std::make_shared<WorkerPool>("self-stopping");
  std::atomic<bool> other_ended{false};
  std::promise<bool> stopped;
  std::promise<void> done;
  ASSERT_TRUE(pool->Post("other", [&](const Context& ctx) {
    ctx.Wait();
    other_ended = true;
  }));
  std::latch go(1);
  ASSERT_TRUE(pool->Post("owner", [&, pool](const Context& ctx) mutable {
    go.wait();
    stopped.set_value(pool->Stop(10s) && ctx.Done() && other_ended);
    pool.reset();  // the pool's last owner: destroyed from inside its own task
    done.set_value();
  }));
  pool.reset();
  go.count_down();
  auto result = stopped.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// Posts from several threads meet workers that look for work before they sleep: every task runs.
TEST(WorkerPool, NoTaskIsLostAmongPostersAndWorkersLookingForWork) {
  WorkerPool pool("many-posters", {.max_workers = 4, .max_queue = 100000, .linger = 50ms});
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  std::atomic<int> ran{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(pool.Post("t", [&](const Context&) { ++ran; }));
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(pool.Join(10s));
  EXPECT_EQ(ran.load(), kPosters * kEach);
  EXPECT_EQ(pool.Pending(), 0u);
}

// Before a process exits: idle workers end at once instead of lingering, busy ones once their
// tasks and the queue are done, and each is joined, so what a worker's thread holds is gone by
// the return. A task past the bound makes it return false; the pool still takes posts.
TEST(WorkerPool, EndWorkersJoinsEveryWorkerOnceTheWorkIsDone) {
  static std::atomic<int> threads_gone{0};
  struct OnThreadExit {
    ~OnThreadExit() { ++threads_gone; }
  };
  WorkerPool pool("ending", {.max_workers = 8, .max_queue = 16, .linger = 1h, .never_destroyed = true});
  std::latch release(1);
  std::mutex mu;
  std::set<std::thread::id> threads;  // the workers that ran a task
  std::atomic<int> ran{0};
  auto mark = [&](const Context&) {
    thread_local OnThreadExit on_exit;
    (void)on_exit;
    {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }
    ++ran;
  };
  ASSERT_TRUE(pool.Post("blocking", [&](const Context& c) {
    release.wait();
    mark(c);
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Post("quick", mark));
  ASSERT_TRUE(WaitUntil([&] { return ran.load() == 5; }));
  ASSERT_GE(pool.Workers(), 2u);  // the blocked one and at least one lingering

  EXPECT_FALSE(pool.EndWorkers(50ms));  // the blocked task holds its worker
  // The lingering ones end all the same, without their hour of linger.
  EXPECT_TRUE(WaitUntil([&] { return pool.Workers() == 1u; }));

  auto ended = std::async(std::launch::async, [&] { return pool.EndWorkers(60s); });
  release.count_down();
  EXPECT_TRUE(ended.get());
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(pool.Workers(), 0u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(threads_gone.load(), static_cast<int>(threads.size()));  // joined: their threads exited
  }

  std::promise<void> later;
  ASSERT_TRUE(pool.Post("later", [&](const Context&) { later.set_value(); }));
  EXPECT_EQ(later.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(pool.EndWorkers(60s));
}

// With no thread to be had, a post, a task start and a task are refusals, never an abort (ended
// workers waiting to be joined included); once threads can be made again, work runs again.
TEST(WorkerPool, AThreadThatCannotBeMadeIsARefusedPost) {
  if (::geteuid() != 0) GTEST_SKIP() << "a thread limit needs root to become a user of its own";
  // A child of its own, not a fork of this threaded process (which ThreadSanitizer refuses).
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code names the check that failed; its locals go before the exit, so that the
  // sanitizers see every thread joined.
  auto child = [&]() -> int {
    WorkerPool pool("limited", {.max_workers = 8, .max_queue = 16, .linger = 1ms});
    std::atomic<int> ran = 0;
    if (!pool.Post("quick", [&](const Context&) { ++ran; })) return 2;
    if (!WaitUntil([&] { return ran.load() == 1 && pool.Workers() == 0; })) return 3;
    if (!corvane::testing::LimitThreads(4).empty()) return 4;
    corvane::testing::HeldThreads held;
    if (!held.AllTaken()) return 5;
    if (pool.Post("refused", [&](const Context&) { ++ran; })) return 6;
    TaskGroup group("limited");
    if (group.Start("refused", [&](const Context&) { ++ran; })) return 7;
    Task task("refused", [&](std::stop_token) { ++ran; });
    if (task.Joinable()) return 8;
    held.Release();
    if (!WaitUntil([&] { return pool.Post("again", [&](const Context&) { ++ran; }); })) return 9;
    if (!WaitUntil([&] { return ran.load() == 2; })) return 10;
    if (!pool.Stop(30s)) return 11;
    return 0;
  };
  EXPECT_EXIT(_exit(child()), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace corvane::base
