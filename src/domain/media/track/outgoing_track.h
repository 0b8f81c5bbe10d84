// Outgoing tracks: the device's end of one media line of a browser's peer connection.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "domain/media/rtp/packet.h"
#include "domain/media/stream/unit/unit.h"
#include "domain/media/webrtc/peer_connection.h"

namespace corvane::media::track {

// What the track offers: MIME type, clock rate, channels (0 = not stated) and SDP fmtp line.
using RtpCodecCapability = webrtc::CodecCapability;

// What a consumer writes to.
class Track {
 public:
  virtual ~Track() = default;
  // Sends one packet; `ntp` is the wall-clock time of its RTP timestamp. The track may change the
  // packet's SSRC, so the caller passes a packet it owns.
  virtual base::Status WriteRTPWithNTP(rtp::Packet& packet, unit::Time ntp) = 0;
};

// What the WebRTC session drives.
class WebRTCTrack : public Track {
 public:
  virtual void Close() = 0;
  virtual std::shared_ptr<webrtc::RTPSender> Sender() const = 0;
  virtual base::Status Setup(webrtc::PeerConnection& pc) = 0;
};

// Thread-safe. Sender reports and incoming RTCP are the stack's own (its RTP session sends the
// reports from the packets it forwards and reads what comes back).
class OutgoingTrack final : public WebRTCTrack {
 public:
  explicit OutgoingTrack(RtpCodecCapability capability) : capability_(std::move(capability)) {}

  // Adds the track to the peer connection with the track id "video" or "audio" and the stream id
  // "corvane-one". A track is bound once: a second call does nothing.
  base::Status Setup(webrtc::PeerConnection& pc) override;
  // Before Setup: success, nothing sent.
  base::Status WriteRTPWithNTP(rtp::Packet& packet, unit::Time ntp) override;
  // Idempotent; later writes still reach the sender until the session removes it.
  void Close() override;
  std::shared_ptr<webrtc::RTPSender> Sender() const override;

  const RtpCodecCapability& GetCodecCapability() const { return capability_; }
  bool IsSetup() const;
  // The SSRC learned in Setup (0 before).
  std::uint32_t SSRC() const;

 private:
  const RtpCodecCapability capability_;
  mutable base::Mutex mu_;
  std::shared_ptr<webrtc::RTPSender> sender_ CORVANE_GUARDED_BY(mu_);
  std::uint32_t ssrc_ CORVANE_GUARDED_BY(mu_) = 0;
  bool closed_ CORVANE_GUARDED_BY(mu_) = false;
  base::Mutex write_mu_;
  std::vector<std::uint8_t> scratch_ CORVANE_GUARDED_BY(write_mu_);
};

std::shared_ptr<OutgoingTrack> NewOutgoingTrack(RtpCodecCapability capability);

inline constexpr const char* kStreamID = "corvane-one";

// "video" when the MIME type's part before the first "/" is "video", else "audio".
bool isVideoTrack(const RtpCodecCapability& capability);

}  // namespace corvane::media::track
