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

std::vector<rtp::Packet> PacketNumbering::MakeAll(std::vector<Bytes> payloads) {
  std::vector<rtp::Packet> packets;
  packets.reserve(payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    packets.push_back(Make(std::move(payloads[i]), i + 1 == payloads.size()));
  }
  return packets;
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

std::optional<bool> RbspReader::Bit() {
  if (bits_ == 0) {
    if (next_ < data_.size() && zeros_ >= 2 && data_[next_] == 0x03) {
      ++next_;
      zeros_ = 0;
    }
    if (next_ >= data_.size()) return std::nullopt;
    byte_ = data_[next_++];
    zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
    bits_ = 8;
  }
  --bits_;
  return ((byte_ >> bits_) & 1) != 0;
}

std::optional<std::uint32_t> RbspReader::UE() {
  int zeros = 0;
  for (;;) {
    auto b = Bit();
    if (!b) return std::nullopt;
    if (*b) break;
    if (++zeros > 31) return std::nullopt;
  }
  std::uint64_t rest = 0;
  for (int i = 0; i < zeros; ++i) {
    auto b = Bit();
    if (!b) return std::nullopt;
    rest = (rest << 1) | (*b ? 1 : 0);
  }
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + rest);
}

void BitWriter::Write(std::uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i, ++pos_) {
    if ((value >> i) & 1) out_[pos_ / 8] |= static_cast<std::uint8_t>(0x80 >> (pos_ % 8));
  }
}

}  // namespace corvane::media::codec
