// MPEG-4 audio over RTP: RFC 3640 ("mpeg4-generic", AU headers, fragmentation of large units)
// and RFC 6416 ("MP4A-LATM", out-of-band configuration, one access unit per audio mux element).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"

namespace corvane::media::codec::mpeg4audio {

// Samples of one AAC access unit; the RTP timestamp advances by this much per unit.
inline constexpr std::uint32_t kSamplesPerAccessUnit = 1024;
inline constexpr std::size_t kMaxAccessUnitSize = 64 * 1024;
inline constexpr std::size_t kMaxAccessUnitsPerPacket = 64;

struct Layout {
  bool latm = false;
  int size_length = 13;
  int index_length = 3;
  int index_delta_length = 3;
};

struct EncoderOptions {
  std::uint8_t payload_type = 96;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
  Layout layout;
};

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  static base::Result<Encoder> New(const EncoderOptions& options);
  // Packets of consecutive access units. Each packet's timestamp is the sample offset of its first
  // unit within `aus`; a unit too large for one packet is fragmented, its last fragment marked.
  base::Result<std::vector<rtp::Packet>> Encode(const std::vector<Bytes>& aus);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options);
  base::Result<std::vector<rtp::Packet>> encodeGeneric(const std::vector<Bytes>& aus);
  base::Result<std::vector<rtp::Packet>> encodeLATM(const std::vector<Bytes>& aus);
};

class Decoder {
 public:
  // LATM with the configuration in band (cpresent=1) is refused.
  static base::Result<Decoder> New(const Layout& layout, bool cpresent = false);

  // On kComplete `aus` holds the access units the packet completed.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, std::vector<Bytes>& aus);

 private:
  explicit Decoder(const Layout& layout) : layout_(layout) {}
  base::Result<DecodeStatus> decodeGeneric(const rtp::Packet& packet, std::vector<Bytes>& aus);
  base::Result<DecodeStatus> decodeLATM(const rtp::Packet& packet, std::vector<Bytes>& aus);

  Layout layout_;
  std::vector<Bytes> fragments_;
  std::size_t fragments_size_ = 0;
  std::size_t fragmented_au_size_ = 0;
  std::uint16_t next_seq_ = 0;
};

}  // namespace corvane::media::codec::mpeg4audio
