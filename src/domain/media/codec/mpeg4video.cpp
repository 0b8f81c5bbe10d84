#include "domain/media/codec/mpeg4video.h"

namespace corvane::media::codec::mpeg4video {
namespace {

bool StartsWithStartCode(const Bytes& b) { return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1; }

}  // namespace

// The first packet of a frame must hold its start code.
const std::size_t Encoder::kMinPayloadSize = 4;

base::Result<std::vector<rtp::Packet>> Encoder::Encode(const Bytes& frame) {
  if (frame.empty()) return base::Fail("frame is empty");
  const std::size_t max = options_.payload_max_size;
  std::vector<rtp::Packet> packets;
  packets.reserve((frame.size() + max - 1) / max);
  for (std::size_t pos = 0; pos < frame.size(); pos += max) {
    const std::size_t len = std::min(max, frame.size() - pos);
    packets.push_back(numbering_.Make(frame.Slice(pos, len), pos + len == frame.size()));
  }
  return packets;
}

base::Result<DecodeStatus> Decoder::Decode(const rtp::Packet& packet, Bytes& frame) {
  const Bytes& payload = packet.payload;
  const std::uint16_t seq = packet.header.sequence_number;
  const bool marker = packet.header.marker;

  if (skipping_) {
    skipping_ = !marker;
    return DecodeStatus::kNeedMore;
  }
  if (payload.empty()) return base::Fail("payload is too short");
  if (fragments_.Empty()) {
    if (!StartsWithStartCode(payload)) {
      // The middle of a frame whose start was not seen.
      skipping_ = !marker;
      return DecodeStatus::kNeedMore;
    }
    if (marker) {
      frame = payload;
      return DecodeStatus::kComplete;
    }
  } else if (seq != next_seq_) {
    fragments_.Reset();
    if (!StartsWithStartCode(payload)) {
      skipping_ = !marker;
      return FailMissingPacket();
    }
    // This packet starts a later frame.
    if (marker) {
      frame = payload;
      return DecodeStatus::kComplete;
    }
    if (auto s = fragments_.Append(payload); !s) return base::Fail(s.error());
    next_seq_ = static_cast<std::uint16_t>(seq + 1);
    return FailMissingPacket();
  }
  if (auto s = fragments_.Append(payload); !s) {
    skipping_ = !marker;
    return base::Fail(s.error());
  }
  next_seq_ = static_cast<std::uint16_t>(seq + 1);
  if (!marker) return DecodeStatus::kNeedMore;
  frame = fragments_.Take();
  return DecodeStatus::kComplete;
}

}  // namespace corvane::media::codec::mpeg4video
