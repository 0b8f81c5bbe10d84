#include "domain/media/track/outgoing_track.h"

namespace corvane::media::track {

bool isVideoTrack(const RtpCodecCapability& capability) { return webrtc::KindOf(capability) == "video"; }

std::shared_ptr<OutgoingTrack> NewOutgoingTrack(RtpCodecCapability capability) {
  return std::make_shared<OutgoingTrack>(std::move(capability));
}

base::Status OutgoingTrack::Setup(webrtc::PeerConnection& pc) {
  {
    base::MutexLock lock(mu_);
    if (sender_) return base::Ok();
  }
  const std::string kind = isVideoTrack(capability_) ? "video" : "audio";
  auto sender = pc.AddTrack({capability_, kind, kStreamID});
  if (!sender) return base::Fail(sender.error());
  base::MutexLock lock(mu_);
  sender_ = *sender;
  ssrc_ = (*sender)->SSRC();
  return base::Ok();
}

base::Status OutgoingTrack::WriteRTPWithNTP(rtp::Packet& packet, unit::Time) {
  std::shared_ptr<webrtc::RTPSender> sender;
  {
    base::MutexLock lock(mu_);
    if (!sender_) return base::Ok();
    sender = sender_;
    packet.header.ssrc = ssrc_;
  }
  base::MutexLock lock(write_mu_);
  scratch_.resize(packet.MarshalSize());
  auto n = packet.MarshalTo(scratch_);
  if (!n) return base::Fail(n.error());
  return sender->WriteRTP(std::span<const std::uint8_t>(scratch_.data(), *n));
}

void OutgoingTrack::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
}

std::shared_ptr<webrtc::RTPSender> OutgoingTrack::Sender() const {
  base::MutexLock lock(mu_);
  return sender_;
}

bool OutgoingTrack::IsSetup() const {
  base::MutexLock lock(mu_);
  return sender_ != nullptr;
}

std::uint32_t OutgoingTrack::SSRC() const {
  base::MutexLock lock(mu_);
  return ssrc_;
}

}  // namespace corvane::media::track
