// AV1 over RTP (the AOMedia AV1 RTP payload format): an aggregation header, then OBU elements
// each preceded by its LEB128 length; OBUs that do not fit are fragmented across packets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::av1 {

enum OBUType : std::uint8_t {
  kSequenceHeader = 1,
  kTemporalDelimiter = 2,
  kFrameHeader = 3,
  kTileGroup = 4,
  kMetadata = 5,
  kFrame = 6,
  kRedundantFrameHeader = 7,
  kTileList = 8,
  kPadding = 15,
};

inline std::uint8_t Type(const Bytes& obu) { return obu.empty() ? 0 : (obu[0] >> 3) & 0x0F; }

inline constexpr std::size_t kMaxTemporalUnitSize = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxOBUsPerTemporalUnit = 256;

// Reads an unsigned LEB128 value of at most 8 bytes and 32 bits; returns the value and its length.
base::Result<std::pair<std::uint32_t, std::size_t>> ReadLEB128(std::span<const std::uint8_t> data);
std::size_t LEB128Size(std::uint32_t value);

using EncoderOptions = PacketOptions;

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Packets of one temporal unit, timestamp 0, the last one marked; the first one starts a new
  // coded video sequence when the unit holds a sequence header. OBUs are sent without their size
  // fields; an element holding several OBUs with size fields is split into them; temporal
  // delimiters and tile lists are left out.
  base::Result<std::vector<rtp::Packet>> Encode(const std::vector<Bytes>& tu);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options) : Packetiser(options) {}
};

class Decoder {
 public:
  Decoder() : fragment_(kMaxTemporalUnitSize) {}
  // On kComplete `tu` holds the OBUs of the temporal unit ended by this (marked) packet, as the
  // packets carried them, without temporal delimiters and tile lists. The remaining packets of a
  // unit that lost a packet, or whose start was not seen, are reported as non-starting fragments.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, std::vector<Bytes>& tu);

 private:
  void Reset();
  base::Status push(Bytes obu);

  FragmentBuffer fragment_;
  std::vector<Bytes> tu_;
  std::size_t tu_size_ = 0;
  bool in_unit_ = false;
  std::uint32_t unit_timestamp_ = 0;
  std::uint16_t next_seq_ = 0;
  // Set while the remaining packets of a unit that cannot be completed are skipped.
  bool skipping_ = false;
  std::uint32_t skip_timestamp_ = 0;
};

}  // namespace corvane::media::codec::av1
