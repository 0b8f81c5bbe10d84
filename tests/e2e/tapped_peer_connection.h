// Benchmark support: real GStreamer peer connections whose video senders show every RTP packet
// written into them to a tap, so a benchmark can time packets at the viewer's sender.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "domain/media/webrtc/gst_peer_connection.h"
#include "domain/media/webrtc/peer_connection.h"

namespace corvane::e2e {

namespace webrtc = media::webrtc;

// Called on the viewers' reader workers, once per packet; must not block.
class PacketTap {
 public:
  virtual ~PacketTap() = default;
  virtual void Out(std::span<const std::uint8_t> packet) = 0;
};

// The real sender, its packets shown to a tap first.
class TappedSender final : public webrtc::RTPSender {
 public:
  TappedSender(std::shared_ptr<webrtc::RTPSender> inner, std::shared_ptr<PacketTap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  std::uint32_t SSRC() const override { return inner_->SSRC(); }
  const webrtc::TrackInit& Track() const override { return inner_->Track(); }
  bool Negotiable() const override { return inner_->Negotiable(); }
  std::optional<std::string> Refusal() const override { return inner_->Refusal(); }
  base::Status WriteRTP(std::span<const std::uint8_t> packet) override {
    tap_->Out(packet);
    return inner_->WriteRTP(packet);
  }
  std::uint64_t PacketsSent() const override { return inner_->PacketsSent(); }
  std::uint64_t PacketsDropped() const override { return inner_->PacketsDropped(); }
  void OnKeyFrameRequest(std::function<void()> handler) override {
    inner_->OnKeyFrameRequest(std::move(handler));
  }
  const std::shared_ptr<webrtc::RTPSender>& Inner() const { return inner_; }

 private:
  std::shared_ptr<webrtc::RTPSender> inner_;
  std::shared_ptr<PacketTap> tap_;
};

// The real peer connection whose video senders are tapped.
class TappedPeerConnection final : public webrtc::PeerConnection {
 public:
  TappedPeerConnection(std::shared_ptr<webrtc::PeerConnection> inner, std::shared_ptr<PacketTap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  base::Result<webrtc::SessionDescription> CreateOffer(const webrtc::OfferOptions& o) override {
    return inner_->CreateOffer(o);
  }
  base::Result<webrtc::SessionDescription> CreateAnswer() override { return inner_->CreateAnswer(); }
  base::Status SetLocalDescription(const webrtc::SessionDescription& d) override {
    return inner_->SetLocalDescription(d);
  }
  base::Status SetRemoteDescription(const webrtc::SessionDescription& d) override {
    return inner_->SetRemoteDescription(d);
  }
  std::optional<webrtc::SessionDescription> LocalDescription() const override {
    return inner_->LocalDescription();
  }
  std::optional<webrtc::SessionDescription> RemoteDescription() const override {
    return inner_->RemoteDescription();
  }
  base::Status AddICECandidate(const webrtc::ICECandidateInit& c) override {
    return inner_->AddICECandidate(c);
  }
  webrtc::SignalingState GetSignalingState() const override { return inner_->GetSignalingState(); }
  webrtc::ICEConnectionState GetICEConnectionState() const override {
    return inner_->GetICEConnectionState();
  }
  webrtc::ICEGatheringState GetICEGatheringState() const override { return inner_->GetICEGatheringState(); }
  webrtc::PeerConnectionState GetConnectionState() const override { return inner_->GetConnectionState(); }
  base::Result<std::shared_ptr<webrtc::RTPSender>> AddTrack(const webrtc::TrackInit& t) override {
    auto s = inner_->AddTrack(t);
    if (!s || webrtc::KindOf(t.codec) != "video") return s;
    return std::shared_ptr<webrtc::RTPSender>(std::make_shared<TappedSender>(*s, tap_));
  }
  base::Status RemoveTrack(const std::shared_ptr<webrtc::RTPSender>& s) override {
    if (auto timed = std::dynamic_pointer_cast<TappedSender>(s)) return inner_->RemoveTrack(timed->Inner());
    return inner_->RemoveTrack(s);
  }
  base::Result<std::shared_ptr<webrtc::DataChannel>> CreateDataChannel(
      std::string label, const webrtc::DataChannelInit& i) override {
    return inner_->CreateDataChannel(std::move(label), i);
  }
  void OnICECandidate(std::function<void(const std::optional<webrtc::ICECandidateInit>&)> h) override {
    inner_->OnICECandidate(std::move(h));
  }
  void OnNegotiationNeeded(std::function<void()> h) override { inner_->OnNegotiationNeeded(std::move(h)); }
  void OnSignalingStateChange(std::function<void(webrtc::SignalingState)> h) override {
    inner_->OnSignalingStateChange(std::move(h));
  }
  void OnICEConnectionStateChange(std::function<void(webrtc::ICEConnectionState)> h) override {
    inner_->OnICEConnectionStateChange(std::move(h));
  }
  void OnICEGatheringStateChange(std::function<void(webrtc::ICEGatheringState)> h) override {
    inner_->OnICEGatheringStateChange(std::move(h));
  }
  void OnConnectionStateChange(std::function<void(webrtc::PeerConnectionState)> h) override {
    inner_->OnConnectionStateChange(std::move(h));
  }
  void OnDataChannel(std::function<void(std::shared_ptr<webrtc::DataChannel>)> h) override {
    inner_->OnDataChannel(std::move(h));
  }
  base::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<webrtc::PeerConnection> inner_;
  std::shared_ptr<PacketTap> tap_;
};

// Real GStreamer peer connections whose video senders show their packets to the factory's tap of
// the moment (the tap given last to Use when the connection was made).
class TappedFactory final : public webrtc::PeerConnectionFactory {
 public:
  explicit TappedFactory(std::shared_ptr<PacketTap> tap) : tap_(std::move(tap)) {}
  void Use(std::shared_ptr<PacketTap> tap) {
    std::lock_guard lock(mu_);
    tap_ = std::move(tap);
  }
  base::Result<std::shared_ptr<webrtc::PeerConnection>> Create(const webrtc::PeerConnectionConfig& config,
                                                               const logging::Logger& logger) override {
    auto pc = webrtc::NewGstPeerConnection(config, logger);
    if (!pc) return pc;
    std::shared_ptr<PacketTap> tap;
    {
      std::lock_guard lock(mu_);
      tap = tap_;
    }
    return std::shared_ptr<webrtc::PeerConnection>(
        std::make_shared<TappedPeerConnection>(*pc, std::move(tap)));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<PacketTap> tap_;
};

}  // namespace corvane::e2e
