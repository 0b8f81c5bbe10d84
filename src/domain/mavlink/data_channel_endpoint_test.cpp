#include "domain/mavlink/data_channel_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "domain/media/webrtc/fake_peer_connection.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace corvane::mavlink {
namespace {

using media::webrtc::DataChannelMessage;
using media::webrtc::FakeDataChannel;
using media::webrtc::FakePeerConnection;
using testing::WaitUntil;

std::vector<std::uint8_t> Msg(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// An open channel whose sends wait until Release: a browser that stopped reading.
class StalledChannel final : public media::webrtc::DataChannel {
 public:
  std::string Label() const override { return "mavlink/stalled"; }
  std::optional<std::uint16_t> ID() const override { return 1; }
  media::webrtc::DataChannelState ReadyState() const override {
    return media::webrtc::DataChannelState::kOpen;
  }
  base::Status Send(std::span<const std::uint8_t>) override {
    std::unique_lock lock(mu_);
    ++sends_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return base::Ok();
  }
  base::Status SendText(std::string_view) override { return base::Ok(); }
  void Close() override { Release(); }
  std::uint64_t BufferedAmount() const override { return 0; }
  void OnOpen(std::function<void()>) override {}
  void OnClose(std::function<void()>) override {}
  void OnMessage(std::function<void(const DataChannelMessage&)>) override {}

  bool WaitForFirstSend() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sends_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sends_ = 0;
  bool released_ = false;
};

class EndpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDataChannel> Channel(const std::string& label, bool open = true) {
    auto pc = FakePeerConnection::Make();
    pcs_.push_back(pc);
    auto ch = std::dynamic_pointer_cast<FakeDataChannel>(*pc->CreateDataChannel(label));
    if (open) {
      ch->Open();
      pc->Flush();
    }
    return ch;
  }
  void Flush() {
    for (auto& pc : pcs_) pc->Flush();
  }
  // The next message the node would read, or nothing within a short bound.
  std::optional<std::vector<std::uint8_t>> ReadOne(std::size_t buffer = 2048) {
    std::vector<std::uint8_t> buf(buffer);
    auto n = endpoint_->Read(buf);
    if (!n) return std::nullopt;
    buf.resize(*n);
    return buf;
  }
  std::size_t Sent(const std::shared_ptr<FakeDataChannel>& ch) { return ch->Sent().size(); }

  std::shared_ptr<testing::CaptureOutput> log_ = std::make_shared<testing::CaptureOutput>();
  std::vector<std::shared_ptr<FakePeerConnection>> pcs_;
  std::shared_ptr<DataChannelEndpoint> endpoint_ = NewDataChannelEndpoint(testing::CaptureLogger(log_));
};

TEST_F(EndpointTest, EveryOpenChannelGetsEachWriteAndOnlyNonViewersReachTheNode) {
  auto viewer = Channel("mavlink/mavlink-1");
  auto editor = Channel("mavlink/mavlink-1");
  auto capital = Channel("mavlink/mavlink-1");
  auto connecting = Channel("mavlink/mavlink-1", false);
  endpoint_->SetDataChannelWithRole(viewer, "viewer");
  endpoint_->SetDataChannel(editor);
  endpoint_->SetDataChannelWithRole(capital, "Viewer");
  endpoint_->SetDataChannelWithRole(connecting, "editor");

  ASSERT_TRUE(endpoint_->Write(Msg(20, 1)));
  ASSERT_TRUE(WaitUntil([&] { return Sent(viewer) == 1 && Sent(editor) == 1 && Sent(capital) == 1; }));
  EXPECT_EQ(Sent(connecting), 0u);  // not held back for it, and not an error
  EXPECT_FALSE(log_->Has("Failed to send MAVLink data via WebRTC")) << log_->All();
  connecting->Open();
  Flush();
  ASSERT_TRUE(endpoint_->Write(Msg(21, 2)));
  ASSERT_TRUE(WaitUntil([&] { return Sent(connecting) == 1 && Sent(viewer) == 2; }));
  EXPECT_EQ(connecting->Sent()[0].data, Msg(21, 2));
  EXPECT_FALSE(viewer->Sent()[0].is_string);

  // Each fake peer connection calls back on its own executor: flush between them for the order.
  viewer->Receive({false, Msg(5, 0xAA)});
  Flush();
  editor->Receive({false, Msg(6, 0xBB)});
  Flush();
  capital->Receive({true, Msg(7, 0xCC)});
  Flush();
  EXPECT_EQ(ReadOne(), Msg(6, 0xBB));
  EXPECT_EQ(ReadOne(), Msg(7, 0xCC));
  EXPECT_TRUE(log_->Has("Blocking MAVLink data from viewer - read-only access"));
  EXPECT_TRUE(WaitUntil([&] { return endpoint_->Stats().second == 20 * 3 + 21 * 4; }));
  EXPECT_EQ(endpoint_->Stats().first, 13);
}

TEST_F(EndpointTest, LongMessageIsSplitAndFullInboundQueueDrops) {
  auto editor = Channel("mavlink/x");
  endpoint_->SetDataChannel(editor);
  editor->Receive({false, Msg(600, 7)});
  Flush();
  EXPECT_EQ(ReadOne(512), Msg(512, 7));
  EXPECT_EQ(ReadOne(512), Msg(88, 7));  // the rest of the same message, not lost

  // A burst beyond the queue: what fits is kept in order, the rest is counted and reported once.
  const std::size_t cap = DataChannelEndpoint::kInboundCapacity;
  for (std::size_t i = 0; i < cap + 300; ++i) editor->Receive({false, Msg(3, static_cast<std::uint8_t>(i))});
  Flush();
  EXPECT_EQ(endpoint_->InboundDropped(), 300u);
  EXPECT_EQ(log_->Count("Inbound MAVLink buffer full, dropping data"), 1) << log_->All();
  EXPECT_EQ(log_->Count({"Inbound MAVLink buffer full, dropping data", "dropped=1"}), 1u);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(ReadOne(), Msg(3, static_cast<std::uint8_t>(i))) << i;

  // The bytes are bounded too: large messages fill the queue long before its count does.
  const std::size_t big = DataChannelEndpoint::kInboundBytes / 4;
  for (int i = 0; i < 5; ++i) editor->Receive({false, Msg(big, static_cast<std::uint8_t>(i))});
  Flush();
  EXPECT_EQ(endpoint_->InboundDropped(), 301u);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(ReadOne(big), Msg(big, static_cast<std::uint8_t>(i)));
  editor->Receive({false, Msg(big, 9)});  // room again once read
  Flush();
  EXPECT_EQ(ReadOne(big), Msg(big, 9));
  ASSERT_TRUE(endpoint_->Close());
  EXPECT_EQ(log_->Count({"Closed WebRTC MAVLink endpoint", "inbound_dropped=301"}), 1u) << log_->All();
}

TEST_F(EndpointTest, AFullBrowserChannelMissesFramesAloneAndCountsThem) {
  const std::uint64_t bound = DataChannelEndpoint::kChannelBufferBound;
  auto slow = Channel("mavlink/l");
  auto fast = Channel("mavlink/l");
  endpoint_->SetDataChannelWithRole(slow, "viewer");
  endpoint_->SetDataChannel(fast);
  auto frame = std::make_shared<Frame>();
  frame->size = 12;
  struct {
    std::uint64_t buffered;  // what the slow channel's stack holds
    bool sent;               // whether it is sent the next frame
  } cases[] = {{0, true}, {bound - 1, true}, {bound, false}, {bound * 100, false}, {bound / 2, true}};
  std::size_t frames = 0;
  std::size_t slow_frames = 0;
  std::uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffered);
    slow->SetBufferedAmount(c.buffered);
    ASSERT_TRUE(endpoint_->Offer(frame));
    ++frames;
    slow_frames += c.sent ? 1 : 0;
    dropped += c.sent ? 0 : 1;
    ASSERT_TRUE(WaitUntil([&] { return Sent(fast) == frames; }));  // the other browser is not held up
    EXPECT_EQ(Sent(slow), slow_frames);
    EXPECT_EQ(endpoint_->Dropped(), dropped);
  }
  EXPECT_EQ(log_->Count({"Browser's MAVLink data channel full, dropping frames", "channel_id=mavlink/l",
                         "dropped=1"}),
            1u)
      << log_->All();

  // Many frames for a channel that stays full: each is counted, the lines are at most one a second.
  const auto start = std::chrono::steady_clock::now();
  slow->SetBufferedAmount(bound);
  for (int round = 0; round < 5; ++round) {  // within the queue's room each time
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(endpoint_->Offer(frame));
    frames += 100;
    ASSERT_TRUE(WaitUntil([&] { return Sent(fast) == frames; }));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(Sent(slow), slow_frames);
  EXPECT_EQ(endpoint_->Dropped(), dropped + 500);
  EXPECT_LE(log_->Count("Browser's MAVLink data channel full, dropping frames"), 2 + seconds.count());
}

TEST_F(EndpointTest, FramesOfferedToAFullQueueAreCountedAndReportedOncePerSecond) {
  auto stalled = std::make_shared<StalledChannel>();
  endpoint_->SetDataChannel(stalled);
  auto frame = std::make_shared<Frame>();
  frame->size = 12;
  ASSERT_TRUE(endpoint_->Offer(frame));
  ASSERT_TRUE(stalled->WaitForFirstSend());  // the sender holds that one
  for (std::size_t i = 0; i < DataChannelEndpoint::kOutboundCapacity; ++i)
    ASSERT_TRUE(endpoint_->Offer(frame));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(endpoint_->Offer(frame));
  EXPECT_EQ(endpoint_->Dropped(), 5u);
  EXPECT_EQ(log_->Count("Browsers' MAVLink queue full, dropping frames"), 1);
  EXPECT_EQ(log_->Count({"Browsers' MAVLink queue full, dropping frames", "dropped=1"}), 1u) << log_->All();

  stalled->Release();
  ASSERT_TRUE(endpoint_->Close());
  EXPECT_EQ(log_->Count({"Closed WebRTC MAVLink endpoint", "dropped=5"}), 1u) << log_->All();
}

TEST_F(EndpointTest, SameLabelChannelsDetachByIdentityOrOnClose) {
  auto a = Channel("mavlink/l");
  auto b = Channel("mavlink/l");
  auto c = Channel("mavlink/l");
  endpoint_->SetDataChannel(a);
  endpoint_->SetDataChannel(b);
  endpoint_->SetDataChannel(c);
  a->RemoteClose();
  Flush();
  EXPECT_EQ(endpoint_->ChannelCount(), 2u);
  endpoint_->RemoveDataChannel(std::static_pointer_cast<media::webrtc::DataChannel>(c));
  EXPECT_EQ(c->ReadyState(), media::webrtc::DataChannelState::kClosed);
  ASSERT_EQ(endpoint_->ChannelCount(), 1u);
  ASSERT_TRUE(endpoint_->Write(Msg(4, 4)));
  ASSERT_TRUE(WaitUntil([&] { return Sent(b) == 1; }));
  EXPECT_EQ(Sent(a) + Sent(c), 0u);
  endpoint_->RemoveDataChannel("mavlink/none");  // nothing attached with it
  EXPECT_EQ(endpoint_->ChannelCount(), 1u);
  endpoint_->RemoveDataChannel("mavlink/l");
  EXPECT_EQ(endpoint_->ChannelCount(), 0u);
  // A detached channel feeds nothing.
  b->Receive({false, Msg(2, 2)});
  Flush();
  ASSERT_TRUE(endpoint_->Close());
  EXPECT_FALSE(ReadOne());
}

TEST_F(EndpointTest, CloseEndsAWaitingReadAndLaterWrites) {
  std::thread reader([&] { EXPECT_FALSE(ReadOne()); });
  ASSERT_TRUE(endpoint_->Close());
  ASSERT_TRUE(endpoint_->Close());
  reader.join();
  auto w = endpoint_->Write(Msg(1, 1));
  ASSERT_FALSE(w);
  EXPECT_TRUE(base::Is(w.error(), ErrClosedPipe()));
  std::vector<std::uint8_t> buf(8);
  auto r = endpoint_->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEndOfStream()));
  EXPECT_EQ(log_->Count("Closed WebRTC MAVLink endpoint"), 1);
}

}  // namespace
}  // namespace corvane::mavlink
