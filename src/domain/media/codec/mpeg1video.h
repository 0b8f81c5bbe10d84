// MPEG-1/2 video over RTP (RFC 2250): a 4-byte video-specific header before each packet's data;
// packets hold whole slices where they fit, a slice too large for one packet is fragmented.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::mpeg1video {

inline constexpr std::uint8_t kPayloadType = 32;
inline constexpr std::size_t kMaxFrameSize = 8 * 1024 * 1024;

using EncoderOptions = FixedTypePacketOptions;

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Packets of one frame (any sequence, GOP and picture headers, then its slices), timestamp 0,
  // the last one marked. The headers carry the picture's temporal reference, type and motion
  // vector codes.
  base::Result<std::vector<rtp::Packet>> Encode(const Bytes& frame);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options) : Packetiser(options, kPayloadType) {}
};

class Decoder {
 public:
  Decoder() : fragments_(kMaxFrameSize) {}
  // A frame starts with a packet whose data begins with a sequence, GOP or picture header and
  // ends with the marked packet. After a gap the frame in hand is dropped and the loss reported;
  // a packet that begins a frame starts the next one.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, Bytes& frame);

 private:
  FragmentBuffer fragments_;
  std::uint16_t next_seq_ = 0;
};

}  // namespace corvane::media::codec::mpeg1video
