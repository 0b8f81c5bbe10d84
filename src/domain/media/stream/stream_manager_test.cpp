#include "domain/media/stream/stream_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "domain/media/stream/test_support.h"

namespace corvane::media::stream {
namespace {

TEST(StreamManager, AddKeepsTheFirstActionAndRemoveRunsItOnce) {
  testing::TestLog log;
  auto m = NewStreamManager(log.logger);
  std::vector<std::string> ran;
  ASSERT_TRUE(m->Add("a", [&] {
    ran.push_back("first");
    return base::Ok();
  }));
  auto again = m->Add("a", [&] {
    ran.push_back("second");
    return base::Ok();
  });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrStreamAlreadyExists()));
  EXPECT_EQ(m->Count(), 1u);
  EXPECT_EQ(m->List(), std::vector<MediaStreamID>{"a"});
  ASSERT_TRUE(m->Remove("a"));
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  auto gone = m->Remove("a");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().SameAs(ErrStreamNotFound()));
  EXPECT_EQ(log.hook->With("Registered new media stream").at(0).fields.at("streamID").Text(), "a");
  EXPECT_EQ(log.hook->With("Registered new media stream").at(0).fields.at("component").Text(),
            "stream_manager");
}

TEST(StreamManager, AFailingActionIsReturnedAndItsEntryIsGone) {
  testing::TestLog log;
  auto m = NewStreamManager(log.logger);
  const base::Error boom("cleanup completed with 2 errors");
  ASSERT_TRUE(m->Add("x", [&]() -> base::Status { return base::Fail(boom); }));
  auto s = m->Remove("x");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(boom));
  EXPECT_EQ(log.hook->With("Error during stream cleanup").size(), 1u);
  EXPECT_TRUE(m->Remove("x").error().SameAs(ErrStreamNotFound()));
}

TEST(StreamManager, RemoveAllRunsEveryActionAndReturnsTheFirstError) {
  testing::TestLog log;
  auto m = NewStreamManager(log.logger);
  EXPECT_TRUE(m->RemoveAll());  // empty: success, nothing runs
  std::atomic<int> runs{0};
  const base::Error second("second failed");
  ASSERT_TRUE(m->Add("1", [&] {
    ++runs;
    return base::Ok();
  }));
  ASSERT_TRUE(m->Add("2", [&]() -> base::Status {
    ++runs;
    return base::Fail(second);
  }));
  ASSERT_TRUE(m->Add("3", [&]() -> base::Status {
    ++runs;
    return base::Fail("third failed");
  }));
  auto s = m->RemoveAll();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(second));
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(m->Count(), 0u);
}

TEST(StreamManager, RemoveAllEndsTheSessionsInParallel) {
  testing::TestLog log;
  auto m = NewStreamManager(log.logger);
  // Each action waits until all four have begun: sequential clean-ups would never get there.
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(m->Add(id, [&]() -> base::Status {
      std::unique_lock lock(mu);
      ++begun;
      cv.notify_all();
      if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return begun == 4; })) {
        return base::Fail("ran alone");
      }
      return base::Ok();
    }));
  }
  EXPECT_TRUE(m->RemoveAll());
  EXPECT_EQ(m->Count(), 0u);
}

TEST(StreamManager, AnActionMayUseTheRegistry) {
  testing::TestLog log;
  auto m = NewStreamManager(log.logger);
  ASSERT_TRUE(m->Add("outer", [&] { return m->Add("inner", [] { return base::Ok(); }); }));
  auto done = std::async(std::launch::async, [&] { return m->Remove("outer"); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(m->List(), std::vector<MediaStreamID>{"inner"});
}

}  // namespace
}  // namespace corvane::media::stream
