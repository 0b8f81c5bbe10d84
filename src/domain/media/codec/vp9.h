// VP9 over RTP (RFC 9628): a payload descriptor with picture ID, frame start and end bits before
// each piece of a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::vp9 {

inline constexpr std::size_t kMaxFrameSize = 8 * 1024 * 1024;

// Whether a VP9 frame (or the first frame of a superframe) is a key frame, from its uncompressed
// header.
bool IsKeyFrame(const Bytes& frame);

struct EncoderOptions {
  std::uint8_t payload_type = 96;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  // The first frame's 15-bit picture ID; random when not given.
  std::optional<std::uint16_t> initial_picture_id;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
};

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Packets of one frame, timestamp 0, the last one marked. Each carries the frame's picture ID,
  // and the inter-picture bit on frames that are not key frames.
  base::Result<std::vector<rtp::Packet>> Encode(const Bytes& frame);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options);
  std::uint16_t picture_id_;
};

class Decoder {
 public:
  Decoder() : frame_(kMaxFrameSize) {}
  // A frame runs from the packet with the start bit to the packet with the end bit.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, Bytes& frame);

 private:
  FrameAssembly frame_;
};

}  // namespace corvane::media::codec::vp9
