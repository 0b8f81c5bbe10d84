// Motion JPEG over RTP (RFC 2435): baseline JPEG frames travel as their entropy-coded data behind
// a small header (type, Q, size, fragment offset) with the quantisation tables in the first
// packet; the receiver rebuilds the JPEG headers with the standard Huffman tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::mjpeg {

inline constexpr std::uint8_t kPayloadType = 26;
inline constexpr std::size_t kMaxFrameSize = 8 * 1024 * 1024;

// The luma and chroma tables that a Q factor of 1 to 99 stands for, in zig-zag order.
struct QuantizationTables {
  std::array<std::uint8_t, 64> luma;
  std::array<std::uint8_t, 64> chroma;
};
QuantizationTables MakeTables(int q);

using EncoderOptions = FixedTypePacketOptions;

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Packets of one baseline JPEG frame (three components, 4:2:2 or 4:2:0, standard Huffman
  // tables, at most 2040 pixels each way), timestamp 0, the last one marked. The tables go in
  // band (Q = 255) with every frame.
  base::Result<std::vector<rtp::Packet>> Encode(const Bytes& jpeg);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options) : Packetiser(options, kPayloadType) {}
};

class Decoder {
 public:
  Decoder() : fragments_(kMaxFrameSize) {}
  // On kComplete `jpeg` holds the rebuilt JPEG file of the frame ended by this (marked) packet.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, Bytes& jpeg);

 private:
  struct Tables {
    std::vector<std::uint8_t> luma, chroma;
  };
  struct Frame {
    std::uint8_t type = 0;
    int width = 0, height = 0;
    std::uint16_t restart_interval = 0;
    Tables tables;
  };

  Bytes build() const;

  FragmentBuffer fragments_;
  Frame frame_;
  std::uint16_t next_seq_ = 0;
  // In-band tables by Q - 128, for frames that refer to tables sent before.
  std::array<std::optional<Tables>, 128> cached_;
};

}  // namespace corvane::media::codec::mjpeg
