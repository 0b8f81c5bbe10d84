// Two webrtcbin peer connections talking over 127.0.0.1 in one process.
#include "domain/media/webrtc/gst_peer_connection.h"

#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "domain/media/webrtc/sdp_text.h"
#include "domain/media/webrtc/viewer_cost.h"

namespace corvane::media::webrtc {
namespace {

ICECandidateInit Cand(std::string line, std::optional<std::string> mid = std::nullopt,
                      std::optional<std::uint16_t> index = std::nullopt) {
  return ICECandidateInit{std::move(line), std::move(mid), index, std::nullopt};
}

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TrackInit H264Track(std::string stream = "corvane-one") {
  return {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
          "video",
          std::move(stream)};
}

PeerConnectionConfig LoopbackConfig() {
  PeerConnectionConfig c;
  c.local_addresses = {"127.0.0.1"};
  return c;
}

// Carries one side's local candidates to the other, holding them until the other side has a
// remote description.
class CandidatePipe {
 public:
  void Attach(const std::shared_ptr<PeerConnection>& from, const std::shared_ptr<PeerConnection>& to) {
    to_ = to;
    from->OnICECandidate([this](const std::optional<ICECandidateInit>& c) {
      std::lock_guard lock(mu_);
      if (!c) {
        ended_ = true;
        return;
      }
      queue_.push_back(*c);
      DrainLocked();
    });
  }
  void Drain() {
    std::lock_guard lock(mu_);
    DrainLocked();
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int Added() {
    std::lock_guard lock(mu_);
    return added_;
  }

 private:
  void DrainLocked() {
    auto to = to_.lock();
    if (!to) return;
    while (!queue_.empty()) {
      auto ok = to->AddICECandidate(queue_.front());
      if (!ok) {
        if (base::Is(ok.error(), ErrNoRemoteDescription())) return;
        ADD_FAILURE() << "candidate refused: " << ok.error().Message();
      } else {
        ++added_;
      }
      queue_.erase(queue_.begin());
    }
  }
  std::mutex mu_;
  std::weak_ptr<PeerConnection> to_;
  std::vector<ICECandidateInit> queue_;
  bool ended_ = false;
  int added_ = 0;
};

// Runs `op` on a thread of its own; a call still blocked after `bound` cannot be cleaned up, so the
// test binary fails at once instead of hanging.
template <typename F>
auto WithinOrExit(const char* what, F op, std::chrono::seconds bound = 20s) {
  auto task = std::packaged_task<decltype(op())()>(std::move(op));
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s still blocked after %llds\n", what,
                 static_cast<long long>(bound.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  return result.get();
}

// Writes numbered RTP packets to a sender until stopped.
class Feeder {
 public:
  explicit Feeder(std::shared_ptr<RTPSender> sender, std::uint8_t pt) : sender_(std::move(sender)) {
    thread_ = std::thread([this, pt] {
      std::vector<std::uint8_t> rtp = {0x80, pt, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0x65, 0x88};
      for (std::uint16_t seq = 0; !stop_.load(); ++seq) {
        rtp[2] = static_cast<std::uint8_t>(seq >> 8);
        rtp[3] = static_cast<std::uint8_t>(seq);
        if (!sender_->WriteRTP(rtp)) ADD_FAILURE() << "write refused";
        ++written_;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~Feeder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Written() const { return written_.load(); }

 private:
  std::shared_ptr<RTPSender> sender_;
  std::atomic<bool> stop_{false};
  std::atomic<int> written_{0};
  std::thread thread_;
};

std::string Tamper(std::string sdp) {
  for (std::size_t pos = sdp.find("a=fingerprint:sha-256 "); pos != std::string::npos;
       pos = sdp.find("a=fingerprint:sha-256 ", pos + 1)) {
    char& c = sdp[pos + 22];
    c = c == 'A' ? 'B' : 'A';
  }
  return sdp;
}

struct Pair {
  std::shared_ptr<PeerConnection> a;  // the device: offers
  std::shared_ptr<PeerConnection> b;
  CandidatePipe a_to_b, b_to_a;
  std::mutex mu;
  std::vector<std::shared_ptr<DataChannel>> b_channels;
  std::shared_ptr<DataChannel> a_channel;  // ConnectOverAChannel's

  void Make() {
    auto pa = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    auto pb = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    ASSERT_TRUE(pa) << pa.error().Message();
    ASSERT_TRUE(pb) << pb.error().Message();
    a = *pa;
    b = *pb;
    a_to_b.Attach(a, b);
    b_to_a.Attach(b, a);
  }
  // A offers, B answers; `edit` changes B's answer on its way to A.
  std::string Negotiate(const std::function<std::string(std::string)>& edit = nullptr) {
    auto offer = a->CreateOffer();
    EXPECT_TRUE(offer) << offer.error().Message();
    if (!offer) return {};
    EXPECT_TRUE(a->SetLocalDescription(*offer));
    EXPECT_EQ(a->GetSignalingState(), SignalingState::kHaveLocalOffer);
    auto ok = b->SetRemoteDescription(*offer);
    EXPECT_TRUE(ok) << ok.error().Message();
    a_to_b.Drain();
    auto answer = b->CreateAnswer();
    EXPECT_TRUE(answer) << answer.error().Message();
    if (!answer) return {};
    EXPECT_TRUE(b->SetLocalDescription(*answer));
    SessionDescription to_a = *answer;
    if (edit) to_a.sdp = edit(to_a.sdp);
    ok = a->SetRemoteDescription(to_a);
    EXPECT_TRUE(ok) << ok.error().Message();
    b_to_a.Drain();
    EXPECT_EQ(a->GetSignalingState(), SignalingState::kStable);
    return offer->sdp;
  }
  // A opens the "corvane-rtt" channel, which makes the first negotiation, and the two connect;
  // `negotiation` counts A's negotiation-needed calls from here on.
  void ConnectOverAChannel(std::atomic<int>& negotiation, std::chrono::milliseconds bound = 15s) {
    a->OnNegotiationNeeded([&negotiation] { ++negotiation; });
    auto ch = a->CreateDataChannel("corvane-rtt");
    ASSERT_TRUE(ch);
    a_channel = *ch;
    ASSERT_TRUE(WaitFor([&] { return negotiation.load() > 0; }));
    Negotiate();
    ASSERT_TRUE(WaitFor([&] { return a->GetConnectionState() == PeerConnectionState::kConnected; }, bound));
  }
  // B echoes what its channels get, keeping the kind of message.
  void EchoOnB() {
    b->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      {
        std::lock_guard lock(mu);
        b_channels.push_back(ch);
      }
      std::weak_ptr<DataChannel> weak = ch;
      ch->OnMessage([weak](const DataChannelMessage& m) {
        auto c = weak.lock();
        if (!c) return;
        if (m.is_string) {
          EXPECT_TRUE(c->SendText(std::string(m.data.begin(), m.data.end())));
        } else {
          EXPECT_TRUE(c->Send(m.data));
        }
      });
    });
  }
  void Close() {
    if (a) (void)a->Close();
    if (b) (void)b->Close();
  }
  ~Pair() { Close(); }
};

TEST(GstPeerConnection, DataChannelsCarryBinaryAndTextBothWays) {
  // What the callbacks write to outlives the pair, whose close still calls them.
  std::atomic<int> negotiation{0};
  std::mutex mu;
  std::vector<PeerConnectionState> a_states;
  std::atomic<bool> opened{false};
  std::vector<DataChannelMessage> got;
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Make());
  p.a->OnNegotiationNeeded([&] { ++negotiation; });
  p.a->OnConnectionStateChange([&](PeerConnectionState s) {
    std::lock_guard lock(mu);
    a_states.push_back(s);
  });
  p.EchoOnB();

  auto created = p.a->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(created) << created.error().Message();
  auto ch = *created;
  EXPECT_EQ(ch->Label(), "corvane-rtt");
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kConnecting);
  EXPECT_TRUE(base::Is(ch->Send(std::vector<std::uint8_t>{1}).error(), ErrDataChannelNotOpen()));
  ch->OnOpen([&] { opened = true; });
  ch->OnMessage([&](const DataChannelMessage& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
  });
  ASSERT_TRUE(WaitFor([&] { return negotiation.load() > 0; }));
  const std::string offer = p.Negotiate();
  EXPECT_NE(offer.find("m=application"), std::string::npos);

  // DTLS and SCTP on a loaded machine: a bound well beyond the second it takes alone.
  ASSERT_TRUE(WaitFor([&] { return opened.load(); }, 60s)) << "channel never opened";
  EXPECT_EQ(ch->ReadyState(), DataChannelState::kOpen);
  EXPECT_EQ(p.a->GetConnectionState(), PeerConnectionState::kConnected);
  const std::vector<std::uint8_t> binary = {0xFE, 0x00, 0x42, 0xFF};
  ASSERT_TRUE(ch->Send(binary));
  ASSERT_TRUE(ch->SendText("ping"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return got.size() >= 2;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(got[0].is_string);
    EXPECT_EQ(got[0].data, binary);
    EXPECT_TRUE(got[1].is_string);
    EXPECT_EQ(std::string(got[1].data.begin(), got[1].data.end()), "ping");
    EXPECT_NE(std::find(a_states.begin(), a_states.end(), PeerConnectionState::kConnected), a_states.end());
  }
  EXPECT_GT(p.a_to_b.Added(), 0);
  EXPECT_TRUE(WaitFor([&] { return p.a_to_b.Ended(); })) << "no end-of-candidates";

  // A second channel on the live connection needs no negotiation.
  auto second = p.a->CreateDataChannel("mavlink/x");
  ASSERT_TRUE(second);
  std::atomic<bool> second_open{false};
  (*second)->OnOpen([&] { second_open = true; });
  EXPECT_TRUE(WaitFor([&] { return second_open.load(); }));

  std::atomic<bool> closed{false};
  ch->OnClose([&] { closed = true; });
  ASSERT_TRUE(p.a->Close());
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_EQ(p.a->GetConnectionState(), PeerConnectionState::kClosed);
  EXPECT_TRUE(base::Is(p.a->AddICECandidate(Cand("candidate:1")).error(), ErrInvalidState()));
  p.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(a_states.back(), PeerConnectionState::kClosed);
}

TEST(GstPeerConnection, TrackAddedToALiveConnectionRenegotiatesAndRemovalGoesInactive) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Make());
  std::atomic<int> negotiation{0};
  ASSERT_NO_FATAL_FAILURE(p.ConnectOverAChannel(negotiation));

  const int before = negotiation.load();
  auto added = p.a->AddTrack(H264Track());
  ASSERT_TRUE(added) << added.error().Message();
  auto sender = *added;
  EXPECT_TRUE(sender->Negotiable());
  ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before; })) << "no negotiation for the new track";
  const std::string offer = p.Negotiate();
  const auto view = sdp::Parse(offer);
  ASSERT_EQ(view.media.size(), 2u) << offer;
  const auto& video = view.media[1];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(sdp::Direction(video), "sendonly");
  EXPECT_EQ(video.formats.at(0), "106");
  EXPECT_EQ(sdp::Attribute(video.attributes, "msid"), "corvane-one video");
  EXPECT_NE(offer.find("a=ssrc:" + std::to_string(sender->SSRC()) + " msid:corvane-one video"),
            std::string::npos)
      << offer;
  EXPECT_EQ(p.a->LocalDescription()->sdp, offer);

  std::vector<std::uint8_t> rtp = {0x80, 96, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0x65, 0x88};
  for (int i = 0; i < 50; ++i) {
    rtp[3] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(sender->WriteRTP(rtp));
  }
  EXPECT_GT(sender->PacketsSent(), 0u);
  EXPECT_TRUE(sender->WriteRTP(std::vector<std::uint8_t>{0x80, 1}).has_value() == false);

  const int before_removal = negotiation.load();
  ASSERT_TRUE(p.a->RemoveTrack(sender));
  ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before_removal; })) << "no negotiation after removal";
  const std::string after = p.Negotiate();
  const auto view2 = sdp::Parse(after);
  ASSERT_EQ(view2.media.size(), 2u);
  EXPECT_EQ(sdp::Direction(view2.media[1]), "inactive") << after;
  const auto sent = sender->PacketsSent();
  ASSERT_TRUE(sender->WriteRTP(rtp));
  EXPECT_EQ(sender->PacketsSent(), sent);

  // A codec the stack cannot negotiate gets a sender that sends nothing and asks for nothing.
  auto h265 = p.a->AddTrack({{"video/H265", 90000, 0, ""}, "video", "corvane-one"});
  ASSERT_TRUE(h265);
  EXPECT_FALSE((*h265)->Negotiable());
  EXPECT_TRUE((*h265)->WriteRTP(rtp));
  EXPECT_EQ((*h265)->PacketsSent(), 0u);
  p.Close();
}

// A starting viewer's first key frame is written as the answer comes, before the handshake is done:
// what a track is written before the connection is verified goes out once it is, without another
// write.
TEST(GstPeerConnection, PacketsWrittenBeforeVerificationGoOutOnceVerified) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Make());
  auto added = p.a->AddTrack(H264Track());
  ASSERT_TRUE(added) << added.error().Message();
  auto sender = *added;
  std::atomic<int> negotiation{0};
  p.a->OnNegotiationNeeded([&] { ++negotiation; });
  ASSERT_TRUE(p.a->CreateDataChannel("corvane-rtt"));
  std::vector<std::uint8_t> rtp = {0x80, 96, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0x65, 0x88};
  constexpr int kWritten = 40;
  for (int i = 0; i < kWritten; ++i) {
    rtp[3] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(sender->WriteRTP(rtp));
  }
  EXPECT_EQ(sender->PacketsSent(), 0u);
  ASSERT_TRUE(WaitFor([&] { return negotiation.load() > 0; }));
  p.Negotiate();
  ASSERT_TRUE(WaitFor([&] { return p.a->GetConnectionState() == PeerConnectionState::kConnected; }));
  EXPECT_TRUE(WaitFor([&] { return sender->PacketsSent() == static_cast<std::uint64_t>(kWritten); }))
      << sender->PacketsSent() << " sent, " << sender->PacketsDropped() << " dropped";
  EXPECT_EQ(sender->PacketsDropped(), 0u);
  p.Close();
}

// The answer takes retransmission for the video lines, as Chromium's does: the offer's rtx format
// is added to each of the answer's video sections.
std::string WithRtx(const std::string& offer, std::string answer) {
  const auto at = offer.find(" rtx/90000");
  if (at == std::string::npos) return answer;
  const auto map = offer.rfind("a=rtpmap:", at);
  const std::string pt = offer.substr(map + 9, at - map - 9);
  std::string lines = "a=rtpmap:" + pt + " rtx/90000\r\n";
  if (const auto f = offer.find("a=fmtp:" + pt + " "); f != std::string::npos)
    lines += offer.substr(f, offer.find("\r\n", f) + 2 - f);
  for (auto m = answer.find("m=video "); m != std::string::npos; m = answer.find("m=video ", m + 1)) {
    answer.insert(answer.find("\r\n", m), " " + pt);
    const auto next = answer.find("\r\nm=", m);
    answer.insert(next == std::string::npos ? answer.size() : next + 2, lines);
  }
  return answer;
}

// A long-lived viewer sees a track added and removed at every camera restart: each removed
// track's packet pool (its buffers and its descriptors) goes with it, though the connection lives on
// with retransmission negotiated and the removed sender is still held (as its track holds it until
// it closes).
TEST(GstPeerConnection, RemovedTracksLetGoOfTheirPacketPoolsWhileTheConnectionLives) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Make());
  std::atomic<int> negotiation{0};
  ASSERT_NO_FATAL_FAILURE(p.ConnectOverAChannel(negotiation, 60s));

  const int baseline = LivePacketPoolCount();
  const auto rtx = [&](std::string answer) {
    return WithRtx(p.a->LocalDescription()->sdp, std::move(answer));
  };
  std::vector<std::shared_ptr<RTPSender>> removed;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int before = negotiation.load();
    auto added = p.a->AddTrack(H264Track());
    ASSERT_TRUE(added) << added.error().Message();
    EXPECT_EQ(LivePacketPoolCount(), baseline + 1);
    ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before; })) << "no negotiation for the track";
    EXPECT_NE(p.Negotiate(rtx).find(" rtx/90000"), std::string::npos);
    {
      Feeder feeder(*added, 96);
      ASSERT_TRUE(WaitFor([&] { return (*added)->PacketsSent() >= 300; })) << "nothing sent";
    }
    before = negotiation.load();
    ASSERT_TRUE(p.a->RemoveTrack(*added));
    ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before; })) << "no negotiation after removal";
    p.Negotiate(rtx);
    removed.push_back(*added);
  }
  EXPECT_TRUE(WaitFor([&] { return LivePacketPoolCount() == baseline; }))
      << LivePacketPoolCount() - baseline << " pools of removed tracks left";
  EXPECT_EQ(p.a->GetConnectionState(), PeerConnectionState::kConnected);
  p.Close();
}

// The answer refuses the first video line as Chromium does for a profile it lacks: port 0, no
// codec of the offer (format 0), out of the bundle group.
std::string RefuseFirstVideo(std::string sdp) {
  const auto start = sdp.find("m=video ");
  if (start == std::string::npos) return sdp;
  auto end = sdp.find("\r\nm=", start);
  end = end == std::string::npos ? sdp.size() : end + 2;
  std::string out;
  std::string mid;
  std::istringstream in(sdp.substr(start, end - start));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("m=video ")) {
      out += "m=video 0 UDP/TLS/RTP/SAVPF 0\r\n";
    } else if (line.starts_with("a=ice-ufrag:")) {
      out += "a=ice-ufrag:cbPF\r\n";  // credentials of its own, as it is out of the bundle
    } else if (line.starts_with("a=ice-pwd:")) {
      out += "a=ice-pwd:ZceNV+jsduyZZwZauGB/5Gjb\r\n";
    } else if (line.starts_with("a=mid:")) {
      mid = line.substr(6);
      out += line + "\r\n";
    } else if (!line.starts_with("a=rtpmap") && !line.starts_with("a=fmtp") &&
               !line.starts_with("a=rtcp-fb") && !line.starts_with("a=ssrc") && !line.starts_with("a=msid") &&
               line != "a=recvonly" && line != "a=sendonly" && line != "a=inactive" && !line.empty()) {
      out += line + "\r\n";
    }
  }
  out += "a=recvonly\r\n";
  sdp = sdp.substr(0, start) + out + sdp.substr(end);
  if (auto g = sdp.find("a=group:BUNDLE "); g != std::string::npos && !mid.empty()) {
    if (auto m = sdp.find(" " + mid, g); m != std::string::npos && m < sdp.find("\r\n", g))
      sdp.erase(m, mid.size() + 1);
  }
  return sdp;
}

// A track added to a connection after a removal asks for negotiation and its offer carries it
// sending. After a refusal it gets no media line (the stack aborts on an offer that adds one
// beside a line Chromium refused): it is settled as refused at once.
TEST(GstPeerConnection, TrackAddedAfterARemovalRenegotiatesAndAfterARefusalIsRefused) {
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "after a refusal" : "after a removal");
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Make());
    std::atomic<int> negotiation{0};
    ASSERT_NO_FATAL_FAILURE(p.ConnectOverAChannel(negotiation));

    int before = negotiation.load();
    auto first = p.a->AddTrack(H264Track());
    ASSERT_TRUE(first) << first.error().Message();
    Feeder feeder(*first, 96);  // a camera's packets keep coming
    ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before; })) << "no negotiation for the first track";
    p.Negotiate(refused ? RefuseFirstVideo : std::function<std::string(std::string)>());
    if (refused) {
      EXPECT_EQ((*first)->Refusal(), "media line refused (port 0)");
    } else {
      EXPECT_EQ((*first)->Refusal(), std::nullopt);
      before = negotiation.load();
      ASSERT_TRUE(p.a->RemoveTrack(*first));
      ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before; })) << "no negotiation after removal";
      p.Negotiate();
    }

    before = negotiation.load();
    auto second = p.a->AddTrack(H264Track());  // another stream's track, on the same ids
    ASSERT_TRUE(second) << second.error().Message();
    if (refused) {
      EXPECT_FALSE((*second)->Negotiable());
      EXPECT_EQ((*second)->Refusal(),
                "no new media line is offered on a connection with a refused one; the viewer must connect "
                "again");
      EXPECT_TRUE(
          (*second)->WriteRTP(std::vector<std::uint8_t>{0x80, 96, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0x65}));
      EXPECT_EQ((*second)->PacketsSent(), 0u);
      p.Close();
      continue;
    }
    ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before; }))
        << "no negotiation for the second track";
    const auto view = sdp::Parse(p.Negotiate());
    ASSERT_EQ(view.media.size(), 3u);
    EXPECT_EQ(sdp::Direction(view.media[2]), "sendonly");
    EXPECT_EQ(sdp::Attribute(view.media[2].attributes, "msid"), "corvane-one video-2");
    EXPECT_EQ((*second)->Refusal(), std::nullopt);
    p.Close();
  }
}

// webrtcbin holds the media of a new line until both descriptions are set: a viewer that leaves
// before answering must not leave the track's streaming thread stuck, nor cut what shares the
// bundled transport (a negotiated audio line and a data channel).
TEST(GstPeerConnection, TrackRemovedWhileItsLineAwaitsAnAnswerLeavesTheRestRunning) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Make());
  std::atomic<int> negotiation{0};
  p.a->OnNegotiationNeeded([&] { ++negotiation; });
  p.EchoOnB();
  auto ch = p.a->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(ch);
  std::atomic<bool> opened{false};
  std::atomic<int> echoes{0};
  (*ch)->OnOpen([&] { opened = true; });
  (*ch)->OnMessage([&](const DataChannelMessage&) { ++echoes; });
  // Not fed: media arriving at B, which links no receiver, would stop B's transport.
  auto first =
      p.a->AddTrack({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"}, "audio", "corvane-one"});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(WaitFor([&] { return negotiation.load() > 0; }));
  p.Negotiate();
  // DTLS and SCTP on a loaded machine: a bound well beyond the second it takes alone.
  ASSERT_TRUE(WaitFor([&] { return opened.load(); }, 60s)) << "channel never opened";

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int before = negotiation.load();
    auto added = p.a->AddTrack(H264Track());
    ASSERT_TRUE(added) << added.error().Message();
    if (round == 0) {
      ASSERT_TRUE(WaitFor([&] { return negotiation.load() > before; })) << "no negotiation for the new track";
      // Our offer goes out; the viewer never answers.
      auto offer = p.a->CreateOffer();
      ASSERT_TRUE(offer) << offer.error().Message();
      ASSERT_TRUE(p.a->SetLocalDescription(*offer));
      ASSERT_EQ(p.a->GetSignalingState(), SignalingState::kHaveLocalOffer);
    }
    // Round 1: a track added while that offer still waits.
    auto sender = *added;
    Feeder feeder(sender, 96);
    ASSERT_TRUE(WaitFor([&] { return feeder.Written() >= 100; }));
    auto removed = WithinOrExit("RemoveTrack", [&] { return p.a->RemoveTrack(sender); });
    ASSERT_TRUE(removed) << removed.error().Message();
    feeder.Stop();
    const auto sent = sender->PacketsSent();
    ASSERT_TRUE(sender->WriteRTP(std::vector<std::uint8_t>{0x80, 96, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0}));
    EXPECT_EQ(sender->PacketsSent(), sent);

    // The shared transport still carries the rest.
    const int echoed = echoes.load();
    ASSERT_TRUE((*ch)->Send(std::vector<std::uint8_t>{7}));
    EXPECT_TRUE(WaitFor([&] { return echoes.load() > echoed; })) << "data channel cut";
    EXPECT_EQ(p.a->GetConnectionState(), PeerConnectionState::kConnected);
  }

  // Closing with a held track stops it too.
  auto held = p.a->AddTrack(H264Track("corvane-two"));
  ASSERT_TRUE(held) << held.error().Message();
  Feeder feeder(*held, 96);
  ASSERT_TRUE(WaitFor([&] { return feeder.Written() >= 100; }));
  EXPECT_TRUE(WithinOrExit("Close", [&] { return p.a->Close(); }));
}

TEST(GstPeerConnection, TamperedFingerprintIsRefused) {
  Pair p;
  ASSERT_NO_FATAL_FAILURE(p.Make());
  std::atomic<int> negotiation{0};
  p.a->OnNegotiationNeeded([&] { ++negotiation; });
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  p.a->OnConnectionStateChange([&](PeerConnectionState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
  });
  auto ch = p.a->CreateDataChannel("corvane-rtt");
  ASSERT_TRUE(ch);
  std::atomic<bool> opened{false};
  (*ch)->OnOpen([&] { opened = true; });
  auto sender = p.a->AddTrack({{"audio/PCMU", 8000, 0, ""}, "audio", "corvane-one"});
  ASSERT_TRUE(sender);
  ASSERT_TRUE(WaitFor([&] { return negotiation.load() > 0; }));
  p.Negotiate(Tamper);
  ASSERT_TRUE(WaitFor([&] { return p.a->GetConnectionState() == PeerConnectionState::kFailed; }))
      << "state " << ToString(p.a->GetConnectionState());
  std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xFF};
  EXPECT_TRUE((*sender)->WriteRTP(rtp));
  EXPECT_EQ((*sender)->PacketsSent(), 0u);
  std::this_thread::sleep_for(300ms);  // room for a wrongly delivered open event
  EXPECT_FALSE(opened.load());
  EXPECT_NE((*ch)->ReadyState(), DataChannelState::kOpen);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), PeerConnectionState::kFailed);
    EXPECT_EQ(std::find(states.begin(), states.end(), PeerConnectionState::kConnected), states.end());
  }
  p.Close();
}

TEST(GstPeerConnection, ClosedConnectionsReleaseTheirWebRTCBins) {
  const int baseline = LiveWebRTCBinCount();
  {
    auto lone = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    ASSERT_TRUE(lone);
  }
  EXPECT_TRUE(WaitFor([&] { return LiveWebRTCBinCount() == baseline; }, 5s))
      << "idle: " << LiveWebRTCBinCount() - baseline;
  {
    auto lone = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    ASSERT_TRUE(lone);
    ASSERT_TRUE((*lone)->CreateDataChannel("x"));
  }
  EXPECT_TRUE(WaitFor([&] { return LiveWebRTCBinCount() == baseline; }, 5s))
      << "channel: " << LiveWebRTCBinCount() - baseline;
  {
    auto lone = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    ASSERT_TRUE(lone);
    ASSERT_TRUE((*lone)->AddTrack({{"audio/PCMU", 8000, 0, ""}, "audio", "corvane-one"}));
  }
  EXPECT_TRUE(WaitFor([&] { return LiveWebRTCBinCount() == baseline; }, 5s))
      << "track: " << LiveWebRTCBinCount() - baseline;
  for (int round = 0; round < 2; ++round) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.Make());
    auto ch = p.a->CreateDataChannel("corvane-rtt");
    ASSERT_TRUE(ch);
    auto sender =
        p.a->AddTrack({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1"}, "audio", "corvane-one"});
    ASSERT_TRUE(sender);
    p.Negotiate();
    ASSERT_TRUE(WaitFor([&] { return p.b->GetConnectionState() == PeerConnectionState::kConnected; }));
  }
  EXPECT_TRUE(WaitFor([&] { return LiveWebRTCBinCount() == baseline; }, 5s))
      << LiveWebRTCBinCount() << " left";
}

// No connection's ICE agent looks for a UPnP gateway or maps ports on one, before gathering or
// after; and the threads the stack starts for a connection carry names of their own, not the name
// of the thread that made and negotiated it (a request worker of the agent).
TEST(GstPeerConnection, ICEAgentsUseNoUPnPAndTheStackThreadsAreNamedForThemselves) {
  Pair p;
  const std::string maker = "made-the-pcs";
  std::thread([&] {
    base::NameThisThread(maker);
    p.Make();
    if (!p.a || !p.b) return;
    EXPECT_EQ(ICEAgentUsesUPnP(*p.a), false);
    EXPECT_EQ(ICEAgentUsesUPnP(*p.b), false);
    ASSERT_TRUE(p.a->CreateDataChannel("corvane-rtt"));
    ASSERT_TRUE(p.a->AddTrack(H264Track()));
    p.Negotiate();
  }).join();
  ASSERT_TRUE(p.a && p.b);
  ASSERT_TRUE(WaitFor([&] { return p.a->GetConnectionState() == PeerConnectionState::kConnected; }, 60s));
  ASSERT_TRUE(WaitFor([&] { return p.a_to_b.Ended() && p.b_to_a.Ended(); })) << "gathering did not end";
  EXPECT_EQ(ICEAgentUsesUPnP(*p.a), false);
  EXPECT_EQ(ICEAgentUsesUPnP(*p.b), false);

  const auto names = testing::SelfThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), maker), 0);
  auto named = [&](std::string_view suffix) {
    return std::count_if(names.begin(), names.end(), [&](const std::string& n) {
      return n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
  };
  EXPECT_GE(named(":pc"), 2);   // webrtcbin's operations, one per connection
  EXPECT_GE(named(":ice"), 2);  // its ICE agent's loop
  p.Close();
  EXPECT_EQ(ICEAgentUsesUPnP(*p.a), std::nullopt);
}

TEST(GstPeerConnection, RejectsMalformedInput) {
  auto pc = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
  ASSERT_TRUE(pc);
  EXPECT_TRUE(base::Is((*pc)->AddICECandidate(Cand("candidate:1 1 udp 1 127.0.0.1 9 typ host")).error(),
                       ErrNoRemoteDescription()));
  EXPECT_FALSE((*pc)->SetRemoteDescription({SDPType::kOffer, "garbage"}));
  auto ch = (*pc)->CreateDataChannel("x");
  ASSERT_TRUE(ch);
  auto offer = (*pc)->CreateOffer();
  ASSERT_TRUE(offer);
  auto other = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->SetRemoteDescription(*offer));
  for (const char* bad : {"candidate:1 1 udp 1 127.0.0.1 9 typ host\r\na=inject", "not-a-candidate"}) {
    EXPECT_FALSE((*other)->AddICECandidate(Cand(bad))) << bad;
  }
  EXPECT_FALSE((*other)->AddICECandidate(Cand("candidate:1 1 udp 1 127.0.0.1 9 typ host", std::nullopt, 7)));
  EXPECT_FALSE((*other)->AddICECandidate(Cand("candidate:1 1 udp 1 127.0.0.1 9 typ host", "nope")));
  EXPECT_TRUE((*other)->AddICECandidate(Cand("")));  // end of candidates
  EXPECT_EQ((*other)->GetSignalingState(), SignalingState::kHaveRemoteOffer);
}

}  // namespace
}  // namespace corvane::media::webrtc

namespace corvane::media::webrtc {
namespace {

// A description cut into its session part and its media sections (each from its "m=" line).
struct Sections {
  std::string head;
  std::vector<std::string> media;

  static Sections Of(const std::string& sdp) {
    Sections s;
    std::size_t at = sdp.find("\r\nm=");
    s.head = sdp.substr(0, at == std::string::npos ? sdp.size() : at + 2);
    while (at != std::string::npos) {
      const std::size_t next = sdp.find("\r\nm=", at + 2);
      s.media.push_back(sdp.substr(at + 2, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    return s;
  }
  std::string Text() const {
    std::string out = head;
    for (const auto& m : media) out += m;
    return out;
  }
  std::size_t IndexOf(std::string_view kind) const {
    for (std::size_t i = 0; i < media.size(); ++i) {
      if (media[i].starts_with("m=" + std::string(kind))) return i;
    }
    ADD_FAILURE() << "no " << kind << " section";
    return 0;
  }
  static std::string MidOf(const std::string& section) {
    const std::size_t at = section.find("a=mid:");
    return at == std::string::npos ? "" : section.substr(at + 6, section.find("\r\n", at) - at - 6);
  }
  // `section` under the new mid `mid`, named in the BUNDLE group too.
  void Add(std::size_t where, std::string section, const std::string& mid) {
    const std::string old = MidOf(section);
    section.replace(section.find("a=mid:" + old), 6 + old.size(), "a=mid:" + mid);
    media.insert(media.begin() + static_cast<std::ptrdiff_t>(where), section);
    head.insert(head.find("\r\n", head.find("a=group:BUNDLE")), " " + mid);
  }
  void Replace(std::size_t i, const std::string& from, const std::string& to) {
    const std::size_t at = media[i].find(from);
    ASSERT_NE(at, std::string::npos) << from;
    media[i].replace(at, from.size(), to);
  }
};

using Edit = std::function<void(Sections&)>;

Edit DataSections(int count) {
  return [count](Sections& s) {
    const std::string data = s.media[s.IndexOf("application")];
    for (int i = 1; i < count; ++i) s.Add(s.media.size(), data, "extra" + std::to_string(i));
  };
}
Edit UnknownKind(bool before_data) {
  return [before_data](Sections& s) {
    std::string text = s.media[s.IndexOf("video")];
    text.replace(0, 7, "m=text");
    s.Add(before_data ? s.IndexOf("application") : s.media.size(), text, "t1");
  };
}
Edit Swap() {
  return [](Sections& s) { std::swap(s.media[0], s.media[1]); };
}

// Where the edited description goes: into a fresh device as the browser's first offer, as a
// second offer after the first was answered, or as the answer to the device's own offer.
enum class Into { kFirstOffer, kSecondOffer, kAnswer, kAnswerWithoutOffer };

// Nothing a remote side sends makes webrtcbin abort: a description it would abort on, then or at
// the device's next offer or answer, is refused before the stack sees it; the rest is the stack's
// to take or refuse. Every case ends with the device making and setting an offer of its own.
TEST(GstPeerConnection, RemoteDescriptionsTheStackWouldAbortOnAreRefused) {
  struct Case {
    const char* name;
    Into into;
    Edit edit;
    const char* refusal;  // nullptr: taken
  };
  const std::vector<Case> cases = {
      {"a browser's offer", Into::kFirstOffer, nullptr, nullptr},
      {"twenty data sections", Into::kFirstOffer, DataSections(20),
       "more than one data (application) section"},
      {"two data sections", Into::kFirstOffer, DataSections(2), "more than one data (application) section"},
      {"a section of unknown kind before the data section", Into::kFirstOffer, UnknownKind(true),
       "is of unknown kind \"text\""},
      {"a section of unknown kind at the end", Into::kFirstOffer, UnknownKind(false),
       "is of unknown kind \"text\""},
      {"a data section without sctp-port", Into::kFirstOffer,
       [](Sections& s) { s.Replace(s.IndexOf("application"), "a=sctp-port:5000\r\n", ""); },
       "the data (application) section has no sctp-port"},
      {"a bundle naming a missing mid", Into::kFirstOffer,
       [](Sections& s) { s.head.replace(s.head.find("a=group:BUNDLE "), 15, "a=group:BUNDLE nowhere "); },
       "Bundle tag is nowhere but no matching media found"},
      {"a section without mid", Into::kFirstOffer,
       [](Sections& s) { s.Replace(0, "a=mid:" + Sections::MidOf(s.media[0]), "a=x-mid:none"); },
       "missing or contains an empty 'mid' attribute"},
      {"a zero-port video section", Into::kFirstOffer,
       [](Sections& s) { s.Replace(s.IndexOf("video"), "m=video 9", "m=video 0"); }, nullptr},
      {"the same offer again", Into::kSecondOffer, nullptr, nullptr},
      {"a section added at the end", Into::kSecondOffer,
       [](Sections& s) { s.Add(s.media.size(), s.media[s.IndexOf("video")], "later"); }, nullptr},
      {"the negotiated sections swapped", Into::kSecondOffer, Swap(),
       "of the negotiated description is moved or dropped"},
      {"a negotiated section under another mid", Into::kSecondOffer,
       [](Sections& s) { s.Replace(0, "a=mid:" + Sections::MidOf(s.media[0]), "a=mid:renamed"); },
       "of the negotiated description is moved or dropped"},
      {"a negotiated section dropped", Into::kSecondOffer, [](Sections& s) { s.media.pop_back(); },
       "of the negotiated description is moved or dropped"},
      {"a new data section beside the negotiated one", Into::kSecondOffer, DataSections(2),
       "more than one data (application) section"},
      {"the answer as made", Into::kAnswer, nullptr, nullptr},
      {"an answer with a section fewer", Into::kAnswer, [](Sections& s) { s.media.pop_back(); },
       "the answer's media sections are not the offer's"},
      {"an answer with a section more", Into::kAnswer,
       [](Sections& s) { s.Add(s.media.size(), s.media[s.IndexOf("video")], "more"); },
       "the answer's media sections are not the offer's"},
      {"an answer with its sections swapped", Into::kAnswer, Swap(),
       "the answer's media sections are not the offer's"},
      {"an answer with no offer waiting", Into::kAnswerWithoutOffer, nullptr,
       "Not in the correct state (stable) for setting remote answer description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    auto browser = NewGstPeerConnection(LoopbackConfig(), logging::StandardLogger());
    ASSERT_TRUE(device && browser);
    // Both as a session and a browser set up: the device's channel and track, the browser's
    // channel and a track of its own.
    ASSERT_TRUE((*device)->CreateDataChannel("corvane-rtt"));
    ASSERT_TRUE((*device)->AddTrack(H264Track()));
    ASSERT_TRUE((*browser)->CreateDataChannel("browser"));
    ASSERT_TRUE((*browser)->AddTrack(H264Track("browser")));

    SessionDescription remote;
    if (c.into == Into::kAnswer || c.into == Into::kAnswerWithoutOffer) {
      auto offer = (*device)->CreateOffer();
      ASSERT_TRUE(offer);
      if (c.into == Into::kAnswer) {
        ASSERT_TRUE((*device)->SetLocalDescription(*offer));
      }
      ASSERT_TRUE((*browser)->SetRemoteDescription(*offer));
      auto answer = (*browser)->CreateAnswer();
      ASSERT_TRUE(answer);
      remote = *answer;
    } else {
      auto offer = (*browser)->CreateOffer();
      ASSERT_TRUE(offer);
      remote = *offer;
      if (c.into == Into::kSecondOffer) {
        ASSERT_TRUE((*device)->SetRemoteDescription(remote));
        auto answer = (*device)->CreateAnswer();
        ASSERT_TRUE(answer);
        ASSERT_TRUE((*device)->SetLocalDescription(*answer));
      }
    }
    if (c.edit) {
      Sections s = Sections::Of(remote.sdp);
      c.edit(s);
      remote.sdp = s.Text();
    }

    auto set = (*device)->SetRemoteDescription(remote);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(set) << set.error().Message();
    } else if (set) {
      ADD_FAILURE() << "taken";
    } else {
      EXPECT_NE(set.error().Message().find(c.refusal), std::string::npos) << set.error().Message();
      EXPECT_TRUE(set.error().Message().starts_with("failed to set remote description"))
          << set.error().Message();
    }
    if (set && remote.type == SDPType::kOffer) {
      auto answer = (*device)->CreateAnswer();
      ASSERT_TRUE(answer) << answer.error().Message();
      EXPECT_TRUE((*device)->SetLocalDescription(*answer));
    }
    // Where the stack used to abort: the device's next offer.
    auto offer = (*device)->CreateOffer();
    ASSERT_TRUE(offer) << offer.error().Message();
    auto local = (*device)->SetLocalDescription(*offer);
    EXPECT_TRUE(local) << local.error().Message();
    EXPECT_EQ((*device)->GetSignalingState(), SignalingState::kHaveLocalOffer);
    (void)(*device)->Close();
    (void)(*browser)->Close();
  }
}

}  // namespace
}  // namespace corvane::media::webrtc
