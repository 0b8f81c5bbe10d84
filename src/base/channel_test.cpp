#include "base/channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace corvane::base {
namespace {

TEST(ChannelTest, BoundedQueueDrainsAfterCloseAndRefusesLateSends) {
  Channel<std::string> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_EQ(ch.TrySend("a"), SendResult::kSent);
  EXPECT_EQ(ch.Send(Context::Background(), "b"), SendResult::kSent);
  EXPECT_EQ(ch.TrySend("c"), SendResult::kFull);
  EXPECT_EQ(ch.Size(), 2u);

  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_EQ(ch.TrySend("d"), SendResult::kClosed);
  EXPECT_EQ(ch.Send(Context::Background(), "d"), SendResult::kClosed);
  EXPECT_EQ(ch.Receive(Context::Background()), "a");
  EXPECT_EQ(ch.TryReceive(), "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, WaitsEndWithTheirContextAndQueuedValuesStillCome) {
  Channel<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), SendResult::kSent);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The end may come before or during the wait; either way the send gives up.
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_EQ(ch.Send(ctx, 2), SendResult::kDone);
  canceller.join();
  EXPECT_EQ(ch.Receive(ctx), 1);  // queued values are handed out after the end
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  EXPECT_FALSE(ch.IsClosed());
}

TEST(ChannelTest, AWaitingReceiverGetsTheValueSentFromAnotherThread) {
  auto ch = std::make_shared<Channel<int>>(1);
  std::shared_ptr<Receiver<int>> reader = ch;
  std::optional<int> got;
  std::thread waiting([&] { got = reader->Receive(Context::Background()); });
  EXPECT_EQ(ch->Send(Context::Background(), 7), SendResult::kSent);
  waiting.join();
  EXPECT_EQ(got, 7);

  std::thread ended([&] { got = reader->Receive(Context::Background()); });
  ch->Close();
  ended.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChannelTest, TrySendFromMovesTheValueOnlyWhenQueued) {
  Channel<std::string> ch(1);
  std::string first = "first";
  EXPECT_EQ(ch.TrySendFrom(first), SendResult::kSent);
  std::string second = "second";
  EXPECT_EQ(ch.TrySendFrom(second), SendResult::kFull);
  EXPECT_EQ(second, "second");  // still the producer's
  ch.Close();
  EXPECT_EQ(ch.TrySendFrom(second), SendResult::kClosed);
  EXPECT_EQ(second, "second");
  EXPECT_EQ(ch.Receive(), "first");
}

TEST(ChannelTest, OnRoomRunsOnceWhenRoomAppearsOrTheQueueCloses) {
  struct Case {
    const char* name;
    std::function<void(Channel<int>&)> make_room;
  };
  const Case cases[] = {
      {"try receive", [](Channel<int>& ch) { EXPECT_EQ(ch.TryReceive(), 1); }},
      {"receive", [](Channel<int>& ch) { EXPECT_EQ(ch.Receive(Context::Background()), 1); }},
      {"close", [](Channel<int>& ch) { ch.Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(1);
    int calls = 0;
    ch.OnRoom([&] { ++calls; });  // room now: at once
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(ch.TrySend(1), SendResult::kSent);
    ch.OnRoom([&] {
      ++calls;
      EXPECT_EQ(ch.Capacity() - ch.Size(), c.name == std::string("close") ? 0u : 1u);  // outside the lock
    });
    EXPECT_EQ(calls, 1);  // full: deferred
    c.make_room(ch);
    EXPECT_EQ(calls, 2);
    ch.Close();
    (void)ch.TrySend(2);
    (void)ch.TryReceive();
    EXPECT_EQ(calls, 2);          // once only
    ch.OnRoom([&] { ++calls; });  // closed: at once
    EXPECT_EQ(calls, 3);
  }
}

}  // namespace
}  // namespace corvane::base
