// Opus over RTP (RFC 7587): one Opus packet per RTP payload.
#pragma once

#include <cstdint>
#include <optional>

#include "domain/media/codec/common.h"

namespace corvane::media::codec::opus {

// Duration of one Opus packet in 48 kHz samples, from its table-of-contents byte (RFC 6716 3.1).
std::uint32_t PacketDuration(const Bytes& packet);

struct EncoderOptions {
  std::uint8_t payload_type = 111;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
};

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  static base::Result<Encoder> New(const EncoderOptions& options);
  // One RTP packet, timestamp 0.
  base::Result<rtp::Packet> Encode(const Bytes& packet);

 private:
  explicit Encoder(const EncoderOptions& options) : Packetiser(options) {}
};

}  // namespace corvane::media::codec::opus
