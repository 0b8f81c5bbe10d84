#include "domain/mavlink/data_channel_endpoint.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(Sent(connecting), 0u);  // not held back for it
  connecting->Open();
  Flush();
  ASSERT_TRUE(endpoint_->Write(Msg(21, 2)));
  ASSERT_TRUE(WaitUntil([&] { return Sent(connecting) == 1 && Sent(viewer) == 2; }));
  EXPECT_EQ(connecting->Sent()[0].data, Msg(21, 2));
  EXPECT_FALSE(viewer->Sent()[0].is_string);

  viewer->Receive({false, Msg(5, 0xAA)});
  editor->Receive({false, Msg(6, 0xBB)});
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

  for (int i = 0; i < 101; ++i) editor->Receive({false, Msg(3, static_cast<std::uint8_t>(i))});
  Flush();
  EXPECT_EQ(log_->Count("Inbound MAVLink buffer full, dropping data"), 1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ReadOne(), Msg(3, static_cast<std::uint8_t>(i)));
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
