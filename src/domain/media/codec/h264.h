// H.264 over RTP (RFC 6184): single NAL unit packets, STAP-A aggregation and FU-A fragmentation.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::h264 {

enum NALUType : std::uint8_t {
  kNonIDR = 1,
  kIDR = 5,
  kSEI = 6,
  kSPS = 7,
  kPPS = 8,
  kAccessUnitDelimiter = 9,
  kSTAPA = 24,
  kSTAPB = 25,
  kMTAP16 = 26,
  kMTAP24 = 27,
  kFUA = 28,
  kFUB = 29,
};

inline std::uint8_t Type(const Bytes& nalu) { return nalu.empty() ? 0 : nalu[0] & 0x1F; }

// first_mb_in_slice of a coded slice (types 1, 2 and 5; a unit from its start is enough);
// nothing for other types and for a unit too short to hold it.
std::optional<std::uint32_t> FirstMbInSlice(std::span<const std::uint8_t> nalu);

// Limits of one access unit; a stream beyond them is refused rather than buffered without end.
inline constexpr std::size_t kMaxAccessUnitSize = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxNALUsPerAccessUnit = 256;

struct EncoderOptions {
  std::uint8_t payload_type = 96;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
  // 0: single NAL unit packets (FU-A only for units too big for one packet); 1: also STAP-A.
  int packetization_mode = 1;
};

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  // Fails for a packetization mode above 1 or a payload limit too small to fragment.
  static base::Result<Encoder> New(const EncoderOptions& options);

  // Packets of one access unit, timestamp 0, the last one marked. Empty NAL units are skipped.
  base::Result<std::vector<rtp::Packet>> Encode(const std::vector<Bytes>& au);

  std::uint32_t SSRC() const { return numbering_.SSRC(); }

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options);
};

class Decoder {
 public:
  // Packets of every packetization mode are read, whatever the mode announced.
  explicit Decoder(int /*packetization_mode*/ = 1) {}

  // Feeds one packet. On kComplete `au` holds the NAL units of an access unit; they refer to the
  // packets' payloads where no reassembly was needed. An access unit ends at its marked packet or,
  // for senders that never set the marker bit, at the first packet of another timestamp that does
  // not continue a fragmented unit; that packet then begins the next access unit.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, std::vector<Bytes>& au);

  // The RTP timestamp of the access unit last completed.
  std::uint32_t Timestamp() const { return au_.Completed(); }

 private:
  // Appends the packet's NAL units; an outcome only when it appended none.
  base::Result<std::optional<DecodeStatus>> Read(const rtp::Packet& packet);

  AccessUnitBuffer au_{kMaxAccessUnitSize, kMaxNALUsPerAccessUnit};
  NalUnitFragments fragments_{kMaxAccessUnitSize};
};

}  // namespace corvane::media::codec::h264
