// MPEG-1/2 audio over RTP (RFC 2250): a 4-byte header holding the fragment offset, then whole
// frames, or one fragment of a frame too large for a packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::mpeg1audio {

inline constexpr std::uint8_t kPayloadType = 14;
// RTP timestamps of MPEG audio tick at 90 kHz whatever the sampling rate.
inline constexpr std::uint32_t kClockRate = 90000;

// What a frame header (ISO/IEC 11172-3, 13818-3, and the MPEG-2.5 extension) says of its frame.
struct FrameHeader {
  int layer = 0;        // 1, 2 or 3
  int sample_rate = 0;  // Hz
  std::size_t frame_size = 0;
  std::uint32_t samples = 0;  // per channel
};
// Free-format frames (no bit rate in the header) are refused: their size cannot be known.
base::Result<FrameHeader> ParseFrameHeader(std::span<const std::uint8_t> data);

using EncoderOptions = FixedTypePacketOptions;

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Packets of consecutive frames: as many whole frames as fit, or the fragments of one larger
  // frame. Each packet's timestamp is the 90 kHz offset of its first frame within `frames`.
  base::Result<std::vector<rtp::Packet>> Encode(const std::vector<Bytes>& frames);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options) : Packetiser(options, kPayloadType) {}
};

class Decoder {
 public:
  Decoder() : fragments_(kMaxFragmentedFrameSize, "MPEG-1/2 audio") {}
  // On kComplete `frames` holds the packet's whole frames, or the frame its last fragment ended.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, std::vector<Bytes>& frames);

 private:
  static constexpr std::size_t kMaxFragmentedFrameSize = 8192;
  SizedFrameFragments fragments_;
};

}  // namespace corvane::media::codec::mpeg1audio
