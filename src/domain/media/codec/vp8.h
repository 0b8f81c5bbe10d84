// VP8 over RTP (RFC 7741): a one-byte payload descriptor before each piece of a frame.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::vp8 {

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
  Decoder() : frame_(kMaxFrameSize) {}
  // A frame starts with the packet that begins partition 0 and ends with the marked packet.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, Bytes& frame);

 private:
  FrameAssembly frame_;
};

}  // namespace corvane::media::codec::vp8
