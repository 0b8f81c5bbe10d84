// AC-3 over RTP (RFC 4184): a 2-byte payload header (frame type, frame or fragment count), then
// whole frames, or one fragment of a frame too large for a packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::ac3 {

inline constexpr std::uint32_t kSamplesPerFrame = 1536;

// What a frame's synchronisation information (ATSC A/52) says of it.
struct FrameHeader {
  int sample_rate = 0;
  std::size_t frame_size = 0;
};
base::Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> data);

using EncoderOptions = PacketOptions;

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Packets of consecutive frames: as many whole frames as fit, or the fragments of one larger
  // frame. Each packet's timestamp is the sample offset of its first frame within `frames`
  // (1536 per frame); packets that complete a frame are marked.
  base::Result<std::vector<rtp::Packet>> Encode(const std::vector<Bytes>& frames);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options) : Packetiser(options) {}
};

class Decoder {
 public:
  Decoder() : fragments_(kMaxFrameSize, "AC-3") {}
  // On kComplete `frames` holds the packet's whole frames, or the frame its last fragment ended.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, std::vector<Bytes>& frames);

 private:
  static constexpr std::size_t kMaxFrameSize = 3840;
  SizedFrameFragments fragments_;
};

}  // namespace corvane::media::codec::ac3
