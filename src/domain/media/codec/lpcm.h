// Linear PCM over RTP (RFC 3551 L8/L16/L24; G.711 travels as 8-bit samples): packets hold whole
// sample frames only.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"

namespace corvane::media::codec::lpcm {

struct EncoderOptions {
  std::uint8_t payload_type = 96;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
  int bit_depth = 16;
  int channel_count = 1;
};

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  static base::Result<Encoder> New(const EncoderOptions& options);
  // Packets of the samples; each packet's timestamp is the number of sample frames before it.
  base::Result<std::vector<rtp::Packet>> Encode(const Bytes& samples);

 private:
  explicit Encoder(const EncoderOptions& options);
  std::size_t frame_size_;
};

class Decoder {
 public:
  static base::Result<Decoder> New(int bit_depth, int channel_count);
  // Every packet is complete on its own.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, Bytes& samples);

 private:
  explicit Decoder(std::size_t frame_size) : frame_size_(frame_size) {}
  std::size_t frame_size_;
};

}  // namespace corvane::media::codec::lpcm
