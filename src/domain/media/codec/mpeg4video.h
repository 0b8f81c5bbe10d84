// MPEG-4 Visual over RTP (RFC 6416): a frame (a VOP with any configuration headers before it) is
// cut into packets, the last one marked.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::mpeg4video {

inline constexpr std::size_t kMaxFrameSize = 8 * 1024 * 1024;

using EncoderOptions = PacketOptions;

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Packets of one frame, timestamp 0, the last one marked.
  base::Result<std::vector<rtp::Packet>> Encode(const Bytes& frame);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options) : Packetiser(options) {}
};

class Decoder {
 public:
  Decoder() : fragments_(kMaxFrameSize) {}
  // A frame starts with a start code and ends with the marked packet. Packets of a frame that
  // lost a packet or whose start was not seen are passed over up to its end, as kNeedMore; the
  // loss itself is reported once.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, Bytes& frame);

 private:
  FragmentBuffer fragments_;
  std::uint16_t next_seq_ = 0;
  bool skipping_ = false;
};

}  // namespace corvane::media::codec::mpeg4video
