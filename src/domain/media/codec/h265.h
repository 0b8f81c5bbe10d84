// H.265 over RTP (RFC 7798): single NAL unit packets, aggregation packets and fragmentation
// units, with decoding order numbers (DONL/DOND) when the maximum DON difference is above 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "domain/media/codec/common.h"
#include "domain/media/codec/reassembly.h"

namespace corvane::media::codec::h265 {

enum NALUType : std::uint8_t {
  kBLAWLP = 16,
  kIDRWRADL = 19,
  kIDRNLP = 20,
  kCRANUT = 21,
  kVPS = 32,
  kSPS = 33,
  kPPS = 34,
  kAccessUnitDelimiter = 35,
  kAggregationUnit = 48,
  kFragmentationUnit = 49,
  kPACI = 50,
};

inline std::uint8_t Type(const Bytes& nalu) { return nalu.empty() ? 0 : (nalu[0] >> 1) & 0x3F; }

// first_slice_segment_in_pic_flag of a coded slice segment (types 0 to 31; a unit from its start
// is enough); nothing for other types and for a unit too short to hold it.
std::optional<bool> FirstSliceSegmentInPic(std::span<const std::uint8_t> nalu);

inline constexpr std::size_t kMaxAccessUnitSize = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxNALUsPerAccessUnit = 256;

struct EncoderOptions {
  std::uint8_t payload_type = 96;
  std::optional<std::uint32_t> ssrc;
  std::optional<std::uint16_t> initial_sequence_number;
  std::size_t payload_max_size = kDefaultPayloadMaxSize;
  // Above 0: every unit carries its decoding order number.
  int max_don_diff = 0;
};

class Encoder : public Packetiser<Encoder, EncoderOptions> {
 public:
  static base::Result<Encoder> New(const EncoderOptions& options);
  // Packets of one access unit, timestamp 0, the last one marked. Units shorter than the 2-byte
  // NAL header are refused; empty ones are skipped.
  base::Result<std::vector<rtp::Packet>> Encode(const std::vector<Bytes>& au);

 private:
  friend Packetiser;
  static const std::size_t kMinPayloadSize;
  explicit Encoder(const EncoderOptions& options);
  std::uint16_t don_ = 0;
};

class Decoder {
 public:
  explicit Decoder(int max_don_diff = 0) : donl_(max_don_diff > 0) {}
  // As the H.264 decoder: an access unit ends at its marked packet or at the first packet of
  // another timestamp, which then begins the next one.
  base::Result<DecodeStatus> Decode(const rtp::Packet& packet, std::vector<Bytes>& au);
  // The RTP timestamp of the access unit last completed.
  std::uint32_t Timestamp() const { return au_.Completed(); }

 private:
  // Appends the packet's NAL units; an outcome only when it appended none.
  base::Result<std::optional<DecodeStatus>> Read(const rtp::Packet& packet);

  bool donl_;
  AccessUnitBuffer au_{kMaxAccessUnitSize, kMaxNALUsPerAccessUnit};
  NalUnitFragments fragments_{kMaxAccessUnitSize};
};

}  // namespace corvane::media::codec::h265
