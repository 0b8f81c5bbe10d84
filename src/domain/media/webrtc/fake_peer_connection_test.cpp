#include "domain/media/webrtc/fake_peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::media::webrtc {
namespace {

ICECandidateInit Cand(std::string line, std::optional<std::string> mid = std::nullopt,
                      std::optional<std::uint16_t> index = std::nullopt) {
  return ICECandidateInit{std::move(line), std::move(mid), index, std::nullopt};
}

TEST(FakePeerConnection, FollowsTheSignalingStatesAndRecordsCandidates) {
  auto pc = FakePeerConnection::Make();
  std::vector<SignalingState> states;
  std::thread::id callback_thread;
  pc->OnSignalingStateChange([&](SignalingState s) {
    states.push_back(s);
    callback_thread = std::this_thread::get_id();
  });
  EXPECT_TRUE(base::Is(pc->AddICECandidate(Cand("candidate:1")).error(), ErrNoRemoteDescription()));
  auto offer = pc->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(pc->SetLocalDescription(*offer));
  EXPECT_FALSE(pc->CreateAnswer());
  ASSERT_TRUE(pc->SetRemoteDescription({SDPType::kAnswer, "v=0\r\n"}));
  EXPECT_TRUE(pc->AddICECandidate(Cand("candidate:1")));
  pc->SetCandidateHandler([](const ICECandidateInit&) { return base::Status(base::Fail("invalid state")); });
  EXPECT_FALSE(pc->AddICECandidate(Cand("candidate:2")));
  pc->Flush();
  EXPECT_EQ(states, (std::vector<SignalingState>{SignalingState::kHaveLocalOffer, SignalingState::kStable}));
  EXPECT_NE(callback_thread, std::this_thread::get_id());
  EXPECT_EQ(pc->AddedCandidates().size(), 2u);
  ASSERT_TRUE(pc->Close());
  EXPECT_TRUE(base::Is(pc->AddICECandidate(Cand("candidate:3")).error(), ErrInvalidState()));
  EXPECT_EQ(pc->GetConnectionState(), PeerConnectionState::kClosed);
}

TEST(FakePeerConnection, DataChannelsAndSenders) {
  auto pc = FakePeerConnection::Make();
  std::atomic<int> negotiations{0};
  pc->OnNegotiationNeeded([&] { ++negotiations; });
  auto ch = pc->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(ch);
  EXPECT_FALSE((*ch)->Send(std::vector<std::uint8_t>{1}));
  std::vector<DataChannelMessage> got;
  bool closed = false;
  (*ch)->OnMessage([&](const DataChannelMessage& m) { got.push_back(m); });
  (*ch)->OnClose([&] { closed = true; });
  auto fake = pc->Channels().at(0);
  fake->Open();
  fake->Receive({true, {'h', 'i'}});
  EXPECT_TRUE((*ch)->Send(std::vector<std::uint8_t>{1, 2}));
  auto sender = pc->AddTrack(
      {{"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f"}, "video", "corvane-one"});
  ASSERT_TRUE(sender);
  const std::vector<std::uint8_t> rtp = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xAA};
  EXPECT_TRUE((*sender)->WriteRTP(rtp));
  EXPECT_FALSE((*sender)->WriteRTP(std::vector<std::uint8_t>{0x80}));
  auto unbound = pc->AddTrack({{"video/H265", 90000, 0, ""}, "video", "corvane-one"});
  ASSERT_TRUE(unbound);
  EXPECT_FALSE((*unbound)->Negotiable());
  EXPECT_TRUE((*unbound)->WriteRTP(rtp));
  ASSERT_TRUE(pc->RemoveTrack(*sender));
  ASSERT_TRUE(pc->Close());
  pc->Flush();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.at(0).is_string);
  EXPECT_EQ(fake->Sent().size(), 1u);
  EXPECT_EQ(pc->Senders().at(0)->Packets().size(), 1u);
  EXPECT_EQ(pc->Senders().at(1)->PacketsDropped(), 1u);
  EXPECT_TRUE(closed);
  EXPECT_EQ(negotiations.load(), 3);  // first channel, track added, track removed
}

}  // namespace
}  // namespace corvane::media::webrtc
