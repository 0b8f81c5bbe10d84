#include "domain/media/source/stream_outcome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "domain/media/media_test_support.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<stream::MediaStream> AStream() { return testing::NewH264Stream(); }

TEST(StreamOutcome, EveryWaiterGetsTheStream) {
  StreamOutcome outcome;
  auto s = AStream();
  std::vector<std::shared_ptr<stream::MediaStream>> got(3);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
      auto r = outcome.Wait(ctx);
      if (r) got[i] = r->stream;
      cancel();
    });
  }
  EXPECT_TRUE(outcome.PublishStream(s));
  EXPECT_FALSE(outcome.PublishStream(AStream()));  // one publication per run
  for (auto& t : waiters) t.join();
  for (const auto& g : got) EXPECT_EQ(g, s);
}

TEST(StreamOutcome, EndReplacesTheStreamAndIsFinal) {
  StreamOutcome outcome;
  EXPECT_FALSE(outcome.Peek());
  ASSERT_TRUE(outcome.PublishStream(AStream()));
  EXPECT_TRUE(outcome.PublishEnd(base::Error("lost")));
  EXPECT_FALSE(outcome.PublishEnd(std::nullopt));
  EXPECT_FALSE(outcome.PublishStream(AStream()));
  auto r = outcome.Wait(base::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ended);
  EXPECT_EQ(r->stream, nullptr);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->Message(), "lost");
}

TEST(StreamOutcome, WaitEndsWithItsScope) {
  StreamOutcome outcome;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_FALSE(outcome.Wait(ctx));
  cancel();
  auto [done, cancel2] = base::Context::WithCancel(base::Context::Background());
  cancel2();
  EXPECT_FALSE(outcome.Wait(done));  // a scope that already ended
}

}  // namespace
}  // namespace corvane::media
