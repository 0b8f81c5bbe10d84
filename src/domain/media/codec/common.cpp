#include "domain/media/codec/common.h"

#include "base/random.h"

namespace corvane::media::codec {

PacketNumbering::PacketNumbering(std::uint8_t payload_type, std::optional<std::uint32_t> ssrc,
                                 std::optional<std::uint16_t> initial_sequence_number)
    : payload_type_(payload_type),
      ssrc_(ssrc ? *ssrc : base::RandomUint32()),
      sequence_number_(initial_sequence_number ? *initial_sequence_number
                                               : static_cast<std::uint16_t>(base::RandomUint32())) {}

rtp::Packet PacketNumbering::Make(Bytes payload, bool marker, std::uint32_t timestamp) {
  rtp::Packet p;
  p.header.marker = marker;
  p.header.payload_type = payload_type_;
  p.header.sequence_number = sequence_number_++;
  p.header.timestamp = timestamp;
  p.header.ssrc = ssrc_;
  p.payload = std::move(payload);
  return p;
}

std::vector<Bytes> PayloadArena::Finish() {
  Bytes all(std::move(buf_));
  std::vector<Bytes> out;
  out.reserve(parts_.size());
  for (auto [off, len] : parts_) out.push_back(all.Slice(off, len));
  buf_.clear();
  parts_.clear();
  return out;
}

base::Result<std::uint32_t> BitReader::Read(int bits) {
  if (bits < 0 || bits > 32) return base::Fail("invalid bit count");
  if (Remaining() < static_cast<std::size_t>(bits)) return base::Fail("not enough bits");
  std::uint64_t v = 0;
  for (int i = 0; i < bits; ++i, ++pos_) {
    v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
  }
  return static_cast<std::uint32_t>(v);
}

void BitWriter::Write(std::uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i, ++pos_) {
    if ((value >> i) & 1) out_[pos_ / 8] |= static_cast<std::uint8_t>(0x80 >> (pos_ % 8));
  }
}

}  // namespace corvane::media::codec
